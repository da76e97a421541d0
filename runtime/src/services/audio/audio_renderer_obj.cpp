// The renderer object's commands, its gauges and the priority raise around
// updates.

#include "services/audio/audio_renderer_obj.h"

#include <bit>
#include <cstring>
#include <mutex>

#include "config/log.h"
#include "diag/gauges.h"
#include "kernel/cpu_topology.h"
#include "kernel/handle_table.h"
#include "services/audio/audren_service.h"

namespace vexa::services {
namespace {

using audren::kResultManualRefused;
using audren::kResultRefused;

GaugeCounter g_renderers("audren.renderers");

struct RendererGauges {
  RendererGauges() {
    diag::register_gauge("audren.voices_in_use", [] { return audren::voices_in_use_total(); });
    diag::register_gauge("audren.wavebuffers_queued", [] { return audren::wavebuffers_queued_total(); });
    diag::register_gauge("audren.memory_pools", [] { return audren::memory_pools_total(); });
    diag::register_gauge("audren.frames_rendered", [] { return audren::frames_rendered_total(); });
  }
  ~RendererGauges() {
    for (const char* name :
         {"audren.voices_in_use", "audren.wavebuffers_queued", "audren.memory_pools", "audren.frames_rendered"})
      diag::unregister_gauge(name);
  }
} g_gauges;

// Updates run at "highest" on threads below it; the old level comes back on
// every return path.
class PriorityRaise {
 public:
  PriorityRaise() : cpu_(sched::host_cpu()), tid_(sched::current_tid()) {
    if (!cpu_) return;
    const auto level = cpu_->priority(tid_);
    if (level && *level <= sched::kPriorityAboveNormal && cpu_->set_priority(tid_, sched::kPriorityHighest))
      old_ = *level;
  }
  ~PriorityRaise() {
    if (raised()) cpu_->set_priority(tid_, old_);
  }
  bool raised() const { return old_ != kNone; }

 private:
  static constexpr int kNone = -1000;
  std::shared_ptr<sched::HostCpu> cpu_;
  std::uint32_t tid_;
  int old_ = kNone;
};

float read_f32(const ipc::Request& request) { return std::bit_cast<float>(request.u32(0)); }

void push_f32(ipc::Response& response, float value) { response.push_bytes(&value, 4); }

}  // namespace

std::uint32_t choose_update_buffers(const ipc::Request& request, UpdateBuffers& out) {
  out = UpdateBuffers{};
  if (!request.a_buffers.empty() && request.a_buffers[0].address != 0)
    out.input = request.a_buffers[0];
  else if (!request.x_buffers.empty())
    out.input = request.x_buffers[0];
  else
    return kResultRefused;
  if (!request.b_buffers.empty() && request.b_buffers[0].address != 0)
    out.output = request.b_buffers[0];
  else if (!request.c_buffers.empty())
    out.output = request.c_buffers[0];
  if (request.b_buffers.size() >= 2 && request.b_buffers[1].address != 0)
    out.performance = request.b_buffers[1];
  else if (request.c_buffers.size() >= 2)
    out.performance = request.c_buffers[1];
  if (out.performance.address == 0) out.performance.size = 0;
  if (out.input.address == 0 || out.output.address == 0) return kResultRefused;
  return 0;
}

template <class Fn>
std::uint32_t AudioRendererObj::with_system(Fn&& fn) {
  std::shared_lock lock(guard_);
  if (!system_) return kResultRefused;
  return fn(*system_);
}

AudioRendererObj::AudioRendererObj(std::shared_ptr<audren::AudioRendererManager> manager,
                                   std::unique_ptr<audren::AudioRenderSystem> system)
    : ipc::Service("nn::audio::detail::IAudioRenderer"), manager_(std::move(manager)), system_(std::move(system)) {
  g_renderers.value.fetch_add(1);
  using audren::AudioRenderSystem;
  add_command(0, "GetSampleRate", [this](ipc::Request&, ipc::Response& rs) {
    return with_system([&](AudioRenderSystem& s) { return rs.push_u32(s.sample_rate()), 0u; });
  });
  add_command(1, "GetSampleCount", [this](ipc::Request&, ipc::Response& rs) {
    return with_system([&](AudioRenderSystem& s) { return rs.push_u32(s.sample_count()), 0u; });
  });
  add_command(2, "GetMixBufferCount", [this](ipc::Request&, ipc::Response& rs) {
    return with_system([&](AudioRenderSystem& s) { return rs.push_u32(s.mix_buffer_count()), 0u; });
  });
  add_command(3, "GetState", [this](ipc::Request&, ipc::Response& rs) {
    return with_system([&](AudioRenderSystem& s) { return rs.push_u32(s.active() ? 0 : 1), 0u; });
  });
  add_command(4, "RequestUpdate", [this](ipc::Request& rq, ipc::Response&) { return request_update(rq); });
  add_command(5, "Start", [this](ipc::Request&, ipc::Response&) {
    return with_system([](AudioRenderSystem& s) { return s.start(), 0u; });
  });
  add_command(6, "Stop", [this](ipc::Request&, ipc::Response&) {
    return with_system([](AudioRenderSystem& s) { return s.stop(), 0u; });
  });
  add_command(7, "QuerySystemEvent", [this](ipc::Request&, ipc::Response& rs) {
    return with_system([&](AudioRenderSystem& s) {
      if (s.execution_mode() == 1) return kResultRefused;
      auto* event = dynamic_cast<SessionEvent*>(s.event());
      if (!event) return kResultRefused;
      rs.copy_handles.push_back(kernel::make_event(event->state()));
      return 0u;
    });
  });
  add_command(8, "SetRenderingTimeLimit", [this](ipc::Request& rq, ipc::Response&) {
    return with_system([&](AudioRenderSystem& s) { return s.set_rendering_time_limit(rq.u32(0)), 0u; });
  });
  add_command(9, "GetRenderingTimeLimit", [this](ipc::Request&, ipc::Response& rs) {
    return with_system([&](AudioRenderSystem& s) { return rs.push_u32(s.rendering_time_limit()), 0u; });
  });
  add_command(10, "RequestUpdateAuto", [this](ipc::Request& rq, ipc::Response&) { return request_update(rq); });
  add_command(11, "ExecuteAudioRendererRendering", [this](ipc::Request&, ipc::Response&) {
    return with_system([](AudioRenderSystem& s) {
      return s.rendering_device() == 1 && s.execution_mode() == 1 ? kResultManualRefused : kResultRefused;
    });
  });
  add_command(12, "SetVoiceDropParameter", [this](ipc::Request& rq, ipc::Response&) {
    return with_system([&](AudioRenderSystem& s) { return s.set_voice_drop_parameter(read_f32(rq)), 0u; });
  });
  add_command(13, "GetVoiceDropParameter", [this](ipc::Request&, ipc::Response& rs) {
    return with_system([&](AudioRenderSystem& s) { return push_f32(rs, s.voice_drop_parameter()), 0u; });
  });
}

AudioRendererObj::~AudioRendererObj() {
  g_renderers.value.fetch_sub(1);
  system_.reset();
  manager_.reset();
}

std::uint32_t AudioRendererObj::request_update(ipc::Request& request) {
  PriorityRaise raise;
  UpdateBuffers buffers;
  if (const std::uint32_t result = choose_update_buffers(request, buffers)) return result;
  return with_system([&](audren::AudioRenderSystem& s) {
    auto* out = reinterpret_cast<std::uint8_t*>(buffers.output.address);
    auto* perf = reinterpret_cast<std::uint8_t*>(buffers.performance.address);
    const auto* in = reinterpret_cast<const std::uint8_t*>(buffers.input.address);
    return s.update({out, buffers.output.size}, {perf, buffers.performance.size}, {in, buffers.input.size});
  });
}

void AudioRendererObj::on_close() {
  std::lock_guard audio_lock(audio_state().lock);
  std::unique_ptr<audren::AudioRenderSystem> system;
  {
    std::unique_lock lock(guard_);
    system = std::move(system_);
  }
  system.reset();
  if (log::enabled(log::kDebug)) log::message(log::kDebug, "audren", "audio renderer closed");
}

}  // namespace vexa::services
