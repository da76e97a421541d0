// The client's output buffers: Register, Acquire, Release and the
// properties of a filled buffer, with the generations its sync handles wait
// for.

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "config/log.h"
#include "diag/thread_dump.h"
#include "kernel/guest_pointer.h"
#include "media/codec_decoder.h"
#include "media/codec_diag.h"
#include "media/codec_signals.h"
#include "media/codec_state.h"
#include "media/image_pool.h"

namespace vexa::media {
namespace {

constexpr const char* kTag = "vcodec";
constexpr std::size_t kFifoAppendMax = 7;
constexpr std::size_t kPendAppendMax = 31;
constexpr int kInlineRounds = 8;
constexpr unsigned kEosReportsMax = 4;

std::atomic<std::uint32_t> g_registrations{0};
std::atomic<std::uint32_t> g_empty_acquires{0};
std::atomic<std::uint32_t> g_acquisitions{0};
std::atomic<std::uint32_t> g_releases{0};
std::atomic<std::uint32_t> g_eos_reports{0};

// Written beside vexa.log; without a log file, in the current folder.
std::filesystem::path eos_report_path() {
  std::error_code ec;
  const std::filesystem::path log_path = log::file_path();
  if (!log_path.empty() && std::filesystem::is_regular_file(log_path, ec)) return log_path.parent_path() / "eos_unhandled.txt";
  return "eos_unhandled.txt";
}

void write_eos_report(std::uint32_t id, std::uint64_t lr) {
  dump_decoders("eos-unhandled");
  const std::string dump = diag::thread_dump();
  const std::filesystem::path path = eos_report_path();
  if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fprintf(f, "end of stream released unhandled by decoder %u, lr 0x%" PRIx64 "\n", id, lr);
    std::fwrite(dump.data(), 1, dump.size(), f);
    std::fclose(f);
  }
  log::message(log::kWarn, kTag, "eos_unhandled.txt written (%zu bytes)", dump.size());
}

}  // namespace

void register_buffer(Decoder& d, std::uint32_t index, std::uint64_t pool, std::uint32_t extra) {
  trace_codec_call("register_buffer", index, pool, extra);
  std::size_t pools, fifo, pend;
  {
    std::lock_guard lock(d.state_mutex);
    d.registered[index] = pool;
    if (index < kSlotCount) {
      BufferSlot& slot = d.slots[index];
      slot.registered = true;
      slot.generation = 1;
      slot.filled = false;
      d.pend.push_back(index);
      if (d.fifo.size() <= kFifoAppendMax) d.fifo.push_back(index);
    }
    pools = d.registered.size();
    fifo = d.fifo.size();
    pend = d.pend.size();
  }
  const std::uint32_t n = g_registrations.fetch_add(1) + 1;
  if (n <= 64) {
    const PoolShape shape = pool_shape(pool);
    log::message(log::kInfo, kTag, "register #%u: decoder %u buffer %u pool %llx (%ux%u, %u image(s)) | pools %zu fifo %zu pend %zu",
                 n, d.id, index, static_cast<unsigned long long>(pool), shape.width, shape.height, shape.images, pools, fifo, pend);
  }
  if (index >= kSlotCount)
    log::message(log::kWarn, kTag, "register: buffer index %u is past the %zu slots and was dropped", index, kSlotCount);
}

std::uint32_t acquire_output(GuestContext* ctx, const std::shared_ptr<Decoder>& decoder, AcquiredBuffer& out) {
  auto& s = codec_state();
  out = AcquiredBuffer{};
  trace_codec_call("acquire", 0, 0, 0);
  if (!decoder) {
    s.last_acquire_ns.store(codec_now_ns());
    return 0;
  }
  Decoder& d = *decoder;
  std::unique_lock lock(d.state_mutex);
  if (d.fifo.empty()) {
    const std::size_t pend = d.pend.size(), held = d.held.size(), pending = d.pending.size();
    lock.unlock();
    if (g_empty_acquires.fetch_add(1) < 24)
      log::message(log::kInfo, kTag,
                   "acquire -> 3604 (no buffer): pend %zu fifo 0 held %zu pending %zu | the client has to come back later",
                   pend, held, pending);
    return kResultNoBuffer;
  }
  const std::uint32_t index = d.fifo.front();
  d.fifo.pop_front();
  const std::uint64_t generation = d.slots[index].generation;
  for (int round = 0; round < kInlineRounds; ++round) {
    if (!d.held.empty()) {
      if (d.slots[index].filled) d.place_pictures();
      break;
    }
    if (d.pending.empty() || d.stop) break;
    lock.unlock();
    d.decode_next();
    lock.lock();
  }
  const bool changed = d.place_pictures();
  const std::size_t held = d.held.size(), pending = d.pending.size(), pend = d.pend.size(), fifo = d.fifo.size();
  std::uint64_t pool = 0;
  if (auto it = d.registered.find(index); it != d.registered.end()) pool = it->second;
  lock.unlock();

  s.last_acquire_ns.store(codec_now_ns());
  out.index = index;
  out.sync_a = (kSyncTag << 32) | d.id;
  out.sync_b = (generation << 32) | index;
  if (g_acquisitions.fetch_add(1) < 16) {
    const unsigned images = pool_shape(pool).images;
    log::message(log::kInfo, kTag, "decoder %u: acquire -> index %u gen %llu (held %zu, pending %zu, pend %zu, fifo %zu, pool %u)",
                 d.id, index, static_cast<unsigned long long>(generation), held, pending, pend, fifo, images);
  }
  after_codec_call(ctx, d, changed);
  return 0;
}

void release_output(Decoder& d, std::uint32_t index, std::uint64_t lr) {
  trace_codec_call("release", index, 0, 0);
  bool eos = false;
  std::uint64_t generation = 0;
  std::size_t pend, fifo;
  {
    std::lock_guard lock(d.state_mutex);
    if (index < kSlotCount && d.slots[index].registered) {
      BufferSlot& slot = d.slots[index];
      eos = slot.end_of_stream;
      slot.generation += 1;
      slot.filled = false;
      generation = slot.generation;
      if (d.pend.size() <= kPendAppendMax) d.pend.push_back(index);
      if (d.fifo.size() <= kFifoAppendMax) d.fifo.push_back(index);
    }
    pend = d.pend.size();
    fifo = d.fifo.size();
  }
  const std::uint32_t n = g_releases.fetch_add(1) + 1;
  if (n <= 32)
    log::message(log::kInfo, kTag, "release #%u: decoder %u index %u gen %llu -> pend %zu fifo %zu", n, d.id, index,
                 static_cast<unsigned long long>(generation), pend, fifo);
  if (!eos) return;
  log::message(log::kWarn, kTag, "decoder %u: the client released the end-of-stream buffer %u without acting on it, lr 0x%llx",
               d.id, index, static_cast<unsigned long long>(lr));
  if (g_eos_reports.fetch_add(1) < kEosReportsMax) write_eos_report(d.id, lr);
}

bool slot_properties(Decoder& d, std::uint32_t index, SlotProperties& out) {
  if (index >= kSlotCount) return false;
  std::lock_guard lock(d.state_mutex);
  const BufferSlot& slot = d.slots[index];
  if (!slot.filled) return false;
  out.width = slot.width;
  out.height = slot.height;
  out.pts = slot.pts;
  out.end_of_stream = slot.end_of_stream;
  return true;
}

bool read_slot_properties(std::uint64_t handle, std::uint32_t index, SlotProperties& out) {
  auto d = find_decoder(handle);
  return d && slot_properties(*d, index, out);
}

std::int64_t output_pts(std::int64_t slot_pts) {
  auto& s = codec_state();
  if (s.settings.pts_wallclock) {
    const std::int64_t now = codec_now_ns();
    std::int64_t origin = s.wallclock_origin_ns.load();
    if (origin == 0 && slot_pts > 0) {
      s.wallclock_origin_ns.compare_exchange_strong(origin, now);
      origin = s.wallclock_origin_ns.load();
    }
    return origin == 0 ? 0 : now - origin;
  }
  return slot_pts >= 1 ? slot_pts + s.settings.pts_shift_ns : slot_pts;
}

bool write_output_properties(std::uint64_t w0, std::uint64_t h0, std::uint64_t w1, std::uint64_t h1,
                             std::uint64_t pts_out, std::uint64_t eos_out, const SlotProperties& slot) {
  const std::uint64_t sizes[4] = {w0, h0, w1, h1};
  for (std::uint64_t at : sizes)
    if (at && !mem::guest_range_writable(at, 2)) return false;
  if (pts_out && !mem::guest_range_writable(pts_out, 8)) return false;
  if (eos_out && !mem::guest_range_writable(eos_out, 1)) return false;
  for (int i = 0; i < 4; ++i) {
    if (!sizes[i]) continue;
    const std::uint16_t v = (i % 2 == 0) ? slot.width : slot.height;
    std::memcpy(reinterpret_cast<void*>(sizes[i]), &v, 2);
  }
  if (pts_out) std::memcpy(reinterpret_cast<void*>(pts_out), &slot.pts, 8);
  if (eos_out) *reinterpret_cast<std::uint8_t*>(eos_out) = slot.end_of_stream ? 1 : 0;
  return true;
}

}  // namespace vexa::media
