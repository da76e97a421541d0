// The render system: initialisation over the host copy of the work buffer,
// Start, Stop and finalisation.

#include "services/audren/Server/audio_render_system.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "config/log.h"
#include "services/audren/Dsp/audio_processor.h"
#include "services/audren/Server/behaviour_info.h"
#include "services/audren/Server/command_processing_time_estimator.h"
#include "services/audren/Server/performance_manager.h"
#include "services/audren/Server/Upsampler/upsampler_manager.h"

namespace vexa::audren {
namespace {

using Wide = unsigned __int128;

std::atomic<std::int64_t> g_memory_pools{0};
std::atomic<std::int64_t> g_voices_in_use{0};
std::atomic<std::int64_t> g_wavebuffers_queued{0};
std::atomic<std::int64_t> g_frames_rendered{0};

Wide align(Wide x, Wide n) { return (x + n - 1) / n * n; }

class Planner {
 public:
  Planner(WorkBufferLayout& layout, std::uint64_t capacity) : layout_(layout), capacity_(capacity) {}
  // `alignment` 0 places the block right at the cursor.
  bool place(int block, Wide size, Wide alignment) {
    const Wide offset = alignment ? align(cursor_, alignment) : cursor_;
    if (offset + size > capacity_) return false;
    layout_.blocks[block] = {static_cast<std::uint64_t>(offset), static_cast<std::uint64_t>(size), true};
    cursor_ = offset + size;
    layout_.end = static_cast<std::uint64_t>(cursor_);
    return true;
  }

 private:
  WorkBufferLayout& layout_;
  Wide capacity_;
  Wide cursor_ = 0;
};

}  // namespace

std::int64_t memory_pools_total() { return g_memory_pools.load(); }
std::int64_t voices_in_use_total() { return g_voices_in_use.load(); }
std::int64_t wavebuffers_queued_total() { return g_wavebuffers_queued.load(); }
std::int64_t frames_rendered_total() { return g_frames_rendered.load(); }

std::uint32_t plan_work_buffer(const AudioRendererParameter& p, std::uint64_t capacity, WorkBufferLayout& layout) {
  using L = WorkBufferLayout;
  layout = WorkBufferLayout{};
  Planner plan(layout, capacity);
  const Wide s = p.sample_count, m = p.mix_buffer_count, v = p.voice_count, k = p.sink_count, e = p.effect_count,
             perf = p.performance_frame_count, si = p.splitter_info_count, sd = p.splitter_destination_count;
  const Wide g = static_cast<std::uint32_t>(p.sub_mix_count + 1);
  const Wide mp = 4 * v + e;
  const std::int32_t r = revision_number(p.revision);
  constexpr std::uint32_t kFail = kResultWorkBuffer;

  if (m == 0 || s == 0) return kFail;
  if (!plan.place(L::kMixBuffers, 4 * ((m + 6) * s), 0)) return kFail;
  const Wide upsampler = 4 * 240 * (m + 6) * (Wide{p.sub_mix_count} + k);
  if (upsampler == 0 || !plan.place(L::kUpsampler, upsampler, 16)) return kFail;
  if (!plan.place(L::kDepop, 4 * align(m, 64), 64)) return kFail;
  const bool filter_states = r >= 12 && si != 0 && sd != 0;
  if (filter_states && !plan.place(L::kSplitterFilterStates, 128 * sd, 0)) return kFail;
  if (v == 0) return kFail;
  if (!plan.place(L::kVoiceInfos, 536 * v, 16) || !plan.place(L::kVoiceOrder, 4 * v, 16) ||
      !plan.place(L::kVoiceChannelResources, 208 * v, 16) || !plan.place(L::kVoiceStatesCopy, 216 * v, 16))
    return kFail;
  if (g == 0) return kFail;
  if (!plan.place(L::kMixInfos, 2368 * g, 16)) return kFail;
  if (e * g != 0) plan.place(L::kEffectOrder, 4 * e * g, 0);  // left out when it does not fit
  if (!plan.place(L::kMixOrder, 4 * g, 16)) return kFail;
  if (r >= 2) {
    const Wide matrix = align(g * g, 64);
    if (!plan.place(L::kTopologicalOrder, 4 * g * g + 12 * g + align(2 * g * g, 128), 0) || matrix == 0 ||
        !plan.place(L::kConnectionMatrix, matrix, 0))
      return kFail;
  }
  if (mp == 0 || !plan.place(L::kMemoryPools, 32 * mp, 16)) return kFail;
  if (r >= 2 && si != 0 && sd != 0) {
    if (!plan.place(L::kSplitterInfos, 32 * si, 16) ||
        !plan.place(L::kSplitterDestinations, (r >= 12 ? 296 : 224) * sd, 16))
      return kFail;
  }
  if (!plan.place(L::kVoiceStates, 216 * v, 16)) return kFail;
  if (perf != 0 && !plan.place(L::kPerformance, (perf + 1) * performance_frame_size(p) + 12, 64)) return kFail;
  return 0;
}

AudioRenderSystem::AudioRenderSystem(AudioRendererManager& manager, IWritableEvent* event, std::int32_t renderer_id)
    : event_(event), renderer_id_(renderer_id), manager_(&manager) {}

AudioRenderSystem::~AudioRenderSystem() {
  finalize();
  g_memory_pools.fetch_sub(memory_pool_share_);
}

std::uint32_t initialize_renderer_system(AudioRenderSystem& sys, const AudioRendererParameter& p,
                                         std::uint32_t process_handle, std::unique_ptr<std::uint8_t[]> buffer,
                                         std::uint64_t buffer_size, std::uint64_t guest_address,
                                         std::uint64_t declared_size, std::int32_t renderer_id, std::uint64_t aruid) {
  if (!revision_supported(p.revision)) return kResultRevision;
  const std::uint64_t required = work_buffer_size(p);
  if (required > declared_size || required > buffer_size || required > kMaxWorkBufferSize || !buffer)
    return kResultWorkBuffer;
  const std::int32_t r = revision_number(p.revision);
  log::message(log::kInfo, "AudioRenderer", "Initializing with REV%d", r);

  sys.revision_ = p.revision;
  sys.sample_rate_ = p.sample_rate;
  sys.sample_count_ = p.sample_count;
  sys.mix_buffer_count_ = p.mix_buffer_count;
  sys.extra_buffer_count_ = 6;
  sys.upsampler_count_ = std::uint64_t{p.sub_mix_count} + p.sink_count;
  sys.aruid_ = aruid;
  sys.memory_pool_count_ = 4ull * p.voice_count + p.effect_count;
  sys.rendering_device_ = p.rendering_device;
  sys.execution_mode_ = p.execution_mode;
  sys.renderer_id_ = renderer_id;
  sys.voice_count_ = p.voice_count;
  const auto pools = static_cast<std::int64_t>(sys.memory_pool_count_);
  g_memory_pools.fetch_add(pools - sys.memory_pool_share_);
  sys.memory_pool_share_ = pools;

  sys.work_buffer_ = std::move(buffer);
  sys.work_buffer_size_ = buffer_size;
  std::memset(sys.work_buffer_.get(), 0, buffer_size);
  if (sys.work_buffer_pool_.location == 1) {
    sys.work_buffer_pool_.address = guest_address;
    sys.work_buffer_pool_.size = declared_size;
    if (guest_address != 0) sys.work_buffer_pool_.dsp_address = guest_address;
  }

  if (const std::uint32_t result = plan_work_buffer(p, buffer_size, sys.layout_)) return result;
  using L = WorkBufferLayout;
  std::uint8_t* base = sys.work_buffer_.get();
  auto block = [&](int b) { return std::span<std::uint8_t>(base + sys.layout_.blocks[b].offset, sys.layout_.blocks[b].size); };
  auto fill = [&](int b, std::uint8_t value) {
    auto span = block(b);
    std::fill(span.begin(), span.end(), value);
  };
  fill(L::kVoiceOrder, 0xFF);
  {
    // A channel resource's id follows its two volume arrays.
    auto resources = block(L::kVoiceChannelResources);
    for (std::uint32_t i = 0; i < p.voice_count; ++i) std::memcpy(resources.data() + i * 208ull + 192, &i, 4);
  }
  if (sys.layout_.blocks[L::kEffectOrder].present) fill(L::kEffectOrder, 0xFF);
  {
    const std::uint32_t mixes = p.sub_mix_count + 1;
    auto optional = [&](int b) { return sys.layout_.blocks[b].present ? block(b) : std::span<std::uint8_t>(); };
    sys.mix_.Setup(block(L::kMixInfos), mixes, optional(L::kEffectOrder), p.effect_count, r >= 3, block(L::kMixOrder),
                   optional(L::kTopologicalOrder), optional(L::kConnectionMatrix));
  }

  SplitterContext& split = sys.splitter_;
  split = SplitterContext{};
  if (sys.layout_.blocks[L::kSplitterInfos].present) {
    auto infos = block(L::kSplitterInfos);
    auto destinations = block(L::kSplitterDestinations);
    split.infos = infos;
    if (r >= 12) {
      split.destination_version = 2;
      split.destinations_v2 = destinations;
      if (sys.layout_.blocks[L::kSplitterFilterStates].present) split.filter_states = block(L::kSplitterFilterStates);
    } else {
      split.destination_version = 1;
      split.destinations_v1 = destinations;
    }
    split.unlimited_destinations = r >= 5;
    split.reset_previous_volumes = r >= 13;
    split.float_filters = r >= 15;
    split.Construct();
  }
  sys.effects_.Setup(p.effect_count, r);
  sys.sinks_.Setup(p.sink_count);
  {
    // The sinks gave their upsamplers back above; slots of 6 x 240 floats
    // out of the renderer's upsampler block.
    const auto& up = sys.layout_.blocks[L::kUpsampler];
    const std::uint64_t slots = std::min<std::uint64_t>(sys.upsampler_count_, up.size / 4 / kUpsamplerSlotFloats);
    sys.upsamplers_ = std::make_unique<UpsamplerManager>(reinterpret_cast<float*>(base + up.offset),
                                                         static_cast<std::uint32_t>(slots));
  }
  sys.estimator_ = make_command_processing_time_estimator(r, p.sample_count, p.mix_buffer_count);
  sys.performance_.reset();
  if (sys.layout_.blocks[L::kPerformance].present) {
    const auto& perf = sys.layout_.blocks[L::kPerformance];
    const std::uint32_t entries = p.sub_mix_count + 1 + p.voice_count + p.sink_count + p.effect_count;
    sys.performance_ = make_performance_manager(r, entries, base + perf.offset, perf.size);
  }
  sys.process_handle_ = process_handle;
  sys.behaviour_ = BehaviourInfo{};
  sys.behaviour_.revision = p.revision;
  for (std::uint32_t i = 0; i < p.voice_count; ++i) {
    new (&sys.voice_info(i)) VoiceInfo();
    new (&sys.voice_state_copy(i)) VoiceUpdateState();
    new (&sys.carved<VoiceUpdateState>(L::kVoiceStates, 216, i)) VoiceUpdateState();
  }
  for (std::uint32_t i = 0; i < p.voice_count; ++i) {
    auto* resource = new (&sys.channel_resource(i)) VoiceChannelResource();
    resource->id = static_cast<std::int32_t>(i);
  }
  for (MemoryPoolInfo& pool : sys.memory_pools()) new (&pool) MemoryPoolInfo();

  sys.update_time_ = 0;
  sys.generation_time_ = 0;
  sys.rendering_time_limit_.store(100);
  sys.voice_drop_enabled_ = p.execution_mode == 0 && (p.voice_drop_enabled & 1) ? 1 : 0;
  sys.elapsed_frames_ = 0;
  sys.voice_drop_parameter_.store(1.0f);
  return 0;
}

template <class T>
T& AudioRenderSystem::carved(int block, std::uint64_t stride, std::uint64_t index) {
  return *reinterpret_cast<T*>(work_buffer_.get() + layout_.blocks[block].offset + stride * index);
}

std::span<MemoryPoolInfo> AudioRenderSystem::memory_pools() {
  const auto& b = layout_.blocks[WorkBufferLayout::kMemoryPools];
  if (!b.present || !work_buffer_) return {};
  return {reinterpret_cast<MemoryPoolInfo*>(work_buffer_.get() + b.offset), memory_pool_count_};
}

VoiceInfo& AudioRenderSystem::voice_info(std::uint32_t i) {
  return carved<VoiceInfo>(WorkBufferLayout::kVoiceInfos, 536, i);
}

VoiceChannelResource& AudioRenderSystem::channel_resource(std::uint32_t i) {
  return carved<VoiceChannelResource>(WorkBufferLayout::kVoiceChannelResources, 208, i);
}

VoiceUpdateState& AudioRenderSystem::voice_state_copy(std::uint32_t i) {
  return carved<VoiceUpdateState>(WorkBufferLayout::kVoiceStatesCopy, 216, i);
}

void AudioRenderSystem::send_command_to_dsp() {
  std::lock_guard lock(mutex_);
  if (!active()) return;
  AudioProcessor& processor = manager_->processor();
  if (processor.IsListPending(renderer_id_)) {
    missed_frame_ = 1;
    return;
  }
  // The frame's list over the mix buffers; the commands come from the
  // graph's generator.
  const auto& mix = layout_.blocks[WorkBufferLayout::kMixBuffers];
  const std::uint32_t buffers = mix_buffer_count_ + extra_buffer_count_;
  auto list = std::make_unique<CommandList>(sample_count_, sample_rate_,
                                            reinterpret_cast<float*>(work_buffer_.get() + mix.offset), mix.size / 4,
                                            buffers);
  ++elapsed_frames_;
  g_frames_rendered.fetch_add(1);
  processor.SendCommandList(renderer_id_, std::move(list), static_cast<std::uint32_t>(frame_budget()), aruid_);
  if (event_) event_->Signal();
}

std::int32_t AudioRenderSystem::frame_budget() const {
  const std::int32_t r = revision_number(revision_);
  const float base = r < 4 ? 2016000.0f : (r == 4 ? 2160000.0f : 2304000.0f);
  const float budget = static_cast<float>(rendering_time_limit_.load()) / 100.0f * base;
  // The limit is the game's unchecked u32: keep the product in range.
  if (!(budget < 2147483647.0f)) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(budget);
}

void AudioRenderSystem::set_voice_drop_parameter(float value) {
  if (std::isnan(value)) value = 0.0f;
  voice_drop_parameter_.store(value > 4.0f ? 4.0f : (value < 0.0f ? 0.0f : value));
}

void AudioRenderSystem::start() {
  log::message(log::kInfo, "AudioRenderer", "Starting renderer id %d", renderer_id_);
  std::lock_guard lock(mutex_);
  elapsed_frames_ = 0;
  active_.store(1);
}

void AudioRenderSystem::stop() {
  log::message(log::kInfo, "AudioRenderer", "Stopping renderer id %d", renderer_id_);
  {
    std::lock_guard lock(mutex_);
    active_.store(0);
  }
  log::message(log::kInfo, "AudioRenderer", "Stopped renderer id %d", renderer_id_);
}

void AudioRenderSystem::finalize() {
  if (finalized_.exchange(1) != 0) return;
  if (usage_.updates != 0) print_usage();
  if (active()) stop();
  if (!work_buffer_pool_.used) {
    work_buffer_pool_.address = 0;
    work_buffer_pool_.dsp_address = 0;
    work_buffer_pool_.size = 0;
  }
  manager_->remove_system(this);
}

std::string AudioRenderSystem::usage_line() const {
  static const char* const kRates[9] = {"8k", "11.025k", "16k", "22.05k", "24k", "32k", "44.1k", "48k", "other"};
  char rates[160] = {};
  std::size_t used = 0;
  for (int i = 0; i < 9 && used < 140; ++i) {
    if (usage_.by_rate[i] == 0) continue;
    const int n = std::snprintf(rates + used, sizeof rates - used, " %s=%llu", kRates[i],
                                static_cast<unsigned long long>(usage_.by_rate[i]));
    if (n < 0) break;
    used = std::min(sizeof rates - 1, used + static_cast<std::size_t>(n));
  }
  char line[1024];
  std::snprintf(line, sizeof line,
                "updates %llu: max playing voices %u (of %u), voice-updates by format pcm8=%llu pcm16=%llu "
                "pcm24/32=%llu float=%llu adpcm=%llu, by rate:%s, channel counts mask 0x%x, max enabled effects %u, "
                "effect type mask 0x%x (1 BufferMix 2 Aux 3 Delay 4 Reverb 5 Reverb3d 6 Biquad 7 Limiter 8 Capture 9 "
                "Compressor), dropped voices %llu",
                static_cast<unsigned long long>(usage_.updates), usage_.max_active_voices, voice_count_,
                static_cast<unsigned long long>(usage_.by_format[1]), static_cast<unsigned long long>(usage_.by_format[2]),
                static_cast<unsigned long long>(usage_.by_format[3] + usage_.by_format[4]),
                static_cast<unsigned long long>(usage_.by_format[5]), static_cast<unsigned long long>(usage_.by_format[6]),
                rates, usage_.channel_mask, usage_.max_enabled_effects, usage_.effect_type_mask >> 1,
                static_cast<unsigned long long>(usage_.dropped_voices));
  return line;
}

void AudioRenderSystem::print_usage() const {
  log::message(log::kInfo, "audren-use", "%s", usage_line().c_str());
}

}  // namespace vexa::audren
