#pragma once
// What a renderer is asked for (the parameter record and its work-buffer
// size) and the manager that every open renderer of the process shares:
// renderer ids, the list the render loop walks, the per-id events and the
// host device driver.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace vexa::audren {

class AudioRenderSystem;
class IHardwareDeviceDriver;
class AudioProcessor;

// Result codes toward the game.
inline constexpr std::uint32_t kResultRefused = 0x40299;
inline constexpr std::uint32_t kResultRevision = 0x499;
inline constexpr std::uint32_t kResultWorkBuffer = 0x899;
inline constexpr std::uint32_t kResultManualRefused = 0x40499;

// The 52-byte record the game describes a renderer with (little-endian).
struct AudioRendererParameter {
  std::uint32_t sample_rate = 0;
  std::uint32_t sample_count = 0;
  std::uint32_t mix_buffer_count = 0;
  std::uint32_t sub_mix_count = 0;
  std::uint32_t voice_count = 0;
  std::uint32_t sink_count = 0;
  std::uint32_t effect_count = 0;
  std::uint32_t performance_frame_count = 0;
  std::uint8_t voice_drop_enabled = 0;
  std::uint8_t reserved0 = 0;
  std::uint8_t rendering_device = 0;
  std::uint8_t execution_mode = 0;
  std::uint32_t splitter_info_count = 0;
  std::uint32_t splitter_destination_count = 0;
  std::uint32_t reserved1 = 0;
  std::uint32_t revision = 0;
};
static_assert(sizeof(AudioRendererParameter) == 52);

// The record from raw bytes; all zero when fewer than 52 are given.
AudioRendererParameter read_parameter(const std::uint8_t* data, std::uint64_t size);

// The renderer's work-buffer size, computed in 64 bits. Saturates at the
// u64 maximum for counts no host could serve.
std::uint64_t work_buffer_size(const AudioRendererParameter& parameter);
// Size of one performance frame (header, entries and details).
std::uint64_t performance_frame_size(const AudioRendererParameter& parameter);

// Largest work buffer the host carves a renderer from; bigger records are
// refused with kResultWorkBuffer instead of exhausting host memory.
inline constexpr std::uint64_t kMaxWorkBufferSize = 256ull << 20;

// An event that the renderer sets and clears.
class IWritableEvent {
 public:
  virtual ~IWritableEvent() = default;
  virtual void Signal() = 0;
  virtual void Clear() = 0;
};

class AudioRendererManager {
 public:
  static constexpr int kMaxRenderers = 2;
  static constexpr int kEventCount = 4;

  AudioRendererManager();
  ~AudioRendererManager();
  AudioRendererManager(const AudioRendererManager&) = delete;
  AudioRendererManager& operator=(const AudioRendererManager&) = delete;

  // The manager shares the events and the driver, so that a reset of the
  // audio services cannot free them under an open renderer.
  void set_events(std::array<std::shared_ptr<IWritableEvent>, kEventCount> events,
                  std::shared_ptr<IHardwareDeviceDriver> driver);
  // The next free id, last freed first; -1 when both are taken.
  std::int32_t acquire_renderer_id();
  void add_system(AudioRenderSystem* system);
  void remove_system(AudioRenderSystem* system);
  void start_render_thread();
  void stop_render_thread();
  void stop();

  std::int32_t ids_in_use() const;
  bool running() const { return running_.load(); }
  IWritableEvent* event(std::int32_t id) const;
  IHardwareDeviceDriver* driver() const { return driver_.get(); }
  AudioProcessor& processor() { return *processor_; }
  // The render loop's walk: every registered system, under the registry
  // mutex, in id order.
  void for_each_system(const std::function<void(AudioRenderSystem&)>& fn);

 private:
  mutable std::mutex registry_mutex_;
  std::mutex thread_mutex_;
  std::array<std::int32_t, kMaxRenderers> free_ids_{0, 1};
  std::array<std::shared_ptr<IWritableEvent>, kEventCount> events_{};
  std::array<AudioRenderSystem*, kMaxRenderers> systems_{};
  std::int32_t ids_in_use_ = 0;
  std::atomic<bool> running_{false};
  std::shared_ptr<IHardwareDeviceDriver> driver_;
  std::atomic<std::int32_t> stopped_{0};
  std::unique_ptr<AudioProcessor> processor_;
  std::thread render_thread_;

  void audio_renderer_thread();
};

// The renderer's fatal check: reports and ends the process.
[[noreturn]] void audren_fatal(const char* message, const char* path, int line);

}  // namespace vexa::audren
