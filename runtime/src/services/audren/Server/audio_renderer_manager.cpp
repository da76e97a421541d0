// The renderer parameter record, the work-buffer size and the renderer
// manager.

#include "services/audren/Server/audio_renderer_manager.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "config/log.h"
#include "audio/audio_clock.h"
#include "services/audren/Dsp/audio_processor.h"
#include "services/audren/Server/audio_render_system.h"
#include "services/audren/Server/behaviour_info.h"

namespace vexa::audren {
namespace {

// Wide enough that no u32 count of the record can overflow the sums below.
using Wide = unsigned __int128;

Wide align(Wide x, Wide n) { return (x + n - 1) / n * n; }

std::uint64_t saturate(Wide x) {
  return x > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                       : static_cast<std::uint64_t>(x);
}

Wide frame_size(const AudioRendererParameter& p, std::int32_t r) {
  const Wide t = Wide{p.sink_count} + p.voice_count + (std::uint32_t)(p.sub_mix_count + 1) + p.effect_count;
  return r < 5 ? 16 * t + 1624 : 24 * t + 2448;
}

}  // namespace

AudioRendererParameter read_parameter(const std::uint8_t* data, std::uint64_t size) {
  AudioRendererParameter p;
  if (data && size >= sizeof p) std::memcpy(&p, data, sizeof p);
  return p;
}

std::uint64_t performance_frame_size(const AudioRendererParameter& p) {
  return saturate(frame_size(p, revision_number(p.revision)));
}

std::uint64_t work_buffer_size(const AudioRendererParameter& p) {
  const Wide s = p.sample_count, m = p.mix_buffer_count, v = p.voice_count, k = p.sink_count, e = p.effect_count,
             perf = p.performance_frame_count, si = p.splitter_info_count, sd = p.splitter_destination_count;
  // G wraps like the record's own arithmetic: a sub-mix count of 0xFFFFFFFF
  // leaves no mix, which opening refuses.
  const Wide g = static_cast<std::uint32_t>(p.sub_mix_count + 1);
  const Wide mp = e + 4 * v;
  const std::int32_t r = revision_number(p.revision);

  Wide x = align(4 * s * (m + 6), 16);
  x = align(x + 960 * (Wide{p.sub_mix_count} + k) * (m + 6), 64);
  x = align(x + align(4 * m, 256) + 536 * v, 16);
  x = align(x + 212 * v, 16);
  x = align(x + 216 * v + 2368 * g, 16);
  x = align(x + 4 * g * e, 16) + 4 * g;
  Wide h;
  if (r >= 2) {
    const Wide n = align(align(2 * g * g, 128) + 4 * g * g + 12 * g + align(g * g, 64), 16);
    h = align(x + n + 32 * mp, 16) + 32 * si;
    if (r >= 12) {
      h = align(h + 296 * sd, 16) + 4 * sd;
    } else {
      h = h + 224 * sd;
      if (r >= 5) h = align(h, 16) + 4 * sd;
    }
    if (r >= 12 && si != 0 && sd != 0) h = align(h, 16) + 128 * sd;
  } else {
    h = align(x, 16) + 32 * mp;
  }
  Wide i = align(h, 16) + 216 * v;
  if (perf != 0) i += align((perf + 1) * frame_size(p, r) + 12, 256);
  return saturate(align(i, 4096));
}

AudioRendererManager::AudioRendererManager() : processor_(std::make_unique<AudioProcessor>()) {}

AudioRendererManager::~AudioRendererManager() { stop(); }

void AudioRendererManager::set_events(std::array<std::shared_ptr<IWritableEvent>, kEventCount> events,
                                      std::shared_ptr<IHardwareDeviceDriver> driver) {
  std::lock_guard lock(registry_mutex_);
  events_ = std::move(events);
  driver_ = std::move(driver);
}

std::int32_t AudioRendererManager::acquire_renderer_id() {
  std::int32_t id;
  {
    std::lock_guard lock(registry_mutex_);
    if (ids_in_use_ >= kMaxRenderers) return -1;
    id = free_ids_[ids_in_use_];
    free_ids_[ids_in_use_] = -1;
    ++ids_in_use_;
  }
  log::message(log::kInfo, "AudioRenderer", "Registered new renderer (%d)", id);
  return id;
}

void AudioRendererManager::add_system(AudioRenderSystem* system) {
  const std::int32_t id = system->renderer_id();
  if (id < 0 || id >= kMaxRenderers) return;
  {
    std::lock_guard lock(registry_mutex_);
    systems_[id] = system;
  }
  std::lock_guard lock(thread_mutex_);
  if (!running_.load()) start_render_thread();
}

void AudioRendererManager::remove_system(AudioRenderSystem* system) {
  const std::int32_t id = system->renderer_id();
  if (id < 0 || id >= kMaxRenderers) return;
  {
    std::lock_guard lock(registry_mutex_);
    if (systems_[id] == system) systems_[id] = nullptr;
    processor_->DropCommandList(id);
    if (ids_in_use_ <= 0) return;
    --ids_in_use_;
    free_ids_[ids_in_use_] = id;
  }
  log::message(log::kInfo, "AudioRenderer", "Unregistered renderer (%d)", id);
  bool empty;
  {
    std::lock_guard lock(registry_mutex_);
    empty = systems_[0] == nullptr && systems_[1] == nullptr;
  }
  std::lock_guard lock(thread_mutex_);
  if (running_.load() && empty) stop_render_thread();
}

void AudioRendererManager::start_render_thread() {
  running_.exchange(true);
  processor_->Start(driver_.get());
  if (render_thread_.joinable()) std::terminate();
  render_thread_ = std::thread([this] { audio_renderer_thread(); });
}

void AudioRendererManager::stop_render_thread() {
  running_.exchange(false);
  if (render_thread_.joinable()) render_thread_.join();
  processor_->Stop();
  log::message(log::kInfo, "AudioRenderer", "Stopped audio renderer");
}

void AudioRendererManager::audio_renderer_thread() {
  enter_audio_thread();
  log::message(log::kInfo, "AudioRenderer", "Starting audio renderer");
  processor_->Wait();
  int slow = 0;
  while (running_.load()) {
    const std::int64_t t0 = audio::steady_ns();
    {
      std::lock_guard lock(registry_mutex_);
      for (AudioRenderSystem* system : systems_)
        if (system) system->send_command_to_dsp();
    }
    const std::int64_t t1 = audio::steady_ns();
    processor_->SendRender();
    processor_->Wait();
    const std::int64_t t2 = audio::steady_ns();
    const double g = static_cast<double>(t1 - t0) / 1e6, w = static_cast<double>(t2 - t1) / 1e6;
    if ((g > 15.0 || w > 60.0) && slow < 40) {
      log::message(log::kWarn, "AudioRenderer",
                   "slow frame: generating the commands took %.1f ms, rendering and waiting %.1f ms", g, w);
      ++slow;
    }
  }
}

void AudioRendererManager::stop() {
  if (stopped_.exchange(1) != 0) return;
  std::array<AudioRenderSystem*, kMaxRenderers> systems;
  {
    std::lock_guard lock(registry_mutex_);
    systems = systems_;
  }
  for (AudioRenderSystem* system : systems)
    if (system) system->finalize();
  std::lock_guard lock(thread_mutex_);
  if (running_.load()) stop_render_thread();
}

std::int32_t AudioRendererManager::ids_in_use() const {
  std::lock_guard lock(registry_mutex_);
  return ids_in_use_;
}

IWritableEvent* AudioRendererManager::event(std::int32_t id) const {
  std::lock_guard lock(registry_mutex_);
  return id >= 0 && id < kEventCount ? events_[id].get() : nullptr;
}

void AudioRendererManager::for_each_system(const std::function<void(AudioRenderSystem&)>& fn) {
  std::lock_guard lock(registry_mutex_);
  for (AudioRenderSystem* system : systems_)
    if (system) fn(*system);
}

void audren_fatal(const char* message, const char* path, int line) {
  std::fprintf(stderr, "audren fatal: %s (%s:%d)\n", message ? message : "", path ? path : "", line);
  std::fflush(stderr);
  std::abort();
}

}  // namespace vexa::audren
