#include "media/codec_state.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "config/log.h"
#include "config/settings.h"
#include "diag/immortal.h"
#include "media/codec_decoder.h"
#include "media/codec_diag.h"
#include "platform/process_clock.h"

namespace vexa::media {
namespace {

std::atomic<std::int64_t (*)()> g_clock{nullptr};

struct FirstError {
  std::mutex mutex;
  bool stored = false;
  std::string text;
};

FirstError& first_error() {
  static diag::Immortal<FirstError> instance;
  return instance.value;
}

}  // namespace

CodecState& codec_state() {
  // Never destroyed: decoder workers may still run while the process exits.
  static diag::Immortal<CodecState> instance;
  return instance.value;
}

std::int64_t codec_now_ns() {
  if (auto clock = g_clock.load(std::memory_order_acquire)) return clock();
  return static_cast<std::int64_t>(qpc_now_ns());
}

void set_codec_clock(std::int64_t (*clock)()) { g_clock.store(clock, std::memory_order_release); }

int decoder_thread_setting(unsigned processors) {
  const std::int64_t fallback = std::min<std::int64_t>(std::max<std::int64_t>(processors / 2, 4), 8);
  std::int64_t value = config::get_int("media", "video_decoder_threads", fallback);
  if (value < 2) value = 1;
  if (value > 16) value = 16;
  return static_cast<int>(value);
}

std::vector<std::shared_ptr<Decoder>> live_decoders() {
  auto& s = codec_state();
  std::lock_guard lock(s.registry_mutex);
  std::vector<std::shared_ptr<Decoder>> out;
  out.reserve(s.registry.size());
  for (const auto& [id, decoder] : s.registry) out.push_back(decoder);
  return out;
}

void report_codec_error(const char* format, ...) {
  codec_state().counters.errors.fetch_add(1, std::memory_order_relaxed);
  char text[320];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  auto& f = first_error();
  std::lock_guard lock(f.mutex);
  if (f.stored) return;
  f.stored = true;
  f.text = text;
  log::message(log::kError, "vcodec", "first error: %s", text);
}

std::string first_codec_error() {
  auto& f = first_error();
  std::lock_guard lock(f.mutex);
  return f.text;
}

void codec_stats_tick() {
  auto& s = codec_state();
  auto& c = s.counters;
  static std::atomic<std::int64_t> last_ns{0};
  static std::atomic<std::uint64_t> last_sum{0};
  const std::int64_t now = codec_now_ns();
  std::int64_t last = last_ns.load();
  if (last != 0 && now - last < 5'000'000'000LL) return;
  const std::uint64_t placed = c.placed.load(), reads = c.reads.load(), packets = c.packets.load(),
                      decoded = c.decoded.load(), errors = c.errors.load();
  const std::uint64_t sum = placed + reads + packets + decoded + errors;
  if (sum == last_sum.load()) return;
  if (!last_ns.compare_exchange_strong(last, now)) return;
  last_sum.store(sum);
  const std::uint64_t created = c.created.load(), finalized = c.finalized.load();
  const std::string first = first_codec_error();
  log::message(log::kInfo, "vcodec",
               "stats: decoders %llu/%llu live, packets %llu, decoded %llu, placed in output buffers %llu, read by the "
               "game %llu, errors %llu%s%s",
               static_cast<unsigned long long>(created - finalized), static_cast<unsigned long long>(created),
               static_cast<unsigned long long>(packets), static_cast<unsigned long long>(decoded),
               static_cast<unsigned long long>(placed), static_cast<unsigned long long>(reads),
               static_cast<unsigned long long>(errors), first.empty() ? "" : (" (first: " + first).c_str(),
               first.empty() ? "" : ")");
}

}  // namespace vexa::media
