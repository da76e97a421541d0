// The SDK's simple output streams, written straight into a host sink of
// their own, with a pump thread that signals started streams as the sink
// consumes frames.

#include "audio/output_stream_replacements.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/guest_replacements.h"
#include "audio/sdk_bridge.h"
#include "audio/sdk_names.h"
#include "audio/sink_internal.h"
#include "audio/xaudio2_sink.h"
#include "config/settings.h"
#include "config/log.h"
#include "kernel/ksync.h"
#include "kernel/region_map.h"
#include "platform/host_thread.h"

namespace vexa::audio {
namespace {

namespace n = names;

constexpr const char* kTag = "audio301";
constexpr std::int32_t kPcm16 = 2;
constexpr std::int32_t kFloat = 5;
constexpr std::int32_t kMaxChannels = 8;
// One write converts at most this many samples; the rest count as not
// accepted, which the game sees as a short write.
constexpr std::uint64_t kMaxSamplesPerWrite = 1u << 22;

struct OutputStreamState {
  std::int32_t channels = 0;
  std::int32_t format = 0;
  std::int32_t capacity = 0;
  std::int32_t state = 1;  // 1 stopped, 2 started
  std::uint64_t event = 0;
  std::uint32_t level = 0;
  std::uint32_t rate = 48000;
};

// Never destroyed: the detached pump thread still scans them while the
// process exits. Records are shared so that a write that looked one up
// keeps it across a close.
struct StreamTable {
  std::mutex mutex;
  std::map<std::uint64_t, std::shared_ptr<OutputStreamState>> streams;
};
StreamTable& table() {
  static StreamTable* t = new StreamTable;
  return *t;
}

// The streams' own sink: the renderer's process-wide sink keeps its format
// and stays open whatever the streams do.
struct StreamSink {
  std::mutex mutex;
  std::shared_ptr<AudioSink> sink;
  std::shared_ptr<AudioSink> test_sink;
  bool open = false;
  std::uint32_t rate = 0, channels = 0;
};
StreamSink& stream_sink() {
  static StreamSink* s = new StreamSink;
  return *s;
}

std::shared_ptr<AudioSink> choose_sink() {
  const std::string kind = config::get_string("audio", "sink", "auto");
  std::shared_ptr<AudioSink> sink;
  if (kind == "paced") {
    sink = std::make_shared<PacedSink>(config::get_float("audio", "paced_ppm", 0.0));
  } else if (kind != "null") {
    sink = load_xaudio2();
  }
  if (!sink) sink = std::make_shared<NullSink>();
  return sink;
}

// Under the sink mutex.
std::shared_ptr<AudioSink> sink_locked(StreamSink& s) {
  if (!s.sink) s.sink = s.test_sink ? s.test_sink : choose_sink();
  return s.sink;
}

void open_sink_locked(StreamSink& s, std::uint32_t rate, std::uint32_t channels) {
  auto sink = sink_locked(s);
  if (s.open && s.rate == rate && s.channels == channels) return;
  s.open = sink->open(rate, channels);
  s.rate = rate;
  s.channels = channels;
}

std::uint32_t queued_now() {
  std::shared_ptr<AudioSink> sink;
  {
    StreamSink& s = stream_sink();
    std::lock_guard lock(s.mutex);
    sink = s.sink;
  }
  return sink ? sink->queued() : 0;
}

std::shared_ptr<OutputStreamState> find(std::uint64_t stream) {
  std::lock_guard lock(table().mutex);
  auto it = table().streams.find(stream);
  return it == table().streams.end() ? nullptr : it->second;
}

std::uint64_t answer(GuestContext* ctx, std::uint64_t value) {
  ctx->x[0] = value;
  return 0;
}

void pump() {
  auto next = std::chrono::steady_clock::now();
  std::vector<std::uint64_t> events;
  for (;;) {
    next += std::chrono::milliseconds(5);
    std::this_thread::sleep_until(next);
    const auto now = std::chrono::steady_clock::now();
    if (now > next + std::chrono::milliseconds(50)) next = now;  // no burst after a stall
    const std::uint32_t q = queued_now();
    events.clear();
    {
      std::lock_guard lock(table().mutex);
      for (auto& [address, rec] : table().streams) {
        if (rec->event == 0 || rec->state != 2) continue;
        if (q > rec->level) {
          rec->level = q;
        } else if (q < rec->level) {
          rec->level = q;
          events.push_back(rec->event);
        } else if (q == 0) {
          events.push_back(rec->event);
        }
      }
    }
    // The kernel reads the handle word atomically and sets the signalled
    // byte: only an aligned, writable event record is signalled.
    for (std::uint64_t e : events)
      if ((e & 7) == 0 && mem::range_mapped_writable(e, 24)) kernel::signal_system_event(e);
  }
}

std::uint64_t default_device(GuestContext* ctx) {
  const std::uint64_t out = ctx->x[0];
  if (out != 0 && mem::range_mapped_writable(out, 256)) {
    char* p = reinterpret_cast<char*>(out);
    std::memset(p, 0, 256);
    std::memcpy(p, "AudioVirtualOutput", sizeof("AudioVirtualOutput") - 1);
    log::message(log::kWarn, kTag, "GetDefaultVirtualOutputDevice -> AudioVirtualOutput");
  }
  return answer(ctx, 0);
}

std::uint64_t open_stream(GuestContext* ctx, std::uint64_t stream, std::uint64_t format_address, std::int32_t capacity,
                   std::uint64_t event) {
  std::int32_t format = kPcm16, channels = 2, rate = 48000;
  if (format_address != 0 && mem::range_mapped(format_address, 12)) {
    std::int32_t f[3];  // the game's record need not be aligned
    std::memcpy(f, reinterpret_cast<const void*>(format_address), sizeof(f));
    format = f[0];
    channels = f[1];
    rate = f[2];
  }
  log::message(log::kWarn, kTag, "OpenOutputStream(g 0x%llx, fmt %d, ch %d, rate %d, cap %d, event 0x%llx)",
               static_cast<unsigned long long>(stream), format, channels, rate, capacity,
               static_cast<unsigned long long>(event));
  // Refusals leave x0 as it came: the stream's address, a failure result.
  if ((format != kPcm16 && format != kFloat) || (rate != 0 && rate != 48000)) return 0;
  if (channels <= 0 || channels > kMaxChannels || capacity <= 0) return 0;
  auto rec = std::make_shared<OutputStreamState>();
  rec->channels = channels;
  rec->format = format;
  rec->capacity = capacity;
  rec->event = event;
  rec->rate = 48000;
  {
    std::lock_guard lock(table().mutex);
    table().streams[stream] = rec;
  }
  {
    StreamSink& s = stream_sink();
    std::lock_guard lock(s.mutex);
    open_sink_locked(s, rec->rate, static_cast<std::uint32_t>(channels));
  }
  static std::once_flag pump_started;
  std::call_once(pump_started, [] { platform::start_thread(pump).detach(); });
  if (event != 0) {
    std::uint64_t result = 0;
    sdk::call(ctx, kTag, n::kOsCreate, {event, 1, 0}, &result);
    log::message(log::kWarn, kTag, "stream event 0x%llx created (0x%llx)", static_cast<unsigned long long>(event),
                 static_cast<unsigned long long>(result));
  }
  return answer(ctx, 0);
}

std::uint64_t open_with_event(GuestContext* ctx) {
  return open_stream(ctx, ctx->x[0], ctx->x[5], static_cast<std::int32_t>(ctx->x[6]), ctx->x[1]);
}
std::uint64_t open_plain(GuestContext* ctx) {
  return open_stream(ctx, ctx->x[0], ctx->x[4], static_cast<std::int32_t>(ctx->x[5]), 0);
}

std::uint64_t close_stream(GuestContext* ctx) {
  std::shared_ptr<OutputStreamState> rec;
  bool last = false;
  {
    std::lock_guard lock(table().mutex);
    auto it = table().streams.find(ctx->x[0]);
    if (it == table().streams.end()) return answer(ctx, 0);
    rec = std::move(it->second);
    table().streams.erase(it);
    last = table().streams.empty();
  }
  // Other open streams keep playing.
  if (last) {
    StreamSink& s = stream_sink();
    std::lock_guard lock(s.mutex);
    if (s.sink && s.open) s.sink->close();
    s.open = false;
  }
  if (rec->event != 0) sdk::call(ctx, kTag, n::kOsDestroy, {rec->event}, nullptr);
  return answer(ctx, 0);
}

template <std::int32_t State>
std::uint64_t set_state(GuestContext* ctx) {
  std::lock_guard lock(table().mutex);
  auto it = table().streams.find(ctx->x[0]);
  if (it != table().streams.end()) it->second->state = State;
  return answer(ctx, 0);
}

std::uint64_t nothing(GuestContext* ctx) { return answer(ctx, 0); }

std::uint64_t get_state(GuestContext* ctx) {
  std::lock_guard lock(table().mutex);
  auto it = table().streams.find(ctx->x[0]);
  return answer(ctx, it == table().streams.end() ? 0 : static_cast<std::uint64_t>(it->second->state));
}

std::uint64_t free_frames(GuestContext* ctx) {
  std::int32_t capacity = 0;
  {
    std::lock_guard lock(table().mutex);
    auto it = table().streams.find(ctx->x[0]);
    if (it == table().streams.end()) return answer(ctx, 0);
    capacity = it->second->capacity;
  }
  const std::int64_t free = static_cast<std::int64_t>(capacity) - queued_now();
  return answer(ctx, free > 0 ? static_cast<std::uint64_t>(free) : 0);
}

std::int16_t from_float(float x) {
  const float y = x * 32767.0f;
  if (std::isnan(y)) return 0;
  if (y > 32767.0f) return 32767;
  return static_cast<std::int16_t>(std::max(-32768.0f, y));
}

std::uint64_t write_stream(GuestContext* ctx) {
  const std::uint64_t samples = ctx->x[1];
  const std::int32_t frames_in = static_cast<std::int32_t>(ctx->x[2]);
  std::shared_ptr<OutputStreamState> rec = find(ctx->x[0]);
  if (!rec || samples == 0 || frames_in <= 0) return answer(ctx, 0);
  std::int32_t channels, format;
  std::uint32_t rate;
  {
    std::lock_guard lock(table().mutex);
    channels = rec->channels;
    format = rec->format;
    rate = rec->rate;
  }
  const std::uint64_t frames =
      std::min<std::uint64_t>(static_cast<std::uint64_t>(frames_in), kMaxSamplesPerWrite / static_cast<std::uint64_t>(channels));
  const std::uint64_t count = frames * static_cast<std::uint64_t>(channels);
  const std::uint64_t width = format == kFloat ? 4 : 2;
  if (!mem::range_mapped(samples, count * width)) return answer(ctx, 0);
  std::vector<std::int16_t> buffer(count, 0);
  if (format == kFloat) {
    std::vector<float> in(count);
    std::memcpy(in.data(), reinterpret_cast<const void*>(samples), count * 4);
    for (std::uint64_t i = 0; i < count; ++i) buffer[i] = from_float(in[i]);
  } else {
    std::memcpy(buffer.data(), reinterpret_cast<const void*>(samples), count * 2);
  }
  std::uint32_t accepted = 0, q = 0;
  {
    StreamSink& s = stream_sink();
    std::lock_guard lock(s.mutex);
    // A stream whose format the sink was not opened with reopens it, so its
    // frames are never read with another stream's channel count.
    open_sink_locked(s, rate, static_cast<std::uint32_t>(channels));
    accepted = s.sink->write(buffer.data(), static_cast<std::uint32_t>(frames));
    q = s.sink->queued();
  }
  if (accepted > 0) {
    std::lock_guard lock(table().mutex);
    auto it = table().streams.find(ctx->x[0]);
    if (it != table().streams.end() && it->second == rec) rec->level = std::max(rec->level, q);
  }
  return answer(ctx, accepted);
}

std::uint64_t statistics(GuestContext* ctx) {
  // A record returned by value: its address comes in x8, x0 holds the stream.
  const std::uint64_t out = ctx->x[8];
  if (out != 0 && mem::range_mapped_writable(out, 64)) std::memset(reinterpret_cast<void*>(out), 0, 64);
  return 0;
}

}  // namespace

void set_output_stream_sink_for_test(std::shared_ptr<AudioSink> sink) {
  StreamSink& s = stream_sink();
  std::lock_guard lock(s.mutex);
  s.test_sink = std::move(sink);
  s.sink.reset();
  s.open = false;
}

}  // namespace vexa::audio

void install_audio_out_replacements() {
  using namespace vexa;
  using namespace vexa::audio;
  static std::atomic<bool> done{false};
  if (done.exchange(true)) return;
  const sdk::Binding table[] = {
      {names::kDefaultDevice, default_device}, {names::kOpenWithEvent, open_with_event},
      {names::kOpen, open_plain},              {names::kClose, close_stream},
      {names::kStart, set_state<2>},           {names::kStop, set_state<1>},
      {names::kPurge, nothing},                {names::kState, get_state},
      {names::kFreeFrames, free_frames},       {names::kWrite, write_stream},
      {names::kGain, nothing},                 {names::kStatistics, statistics},
  };
  sdk::bind_all(table, "audio301", "sdk export %s not found",
                "nn::audio OutputStream -> the runtime's audio sink (ZM4_301_AUDIO)");
}
