#pragma once
// One open audio renderer. Every array it keeps is carved out of one host
// copy of the work buffer; the game's own work-buffer memory is recorded but
// never read or written.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "services/audren/Server/audio_renderer_manager.h"
#include "services/audren/Server/behaviour_info.h"
#include "services/audren/Server/memory_pool.h"
#include "services/audren/Server/Effect/effect_info.h"
#include "services/audren/Server/Mix/mix_context.h"
#include "services/audren/Server/Sink/sink_info.h"
#include "services/audren/Server/Splitter/splitter_context.h"
#include "services/audren/Server/Voice/voice_info.h"

namespace vexa::audren {

class UpsamplerManager;
class CommandProcessingTimeEstimatorVersion1;
class PerformanceManager;

// Where each block of the work buffer lies. Offsets and sizes are bytes.
struct WorkBufferLayout {
  enum Block : int {
    kMixBuffers,
    kUpsampler,
    kDepop,
    kSplitterFilterStates,
    kVoiceInfos,
    kVoiceOrder,
    kVoiceChannelResources,
    kVoiceStatesCopy,
    kMixInfos,
    kEffectOrder,
    kMixOrder,
    kTopologicalOrder,
    kConnectionMatrix,
    kMemoryPools,
    kSplitterInfos,
    kSplitterDestinations,
    kVoiceStates,
    kPerformance,
    kBlockCount,
  };
  struct Span {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    bool present = false;
  };
  Span blocks[kBlockCount];
  std::uint64_t end = 0;
};

// Lays the blocks out for `parameter` in `capacity` bytes: 0, or
// kResultWorkBuffer when a block does not fit or a required one is empty.
std::uint32_t plan_work_buffer(const AudioRendererParameter& parameter, std::uint64_t capacity,
                               WorkBufferLayout& layout);

// The game's work buffer as a memory pool record.
struct WorkBufferPool {
  std::uint64_t address = 0;
  std::uint64_t dsp_address = 0;
  std::uint64_t size = 0;
  std::uint32_t location = 1;
  std::uint8_t used = 0;
};


struct UsageStatistics {
  std::uint64_t updates = 0;
  std::uint32_t max_active_voices = 0;
  std::uint32_t max_enabled_effects = 0;
  std::uint64_t by_format[8] = {};
  std::uint64_t by_rate[9] = {};
  std::uint32_t channel_mask = 0;
  std::uint32_t effect_type_mask = 0;
  std::uint64_t dropped_voices = 0;
};

class AudioRenderSystem {
 public:
  // The id is bound from the start, so a failed initialisation still gives
  // it back.
  AudioRenderSystem(AudioRendererManager& manager, IWritableEvent* event, std::int32_t renderer_id);
  ~AudioRenderSystem();
  AudioRenderSystem(const AudioRenderSystem&) = delete;
  AudioRenderSystem& operator=(const AudioRenderSystem&) = delete;

  // The game's update: reads `input`, answers in `output` and
  // `performance_output`.
  std::uint32_t update(std::span<std::uint8_t> output, std::span<std::uint8_t> performance_output,
                       std::span<const std::uint8_t> input);
  void start();
  void stop();
  void finalize();
  // The render loop's frame step: hands this frame's list to the audio
  // processor unless the previous one still waits there.
  void send_command_to_dsp();

  // The state the update keeps, carved from the work buffer.
  std::span<MemoryPoolInfo> memory_pools();
  VoiceInfo& voice_info(std::uint32_t index);
  VoiceChannelResource& channel_resource(std::uint32_t index);
  // The copy of the voice update states that the update reads.
  VoiceUpdateState& voice_state_copy(std::uint32_t index);
  std::uint32_t voice_count() const { return voice_count_; }
  const BehaviourInfo& behaviour() const { return behaviour_; }
  bool missed_frame() const { return missed_frame_ != 0; }

  // This frame's time budget in 19.2 MHz ticks.
  std::int32_t frame_budget() const;

  std::uint32_t sample_rate() const { return sample_rate_; }
  std::uint32_t sample_count() const { return sample_count_; }
  std::uint32_t mix_buffer_count() const { return mix_buffer_count_; }
  UpsamplerManager* upsampler_manager() const { return upsamplers_.get(); }
  const CommandProcessingTimeEstimatorVersion1* estimator() const { return estimator_.get(); }
  PerformanceManager* performance_manager() const { return performance_.get(); }
  bool active() const { return active_.load() != 0; }
  std::uint32_t rendering_time_limit() const { return rendering_time_limit_.load(); }
  void set_rendering_time_limit(std::uint32_t percent) { rendering_time_limit_.store(percent); }
  float voice_drop_parameter() const { return voice_drop_parameter_.load(); }
  // Kept within 0..4.
  void set_voice_drop_parameter(float value);
  std::uint8_t rendering_device() const { return rendering_device_; }
  std::uint8_t execution_mode() const { return execution_mode_; }
  IWritableEvent* event() const { return event_; }
  std::int32_t renderer_id() const { return renderer_id_; }
  std::uint32_t revision() const { return revision_; }
  bool voice_drop_enabled() const { return voice_drop_enabled_ != 0; }
  std::uint64_t elapsed_frames() const { return elapsed_frames_; }
  const WorkBufferPool& work_buffer_pool() const { return work_buffer_pool_; }
  const WorkBufferLayout& layout() const { return layout_; }
  std::span<const std::uint8_t> work_buffer() const { return {work_buffer_.get(), work_buffer_size_}; }
  const SplitterContext& splitter_context() const { return splitter_; }
  MixContext& mix_context() { return mix_; }
  EffectContext& effect_context() { return effects_; }
  SinkContext& sink_context() { return sinks_; }
  std::uint32_t memory_pool_count() const { return memory_pool_count_; }
  UsageStatistics& usage() { return usage_; }

  // The "audren-use" line; the text without logging it.
  std::string usage_line() const;
  void print_usage() const;

 private:
  friend std::uint32_t initialize_renderer_system(AudioRenderSystem& system, const AudioRendererParameter& parameter,
                                                  std::uint32_t process_handle, std::unique_ptr<std::uint8_t[]> buffer,
                                                  std::uint64_t buffer_size, std::uint64_t guest_address,
                                                  std::uint64_t declared_size, std::int32_t renderer_id,
                                                  std::uint64_t aruid);

  std::mutex mutex_;
  std::uint8_t rendering_device_ = 0;
  std::uint8_t execution_mode_ = 0;
  IWritableEvent* event_ = nullptr;
  WorkBufferPool work_buffer_pool_;
  WorkBufferLayout layout_;
  // Before the sinks: a device sink's upsampler handle returns its slot here.
  std::unique_ptr<UpsamplerManager> upsamplers_;
  std::unique_ptr<CommandProcessingTimeEstimatorVersion1> estimator_;
  std::unique_ptr<PerformanceManager> performance_;
  SplitterContext splitter_;
  MixContext mix_;
  EffectContext effects_;
  SinkContext sinks_;
  std::atomic<std::uint8_t> active_{0};
  std::uint32_t revision_ = 0;
  std::uint64_t update_time_ = 0;
  std::uint64_t generation_time_ = 0;
  std::int32_t renderer_id_ = -1;
  std::uint32_t sample_rate_ = 0;
  std::uint32_t sample_count_ = 0;
  std::uint32_t mix_buffer_count_ = 0;
  std::uint32_t extra_buffer_count_ = 0;
  std::uint64_t upsampler_count_ = 0;
  std::uint32_t voice_count_ = 0;
  std::uint64_t memory_pool_count_ = 0;
  std::uint32_t process_handle_ = 0;
  std::uint64_t aruid_ = 0;
  std::int64_t memory_pool_share_ = 0;
  std::unique_ptr<std::uint8_t[]> work_buffer_;
  std::uint64_t work_buffer_size_ = 0;
  std::atomic<std::uint32_t> rendering_time_limit_{100};
  std::uint8_t voice_drop_enabled_ = 0;
  std::uint32_t dropped_voice_count_ = 0;
  std::atomic<float> voice_drop_parameter_{1.0f};
  std::uint8_t missed_frame_ = 0;
  std::uint64_t elapsed_frames_ = 0;
  std::uint64_t frame_end_time_ = 0;
  AudioRendererManager* manager_;
  std::atomic<std::int32_t> finalized_{0};
  UsageStatistics usage_;
  std::vector<std::uint32_t> voice_dump_keys_;
  BehaviourInfo behaviour_;
  std::vector<ErrorInfo> wave_buffer_errors_;

  template <class T>
  T& carved(int block, std::uint64_t stride, std::uint64_t index);
  std::uint32_t update_locked(std::span<std::uint8_t> output, std::span<std::uint8_t> performance_output,
                              std::span<const std::uint8_t> input);
  void record_usage();
  friend class StateUpdater;
};

// Sets `system` up for `parameter` over the host array `buffer` of
// `buffer_size` bytes (at least work_buffer_size of the record). The guest's
// own buffer (`guest_address`, `declared_size`) is only recorded.
std::uint32_t initialize_renderer_system(AudioRenderSystem& system, const AudioRendererParameter& parameter,
                                         std::uint32_t process_handle, std::unique_ptr<std::uint8_t[]> buffer,
                                         std::uint64_t buffer_size, std::uint64_t guest_address,
                                         std::uint64_t declared_size, std::int32_t renderer_id, std::uint64_t aruid);

// Process-wide totals behind the renderer gauges.
std::int64_t memory_pools_total();
std::int64_t voices_in_use_total();
std::int64_t wavebuffers_queued_total();
std::int64_t frames_rendered_total();

}  // namespace vexa::audren
