#include "media/codec_decoder.h"

#include <dav1d/dav1d.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vpx/vp8dx.h>

#include <cstring>

#include "config/log.h"
#include "diag/hitch_log.h"
#include "kernel/guest_pointer.h"
#include "media/codec_diag.h"
#include "media/codec_signals.h"
#include "media/codec_state.h"
#include "media/image_pool.h"
#include "media/movie_audio.h"
#include "media/nv12.h"
#include "media/player_trace.h"
#include "nvn_backend/backend.h"
#include "platform/host_thread.h"

namespace vexa::media {
namespace {

constexpr const char* kTag = "vcodec";
constexpr std::size_t kDav1dSendRounds = 64;
constexpr std::size_t kHeldLimitEarly = 24;
constexpr std::size_t kHeldLimitLater = 4;
constexpr std::int64_t kEarlyPhaseNs = 10'000'000'000;

thread_local bool t_decoder_worker = false;
std::atomic<std::uint32_t> g_pops{0};
std::atomic<std::uint32_t> g_submissions{0};
std::atomic<std::uint32_t> g_fill_lines{0};

const char* codec_name(std::uint32_t codec) {
  return codec == kCodecAv1 ? "AV1" : codec == kCodecVp9 ? "VP9" : "VP8";
}

std::uint16_t even16(unsigned v) { return static_cast<std::uint16_t>((v + 1) & ~1u); }

// A planar 8-bit 4:2:0 picture as a tightly packed NV12 Picture of even size.
bool make_picture(unsigned display_w, unsigned display_h, const std::uint8_t* y, std::ptrdiff_t y_stride,
                  const std::uint8_t* u, const std::uint8_t* v, std::ptrdiff_t u_stride, std::ptrdiff_t v_stride,
                  std::int64_t pts, Picture& out) {
  if (display_w == 0 || display_h == 0 || display_w > 65534 || display_h > 65534) return false;
  out.width = even16(display_w);
  out.height = even16(display_h);
  const std::size_t w = out.width, h = out.height;
  out.bytes.resize(w * h + w * h / 2);
  // The decoders' frame buffers are padded well past an odd displayed edge,
  // so the even size reads inside them.
  copy_i420_to_nv12(out.bytes.data(), w, h, w, h, y, y_stride, u, u_stride, v, v_stride);
  out.pts = pts;
  out.end_of_stream = false;
  return true;
}

std::uint64_t sample_hash(const std::vector<std::uint8_t>& image) {
  std::uint64_t hash = 0x14650FB0739D0383ULL;
  for (std::size_t offset = 0; offset + 64 < image.size(); offset += 4096)
    hash = (hash ^ image[offset]) * 0x100000001B3ULL;
  return hash;
}

void set_thread_priority(int nice_value) {
  // Best effort: a refused change leaves the worker as it is.
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), nice_value);
}

}  // namespace

Decoder::Decoder() = default;

Decoder::~Decoder() {
  {
    std::lock_guard lock(state_mutex);
    stop = true;
  }
  wake.notify_all();
  if (worker.joinable()) {
    if (worker.get_id() == std::this_thread::get_id())
      worker.detach();
    else
      worker.join();
  }
  close_contexts();
}

bool Decoder::init_vpx() {
  if (vpx_ready) return true;
  vpx_codec_dec_cfg_t cfg{};
  cfg.threads = static_cast<unsigned>(codec_state().settings.threads);
  cfg.w = 0;
  cfg.h = 0;
  vpx_codec_iface_t* iface = codec == kCodecVp8 ? vpx_codec_vp8_dx() : vpx_codec_vp9_dx();
  const vpx_codec_err_t err = vpx_codec_dec_init_ver(&vpx, iface, &cfg, 0, VPX_DECODER_ABI_VERSION);
  if (err != VPX_CODEC_OK) {
    report_codec_error("decoder %u: vpx_codec_dec_init failed: %s", id, vpx_codec_err_to_string(err));
    return false;
  }
  vpx_ready = true;
  return true;
}

void Decoder::close_contexts() {
  if (vpx_ready) {
    vpx_codec_destroy(&vpx);
    vpx_ready = false;
  }
  if (dav1d) dav1d_close(&dav1d);
}

void Decoder::drain_av1(std::vector<Picture>& list) {
  if (!dav1d) return;
  auto& s = codec_state();
  Dav1dPicture pic{};
  while (dav1d_get_picture(dav1d, &pic) >= 0) {
    if (pic.p.bpc == 8 && pic.p.layout == DAV1D_PIXEL_LAYOUT_I420) {
      Picture out;
      if (make_picture(static_cast<unsigned>(pic.p.w), static_cast<unsigned>(pic.p.h),
                       static_cast<const std::uint8_t*>(pic.data[0]), pic.stride[0],
                       static_cast<const std::uint8_t*>(pic.data[1]), static_cast<const std::uint8_t*>(pic.data[2]),
                       pic.stride[1], pic.stride[1], pic.m.timestamp, out)) {
        if (pictures++ == 0)
          log::message(log::kInfo, kTag, "decoder %u: first picture %ux%u (AV1, dav1d %s, %d threads)", id, pic.p.w,
                       pic.p.h, dav1d_version(), s.settings.threads);
        s.counters.decoded.fetch_add(1, std::memory_order_relaxed);
        list.push_back(std::move(out));
      } else {
        report_codec_error("decoder %u: AV1 picture %dx%d is out of range", id, pic.p.w, pic.p.h);
      }
    } else {
      report_codec_error("decoder %u: AV1 picture %d bits, layout %d not handled (8-bit 4:2:0 only)", id, pic.p.bpc,
                         static_cast<int>(pic.p.layout));
    }
    dav1d_picture_unref(&pic);
  }
}

void Decoder::decode_packet(const std::uint8_t* data, std::size_t size, std::int64_t pts, std::vector<Picture>& list) {
  auto& s = codec_state();
  const bool has_data = data && size > 0;
  if (has_data && s.settings.hwdec) {
    if (!ffmpeg_tried) {
      ffmpeg_tried = true;
      std::string reason;
      ffmpeg.reset(ffmpeg_hw_open(codec, &reason));
      if (ffmpeg)
        log::message(log::kInfo, kTag, "decoder %u: %s on FFmpeg hardware (%s)", id, codec_name(codec),
                     ffmpeg_hw_device_name());
      else
        log::message(log::kInfo, kTag, "decoder %u: no FFmpeg hardware decoder (%s)", id, reason.c_str());
    }
    if (ffmpeg) {
      if (ffmpeg_hw_decode(ffmpeg.get(), data, size, pts, list)) return;
      log::message(log::kWarn, kTag, "decoder %u: FFmpeg hardware decode failed; falling back", id);
      ffmpeg.reset();
    }
  }
  if (has_data && s.settings.hwdec && t_decoder_worker && size <= 0xFFFFFFFFu) {
    if (!nvdec_tried) {
      nvdec_tried = true;
      std::string reason;
      nvdec.reset(nvdec_open(codec, 0, 0, &reason));
      if (nvdec)
        log::message(log::kInfo, kTag, "decoder %u: %s on NVDEC (hardware)", id, codec_name(codec));
      else
        log::message(log::kInfo, kTag, "decoder %u: no NVDEC (%s); the CPU decodes", id, reason.c_str());
    }
    if (nvdec) {
      std::vector<NvdecPicture> decoded;
      if (nvdec_decode(nvdec.get(), data, static_cast<std::uint32_t>(size), pts, decoded)) {
        for (auto& p : decoded) {
          Picture out;
          out.bytes = std::move(p.bytes);
          out.width = static_cast<std::uint16_t>(p.width);
          out.height = static_cast<std::uint16_t>(p.height);
          out.pts = p.timestamp;
          list.push_back(std::move(out));
        }
        return;
      }
      log::message(log::kWarn, kTag, "decoder %u: NVDEC failed; the CPU takes over for the rest of this stream", id);
      nvdec.reset();
    }
  }

  if (codec == kCodecAv1) {
    if (!has_data) {
      drain_av1(list);
      return;
    }
    if (!dav1d) {
      Dav1dSettings settings;
      dav1d_default_settings(&settings);
      settings.n_threads = s.settings.threads;
      settings.max_frame_delay = 0;
      if (dav1d_open(&dav1d, &settings) < 0 || !dav1d) {
        dav1d = nullptr;
        report_codec_error("decoder %u: dav1d failed to start", id);
        return;
      }
      if (pictures == 0)
        log::message(log::kInfo, kTag, "decoder %u: AV1 on dav1d %s (%d threads)", id, dav1d_version(),
                     s.settings.threads);
    }
    Dav1dData buffer{};
    std::uint8_t* bytes = dav1d_data_create(&buffer, size);
    if (!bytes) {
      report_codec_error("decoder %u: out of memory for a %zu-byte packet", id, size);
      return;
    }
    std::memcpy(bytes, data, size);
    buffer.m.timestamp = pts;
    for (std::size_t round = 0; round < kDav1dSendRounds && buffer.sz > 0; ++round) {
      const int r = dav1d_send_data(dav1d, &buffer);
      if (r < 0 && r != DAV1D_ERR(EAGAIN)) {
        report_codec_error("decoder %u: dav1d_send_data(%zu bytes, pts %lld) failed: %d", id, size,
                           static_cast<long long>(pts), r);
        break;
      }
      drain_av1(list);
    }
    if (buffer.sz > 0) dav1d_data_unref(&buffer);
    return;
  }

  if (!init_vpx()) return;
  const vpx_codec_err_t err =
      vpx_codec_decode(&vpx, has_data ? data : nullptr, has_data ? static_cast<unsigned>(size) : 0, nullptr, 0);
  if (err != VPX_CODEC_OK) {
    const char* detail = vpx_codec_error_detail(&vpx);
    report_codec_error("decoder %u: vpx_codec_decode(%zu bytes, pts %lld) failed: %s (%s)", id, size,
                       static_cast<long long>(pts), vpx_codec_err_to_string(err), detail ? detail : "");
  }
  vpx_codec_iter_t iter = nullptr;
  while (vpx_image_t* img = vpx_codec_get_frame(&vpx, &iter)) {
    if (img->fmt != VPX_IMG_FMT_I420) {
      report_codec_error("decoder %u: picture format 0x%x not handled (8-bit 4:2:0 only)", id,
                         static_cast<unsigned>(img->fmt));
      continue;
    }
    Picture out;
    if (!make_picture(img->d_w, img->d_h, img->planes[0], img->stride[0], img->planes[1], img->planes[2],
                      img->stride[1], img->stride[2], pts, out)) {
      report_codec_error("decoder %u: picture %ux%u is out of range", id, img->d_w, img->d_h);
      continue;
    }
    if (pictures++ == 0)
      log::message(log::kInfo, kTag, "decoder %u: first picture %ux%u (VP%d, %d threads)", id, img->d_w, img->d_h,
                   codec == kCodecVp8 ? 8 : 9, s.settings.threads);
    s.counters.decoded.fetch_add(1, std::memory_order_relaxed);
    list.push_back(std::move(out));
  }
}

void Decoder::decode_next() {
  auto& s = codec_state();
  std::lock_guard decode_lock(decode_mutex);
  Packet packet;
  {
    std::lock_guard lock(state_mutex);
    if (pending.empty()) return;
    packet = std::move(pending.front());
    pending.pop_front();
  }
  std::vector<Picture> list;
  if (!packet.bytes.empty()) decode_packet(packet.bytes.data(), packet.bytes.size(), packet.pts, list);
  if (packet.end_of_stream) {
    {
      std::lock_guard lock(state_mutex);
      end_of_stream_seen = true;
    }
    trace_stream_ended();
    movie_audio_end_of_film();
    if (vpx_ready || dav1d) decode_packet(nullptr, 0, packet.pts, list);
    std::size_t still_queued;
    {
      std::lock_guard lock(state_mutex);
      still_queued = pending.size();
    }
    log::message(log::kInfo, kTag, "decoder %u: end of stream after %llu pictures (%zu still queued)", id,
                 static_cast<unsigned long long>(pictures), still_queued);
    diag::note_film_end();
  }
  std::unique_lock lock(state_mutex);
  // The end of stream is marked together with the drained pictures, so no
  // placement pass sees it before the last of them is held.
  if (packet.end_of_stream) end_of_stream_reached = true;
  if (list.empty()) {
    if (packet.end_of_stream)
      log::message(log::kInfo, kTag,
                   "decoder %u: end of stream waiting for the drain (%zu pictures in hand, %llu read so far)", id,
                   held.size(), static_cast<unsigned long long>(s.counters.reads.load()));
    return;
  }
  if (first_picture_latency_ms < 0 && first_packet_ns != 0) {
    first_picture_latency_ms = (codec_now_ns() - first_packet_ns) / 1'000'000;
    log::message(log::kInfo, kTag, "decoder %u: first picture %lld ms after its first packet", id,
                 static_cast<long long>(first_picture_latency_ms));
  }
  for (auto& p : list) held.push_back(std::move(p));
  lock.unlock();
  wake.notify_all();
}

bool Decoder::place_pictures() {
  auto& s = codec_state();
  if (pend.empty()) return false;
  const bool had_held = !held.empty();
  while (!pend.empty() && !held.empty()) {
    const std::uint32_t index = pend.front();
    pend.pop_front();
    Picture pic = std::move(held.front());
    held.pop_front();

    std::shared_ptr<ImagePool> pool;
    if (auto it = registered.find(index); it != registered.end()) pool = find_image_pool(it->second);
    const std::uint32_t placement = static_cast<std::uint32_t>(s.counters.placed.load()) + 1;
    if (!pool) {
      report_codec_error("decoder %u: buffer %u has no image pool", id, index);
    } else {
      bool raised = false;
      std::int64_t largest = s.largest_pts.load();
      while (pic.pts > largest && !s.largest_pts.compare_exchange_weak(largest, pic.pts)) {
      }
      raised = pic.pts > largest;
      std::uint64_t hash = 0;
      {
        std::lock_guard pool_lock(pool->mutex);
        pool->width = pic.width;
        pool->height = pic.height;
        const std::size_t image_index = pool->images.size() < 2 ? 0 : index;
        if (pool->images.size() <= image_index) pool->images.resize(image_index + 1);
        auto& image = pool->images[image_index];
        const std::size_t luma = static_cast<std::size_t>(pic.width) * pic.height;
        const std::size_t need = luma + luma / 2;
        if (pic.bytes.size() < need || image.size() != need) {
          image.assign(need, 128);
          std::memset(image.data(), 16, luma);
        }
        if (pic.bytes.size() >= need) std::memcpy(image.data(), pic.bytes.data(), need);
        if (placement <= 40) hash = sample_hash(image);
      }
      if (raised) movie_audio_pump();
      if (placement <= 40 && g_fill_lines.fetch_add(1) < 40)
        log::message(log::kInfo, kTag, "fill %u: buffer %u gen %llu h %016llx", placement, index,
                     static_cast<unsigned long long>(slots[index].generation), static_cast<unsigned long long>(hash));
    }
    BufferSlot& slot = slots[index];
    slot.width = pic.width;
    slot.height = pic.height;
    slot.pts = pic.pts;
    slot.end_of_stream = pic.end_of_stream;
    slot.filled = true;
    slot.filled_generation = slot.generation;
    if (pic.end_of_stream)
      log::message(log::kInfo, kTag, "decoder %u: end-of-stream picture into buffer %u (placed %llu, read %llu)", id,
                   index, static_cast<unsigned long long>(s.counters.placed.load()),
                   static_cast<unsigned long long>(s.counters.reads.load()));
    const std::uint64_t placed = s.counters.placed.fetch_add(1) + 1;
    s.owed_signals.fetch_add(1);
    if (placed <= 8)
      log::message(log::kInfo, kTag, "decoder %u: picture %ux%u into buffer %u, gen %llu (delivered %llu)", id,
                   pic.width, pic.height, index, static_cast<unsigned long long>(slot.generation),
                   static_cast<unsigned long long>(placed));
    if (pend.empty()) {
      if (had_held) wake.notify_all();
      return had_held;
    }
  }
  if (end_of_stream_reached && pending.empty() && held.empty() && !pend.empty()) {
    const std::uint32_t index = pend.front();
    pend.pop_front();
    BufferSlot& slot = slots[index];
    slot.width = 0;
    slot.height = 0;
    slot.pts = 0;
    slot.end_of_stream = true;
    slot.filled = true;
    slot.filled_generation = slot.generation;
    end_of_stream_reached = false;
    s.counters.placed.fetch_add(1);
    s.owed_signals.fetch_add(1);
    log::message(log::kInfo, kTag, "decoder %u: end of stream delivered into buffer %u", id, index);
    wake.notify_all();
    return true;
  }
  if (had_held) wake.notify_all();
  return had_held;
}

void decoder_worker(Decoder* d) {
  auto& s = codec_state();
  t_decoder_worker = true;
  char name[16];
  std::snprintf(name, sizeof name, "vcodec-%u", d->id);
  pthread_setname_np(pthread_self(), name);
  log::set_thread_name(name);
  set_thread_priority(0);
  if (s.settings.hwdec) (void)ffmpeg_hw_init();
  const std::int64_t start = codec_now_ns();
  bool lowered = false;
  std::unique_lock lock(d->state_mutex);
  for (;;) {
    const std::size_t limit = codec_now_ns() - start < kEarlyPhaseNs ? kHeldLimitEarly : kHeldLimitLater;
    if (d->stop) break;
    if (d->pending.empty() || (!d->pending.front().end_of_stream && d->held.size() >= limit)) {
      d->wake.wait(lock);
      continue;
    }
    const std::uint32_t pop = g_pops.fetch_add(1);
    if (pop < 8 || (pop < 400 && pop % 50 == 0))
      log::message(log::kInfo, kTag, "worker %u: popped, pending %zu held %zu pend %zu fifo %zu", pop,
                   d->pending.size(), d->held.size(), d->pend.size(), d->fifo.size());
    lock.unlock();
    d->decode_next();
    lock.lock();
    if (!lowered && !d->held.empty()) {
      set_thread_priority(5);
      lowered = true;
    }
    d->place_pictures();
  }
}

std::shared_ptr<Decoder> open_decoder(std::uint32_t codec, unsigned max_width, unsigned max_height) {
  auto& s = codec_state();
  s.decoder_active.store(true);
  trace_stream_started();
  nvn::be::film_promote_recent();
  auto d = std::make_shared<Decoder>();
  d->codec = codec;
  {
    std::lock_guard lock(s.registry_mutex);
    d->id = s.next_id++;
    s.registry[d->id] = d;
  }
  if (codec != kCodecAv1) {
    std::lock_guard lock(d->decode_mutex);
    d->init_vpx();
  }
  d->worker = platform::start_thread(decoder_worker, d.get());
  d->worker_started = true;
  s.counters.created.fetch_add(1);
  if (codec == kCodecAv1)
    log::message(log::kInfo, kTag, "AV1 decoder %u created (%ux%u max) on dav1d %s (%d threads)", d->id, max_width,
                 max_height, dav1d_version(), s.settings.threads);
  else
    log::message(log::kInfo, kTag, "VP%d decoder %u created (%ux%u max) on libvpx %s", codec == kCodecVp8 ? 8 : 9,
                 d->id, max_width, max_height, vpx_codec_version_str());
  return d;
}

std::uint32_t create_decoder(GuestContext* ctx, std::uint32_t codec, unsigned max_width, unsigned max_height) {
  const std::uint64_t handle = ctx->x[0];
  if (!mem::guest_range_writable(handle, 16)) return kResultBadAddress;
  auto d = open_decoder(codec, max_width, max_height);
  const std::uint64_t words[2] = {d->id, kDecoderTag};
  std::memcpy(reinterpret_cast<void*>(handle), words, sizeof words);
  return 0;
}

std::shared_ptr<Decoder> decoder_by_id(std::uint32_t id) {
  auto& s = codec_state();
  std::lock_guard lock(s.registry_mutex);
  auto it = s.registry.find(id);
  return it == s.registry.end() ? nullptr : it->second;
}

std::shared_ptr<Decoder> find_decoder(std::uint64_t handle) {
  if (handle == 0 || !mem::guest_range_ok(handle, 16)) return nullptr;
  std::uint64_t words[2];
  std::memcpy(words, reinterpret_cast<const void*>(handle), sizeof words);
  if (words[1] != kDecoderTag) return nullptr;
  return decoder_by_id(static_cast<std::uint32_t>(words[0]));
}

void start_decoder(GuestContext* ctx, Decoder& d) {
  {
    std::lock_guard lock(d.state_mutex);
    d.signal_owed = true;
    d.started = true;
  }
  log::message(log::kInfo, kTag, "decoder %u started", d.id);
  after_codec_call(ctx, d, false);
}

void stop_decoder(Decoder& d) {
  std::lock_guard lock(d.state_mutex);
  d.started = false;
}

void flush_decoder(GuestContext* ctx, Decoder& d) {
  {
    // The decode mutex first: the worker may be inside libvpx or dav1d, whose
    // contexts the flush closes.
    std::lock_guard decode_lock(d.decode_mutex);
    std::lock_guard lock(d.state_mutex);
    for (std::uint32_t i = 0; i < kSlotCount; ++i) {
      BufferSlot& slot = d.slots[i];
      if (!slot.registered) continue;
      slot.filled = false;
      slot.generation += 1;
      slot.width = 0;
      slot.height = 0;
      slot.pts = 0;
      slot.end_of_stream = false;
      if (d.pend.size() <= 31) d.pend.push_back(i);
      if (d.fifo.size() <= 7) d.fifo.push_back(i);
    }
    d.held.clear();
    d.close_contexts();
    d.signal_owed = true;
  }
  if (codec_state().settings.log) log::message(log::kInfo, kTag, "decoder %u flushed", d.id);
  after_codec_call(ctx, d, true);
}

void finalize_decoder(GuestContext* ctx, const std::shared_ptr<Decoder>& d) {
  auto& s = codec_state();
  {
    std::lock_guard lock(s.registry_mutex);
    s.registry.erase(d->id);
  }
  finalize_decoder_events(ctx, *d);
  {
    std::lock_guard lock(d->state_mutex);
    d->stop = true;
    d->pending.clear();
    d->held.clear();
    d->pend.clear();
    d->end_of_stream_reached = false;
  }
  d->wake.notify_all();
  if (d->worker.joinable() && d->worker.get_id() != std::this_thread::get_id()) d->worker.join();
  {
    std::lock_guard decode_lock(d->decode_mutex);
    std::lock_guard lock(d->state_mutex);
    d->close_contexts();
    d->nvdec.reset();
    d->ffmpeg.reset();
  }
  bool announce = false;
  {
    std::lock_guard lock(d->state_mutex);
    if (!d->end_of_stream_seen) {
      d->end_of_stream_seen = true;
      announce = true;
    }
  }
  if (announce) {
    movie_audio_end_of_film();
    diag::note_film_end();
  }
  {
    // Asked again here: a decoder created since the removal keeps the flag.
    std::lock_guard lock(s.registry_mutex);
    if (s.registry.empty()) {
      s.largest_pts.store(0);
      s.decoder_active.store(false);
    }
  }
  log::message(log::kInfo, kTag, "decoder %u finalized after %llu pictures", d->id,
               static_cast<unsigned long long>(d->pictures));
  s.counters.finalized.fetch_add(1);
}

std::uint32_t submit_packet(GuestContext* ctx, Decoder& d, const std::uint8_t* data, std::size_t size,
                            std::int64_t pts, bool end_of_stream) {
  auto& s = codec_state();
  s.counters.packets.fetch_add(1);
  std::unique_lock lock(d.state_mutex);
  if (d.first_packet_ns == 0) d.first_packet_ns = codec_now_ns();
  std::uint32_t result = 0;
  bool accept = true;
  if (end_of_stream) {
    accept = !d.end_of_stream_queued;
    d.end_of_stream_queued = true;
  } else if (d.pending.size() > kMaxPendingPackets - 1) {
    accept = false;
    result = kResultQueueFull;
  }
  d.signal_owed = true;
  s.owed_signals.fetch_add(1);
  if (!accept) return result;
  Packet packet;
  if (data && size > 0) packet.bytes.assign(data, data + size);
  packet.pts = pts;
  packet.end_of_stream = end_of_stream;
  d.pending.push_back(std::move(packet));
  d.wake.notify_all();
  d.place_pictures();
  lock.unlock();
  const std::uint32_t n = g_submissions.fetch_add(1);
  if (s.settings.log || n < 3)
    log::message(log::kInfo, kTag, "decoder %u: submit %zu bytes pts %lld%s (%llu pictures so far)", d.id,
                 data ? size : 0, static_cast<long long>(pts), end_of_stream ? " eos" : "",
                 static_cast<unsigned long long>(d.pictures));
  after_codec_call(ctx, d, false);
  return 0;
}

std::uint32_t submit_input(GuestContext* ctx, std::uint64_t handle, std::uint64_t data, std::uint64_t size,
                           std::int64_t pts, bool end_of_stream) {
  trace_codec_call("submit", size, static_cast<std::uint64_t>(pts), end_of_stream ? 1 : 0);
  auto d = find_decoder(handle);
  if (!d) return 0;
  const bool has_data = data != 0 && size != 0;
  if (has_data && !mem::guest_range_ok(data, size)) return kResultBadAddress;
  return submit_packet(ctx, *d, has_data ? reinterpret_cast<const std::uint8_t*>(data) : nullptr,
                       has_data ? size : 0, pts, end_of_stream);
}

}  // namespace vexa::media
