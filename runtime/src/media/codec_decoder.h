#pragma once
// Host decoders behind the game's nn::codec VP8, VP9 and AV1 decoder
// handles: one Decoder per handle with its own worker thread, decoded
// pictures held as NV12 until the client's output buffers take them.

#include <vpx/vpx_decoder.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/nvdec.h"
#include "plexon/ctx.h"

struct Dav1dContext;

namespace vexa::media {

inline constexpr std::uint64_t kDecoderTag = 0x5658414356444543ULL;  // "VXACVDEC"
inline constexpr std::uint64_t kSyncTag = 0x4E584356ULL;             // upper half of sync word a
inline constexpr std::size_t kSlotCount = 32;
inline constexpr std::size_t kMaxPendingPackets = 8192;
inline constexpr std::uint32_t kCodecVp8 = 8, kCodecVp9 = 9, kCodecAv1 = 10;

// Results to the guest.
inline constexpr std::uint32_t kResultNoBuffer = 0x1C286F;    // 3604
inline constexpr std::uint32_t kResultQueueFull = 0x1C266F;   // 3603
inline constexpr std::uint32_t kResultUnavailable = 0x1A6F;   // 13
inline constexpr std::uint32_t kResultBadAddress = 0xE601;

struct BufferSlot {
  bool registered = false;
  std::uint64_t generation = 1;
  bool filled = false;
  std::uint64_t filled_generation = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::int64_t pts = 0;
  bool end_of_stream = false;
};

struct Packet {
  std::vector<std::uint8_t> bytes;
  std::int64_t pts = 0;
  bool end_of_stream = false;
};

struct Picture {
  std::vector<std::uint8_t> bytes;  // NV12, tightly packed
  std::uint16_t width = 0;          // even
  std::uint16_t height = 0;         // even
  std::int64_t pts = 0;
  bool end_of_stream = false;
};

struct Decoder {
  Decoder();
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Decodes the front packet of the pending queue (nothing when empty).
  void decode_next();
  // One packet into `list`; without data, drains what the decoder holds.
  void decode_packet(const std::uint8_t* data, std::size_t size, std::int64_t pts, std::vector<Picture>& list);
  void drain_av1(std::vector<Picture>& list);
  // Held pictures into free output buffers; the state mutex is held. True
  // when the held queue was non-empty on entry or the end-of-stream buffer
  // went out.
  bool place_pictures();

  std::unique_ptr<NvdecStream, void (*)(NvdecStream*)> nvdec{nullptr, nvdec_close};
  bool nvdec_tried = false;
  std::unique_ptr<FfmpegHwDecoder, void (*)(FfmpegHwDecoder*)> ffmpeg{nullptr, ffmpeg_hw_close};
  bool ffmpeg_tried = false;
  std::uint32_t id = 0;
  std::uint32_t codec = 0;

  std::mutex state_mutex;
  vpx_codec_ctx_t vpx{};       // decode mutex
  bool vpx_ready = false;      // decode mutex
  Dav1dContext* dav1d = nullptr;  // decode mutex
  std::array<BufferSlot, kSlotCount> slots{};
  std::map<std::uint32_t, std::uint64_t> registered;  // buffer index -> guest pool
  std::deque<std::uint32_t> fifo;
  std::deque<std::uint32_t> pend;
  std::deque<Picture> held;
  std::deque<Packet> pending;
  std::int64_t first_packet_ns = 0;
  std::int64_t first_picture_latency_ms = -1;

  std::mutex decode_mutex;
  std::thread worker;
  std::condition_variable wake;
  bool stop = false;
  bool worker_started = false;
  alignas(16) std::uint8_t ready_event[256] = {};
  bool event_created = false;
  bool signal_owed = false;
  bool started = false;
  bool end_of_stream_reached = false;
  bool end_of_stream_queued = false;
  bool end_of_stream_seen = false;
  std::atomic<std::uint64_t> pictures{0};

  // Decode mutex held.
  bool init_vpx();
  void close_contexts();
};

// The worker's body; the decoder outlives it (finalize and destruction join).
void decoder_worker(Decoder* decoder);

// A new decoder in the registry with its worker running (no guest handle).
std::shared_ptr<Decoder> open_decoder(std::uint32_t codec, unsigned max_width, unsigned max_height);
// Answer of the Initialize functions: the handle at x0 names the new decoder.
std::uint32_t create_decoder(GuestContext* ctx, std::uint32_t codec, unsigned max_width, unsigned max_height);
// The decoder a guest handle names (readable, tagged, live), or null.
std::shared_ptr<Decoder> find_decoder(std::uint64_t handle);
std::shared_ptr<Decoder> decoder_by_id(std::uint32_t id);

void start_decoder(GuestContext* ctx, Decoder& decoder);
void stop_decoder(Decoder& decoder);
void flush_decoder(GuestContext* ctx, Decoder& decoder);
// Removes the decoder from the registry and stops it; the handle, when
// given, is zeroed.
void finalize_decoder(GuestContext* ctx, const std::shared_ptr<Decoder>& decoder);
// Answer of the Submit functions for a decoder.
std::uint32_t submit_packet(GuestContext* ctx, Decoder& decoder, const std::uint8_t* data, std::size_t size,
                            std::int64_t pts, bool end_of_stream);
// The same for a guest handle; `data` is a guest address.
std::uint32_t submit_input(GuestContext* ctx, std::uint64_t handle, std::uint64_t data, std::uint64_t size,
                           std::int64_t pts, bool end_of_stream);

// Output buffers.
void register_buffer(Decoder& decoder, std::uint32_t index, std::uint64_t pool, std::uint32_t extra);
struct AcquiredBuffer {
  std::uint32_t index = 0;
  std::uint64_t sync_a = 0;
  std::uint64_t sync_b = 0;
};
std::uint32_t acquire_output(GuestContext* ctx, const std::shared_ptr<Decoder>& decoder, AcquiredBuffer& out);
void release_output(Decoder& decoder, std::uint32_t index, std::uint64_t lr);
struct SlotProperties {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::int64_t pts = 0;
  bool end_of_stream = false;
};
bool read_slot_properties(std::uint64_t handle, std::uint32_t index, SlotProperties& out);
bool slot_properties(Decoder& decoder, std::uint32_t index, SlotProperties& out);
// The pts the client is given for a slot's pts (shift or wall clock).
std::int64_t output_pts(std::int64_t slot_pts);
// Writes each non-null out pointer (guest addresses); false, writing
// nothing, when one of them is not writable guest memory.
bool write_output_properties(std::uint64_t w0, std::uint64_t h0, std::uint64_t w1, std::uint64_t h1,
                             std::uint64_t pts_out, std::uint64_t eos_out, const SlotProperties& slot);

}  // namespace vexa::media
