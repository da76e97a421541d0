#pragma once
// The sound-producing sink on SDL audio. Private to the sink module (and its
// tests): other areas reach it through load_xaudio2.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "audio/sink.h"

namespace vexa::audio {

struct SdlAudioApi;

// Interleaved 16-bit frames in up to 64 slots of 1024 frames, played in
// order by SDL's callback. The writer waits while 60 slots are queued and
// gives up after about 5 ms.
class SdlAudioSink final : public AudioSink {
 public:
  static constexpr std::uint32_t kSlots = 64;
  static constexpr std::uint32_t kSlotFrames = 1024;
  static constexpr std::uint32_t kThrottle = 60;

  SdlAudioSink() = default;
  ~SdlAudioSink() override;
  bool open(std::uint32_t rate, std::uint32_t channels) override;
  void close() override;
  std::uint32_t write(const std::int16_t* samples, std::uint32_t frames) override;
  std::uint32_t queued() override;
  bool self_paced() const override { return true; }
  const char* name() const override { return "sdl"; }
  SinkStats stats() override;

  // For tests: hold or resume the device's callback, and what the writer
  // and callback left behind.
  void pause(bool paused);
  float applied_gain() const { return applied_gain_.load(); }
  std::uint32_t buffers_queued();
  // Frames held by the slots in queue order.
  std::vector<std::uint32_t> queued_slot_frames();
  std::vector<std::uint32_t> queued_slot_indexes();

 private:
  struct BufferSlot {
    std::vector<std::int16_t> samples;
    std::uint32_t frames = 0;
    bool in_use = false;
  };

  static void callback(void* user, std::uint8_t* stream, int length);
  void fill(std::uint8_t* stream, int length);
  void teardown();
  void raise(std::atomic<std::uint32_t>& peak, std::uint32_t value);
  std::uint32_t queued_frames() const;

  const SdlAudioApi* sdl_ = nullptr;
  std::uint32_t device_ = 0;
  bool owns_sdl_ = false;
  std::atomic<std::uint32_t> channels_{0};
  std::atomic<std::uint32_t> rate_{48000};
  std::atomic<float> applied_gain_{1.0f};

  std::mutex slot_mutex_;
  std::condition_variable slot_freed_;
  std::array<BufferSlot, kSlots> slots_;
  std::deque<std::uint32_t> order_;  // slots in play order
  std::uint32_t read_offset_ = 0;    // frames of the front slot already played

  std::atomic<std::uint64_t> frames_written_{0};
  std::atomic<std::uint64_t> frames_accepted_{0};
  std::atomic<std::uint64_t> frames_dropped_{0};
  std::atomic<std::uint64_t> underruns_{0};
  std::atomic<std::uint32_t> buffers_peak_{0};
  std::atomic<std::uint64_t> submitted_{0};
  std::atomic<std::uint64_t> played_{0};
  std::atomic<std::uint32_t> frames_peak_{0};
  std::atomic<std::uint32_t> frames_low_{0xFFFFFFFFu};
  std::atomic<bool> started_{false};
  std::atomic<bool> underrun_latched_{false};
};

}  // namespace vexa::audio
