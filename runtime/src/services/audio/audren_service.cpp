// "aud:u" and "audren:u": the work-buffer size of a renderer and the opening
// of renderers over the process-wide manager.

#include "services/audio/audren_service.h"

#include <new>

#include "audio/host_audio_device.h"
#include "config/log.h"
#include "config/settings.h"
#include "diag/immortal.h"
#include "ipc/service.h"
#include "kernel/shared_memory.h"
#include "services/audio/audio_device.h"
#include "services/audio/audio_renderer_obj.h"
#include "services/audio/audio_stream.h"
#include "services/audren/Server/audio_render_system.h"
#include "services/audren/Server/behaviour_info.h"
#include "services/service_list.h"

namespace vexa::services {
namespace {

using audren::AudioRendererManager;
using audren::AudioRendererParameter;
using audren::AudioRenderSystem;

// The state's references to the manager, its events and the driver, taken
// out under the audio lock so they are let go of outside it.
struct StateReferences {
  std::shared_ptr<audren::HostAudioDeviceDriver> driver;
  std::array<std::shared_ptr<SessionEvent>, 4> events;
  std::shared_ptr<AudioRendererManager> manager;  // released first
};

StateReferences take_references(AudioServiceState& state) {
  StateReferences out;
  out.manager = std::move(state.manager);
  out.events = std::move(state.events);
  out.driver = std::move(state.driver);
  return out;
}

// Lets go of the state's references at exit.
struct AudioStateShutdown {
  ~AudioStateShutdown() {
    auto& state = audio_state();
    std::unique_lock lock(state.lock);
    StateReferences references = take_references(state);
    lock.unlock();
  }
} g_shutdown;

std::uint32_t open_audio_renderer(const std::shared_ptr<AudioRendererManager>& manager,
                                  const AudioRendererParameter& parameter, std::uint64_t address, std::uint64_t size,
                                  std::uint64_t aruid, std::unique_ptr<AudioRenderSystem>& out) {
  const std::int32_t id = manager->acquire_renderer_id();
  if (id < 0) return audren::kResultRefused;
  auto system = std::make_unique<AudioRenderSystem>(*manager, manager->event(id), id);
  // The host copy is as large as the layout needs (never above the declared
  // size, which is the guest's word), and never beyond the host's limit.
  const std::uint64_t required = audren::work_buffer_size(parameter);
  std::unique_ptr<std::uint8_t[]> buffer;
  std::uint64_t buffer_size = 0;
  if (audren::revision_supported(parameter.revision) && required <= size &&
      required <= audren::kMaxWorkBufferSize) {
    buffer.reset(new (std::nothrow) std::uint8_t[required]);
    if (buffer) buffer_size = required;
  }
  const std::uint32_t result = audren::initialize_renderer_system(*system, parameter, 0, std::move(buffer), buffer_size,
                                                                  address, size, id, aruid);
  if (result != 0) return result;  // the system gives its id back as it goes
  manager->add_system(system.get());
  out = std::move(system);
  return 0;
}

std::uint32_t open_command(ipc::Request& request, ipc::Response& response, bool manual) {
  if (!request.data || request.size < 72) return audren::kResultRefused;
  const AudioRendererParameter parameter = audren::read_parameter(request.data, request.size);
  std::uint64_t address = 0, size = 0, aruid = 0;
  if (manual) {
    address = request.u64(56);
    size = request.u64(64);
    aruid = request.size >= 80 ? request.u64(72) : 0;
  } else {
    size = request.u64(56);
    aruid = request.u64(64);
    if (!request.copy_handles.empty())
      if (auto memory = kernel::get_object_as<kernel::KTransferMemory>(request.copy_handles[0]))
        address = memory->address;
  }

  auto& state = audio_state();
  std::shared_ptr<AudioRendererManager> manager;
  std::unique_ptr<AudioRenderSystem> system;
  std::uint32_t result;
  {
    std::lock_guard lock(state.lock);
    if (!state.manager) {
      state.driver = std::make_shared<audren::HostAudioDeviceDriver>();
      for (auto& event : state.events) event = std::make_shared<SessionEvent>();
      state.manager = std::make_shared<AudioRendererManager>();
      state.manager->set_events({state.events[0], state.events[1], state.events[2], state.events[3]}, state.driver);
      log::message(log::kInfo, "audren", "audio renderer manager up (host sink, %u channels)",
                   config::get_int("audio", "channels", 2) == 6 ? 6u : 2u);
    }
    manager = state.manager;
    // Both renderer ids taken: a third renderer is refused before it could
    // disturb the two.
    if (manager->ids_in_use() >= AudioRendererManager::kMaxRenderers)
      result = audren::kResultRefused;
    else
      result = open_audio_renderer(manager, parameter, address, size, aruid, system);
  }
  if (result != 0) {
    log::message(log::kWarn, "audren", "OpenAudioRenderer failed: 0x%x (revision 0x%x, voices %u, mixes %u)", result,
                 parameter.revision, parameter.voice_count, parameter.mix_buffer_count);
    return result;
  }
  log::message(log::kInfo, "audren",
               "OpenAudioRenderer: rate %u, samples %u, mixbuffers %u, voices %u, sinks %u, effects %u, revision REV%d",
               parameter.sample_rate, parameter.sample_count, parameter.mix_buffer_count, parameter.voice_count,
               parameter.sink_count, parameter.effect_count, audren::revision_number(parameter.revision));
  response.objects.push_back(std::make_shared<AudioRendererObj>(std::move(manager), std::move(system)));
  return 0;
}

std::uint32_t get_work_buffer_size(ipc::Request& request, ipc::Response& response) {
  const AudioRendererParameter parameter = audren::read_parameter(request.data, request.size);
  if (!audren::revision_supported(parameter.revision)) {
    log::message(log::kWarn, "audren", "library revision REV%d is not supported",
                 audren::revision_number(parameter.revision));
    return audren::kResultRevision;
  }
  const std::uint64_t size = audren::work_buffer_size(parameter);
  if (log::enabled(log::kDebug))
    log::message(log::kDebug, "audren", "GetWorkBufferSize = 0x%llx", static_cast<unsigned long long>(size));
  response.push_u64(size);
  return 0;
}

}  // namespace

AudioServiceState& audio_state() {
  static diag::Immortal<AudioServiceState> state;
  return state.value;
}

std::shared_ptr<ipc::Service> make_audren() {
  return ipc::make_service("audren:u", [](ipc::Service& s) {
    s.add_command(0, "OpenAudioRenderer",
                  [](ipc::Request& rq, ipc::Response& rs) { return open_command(rq, rs, false); });
    s.add_command(1, "GetWorkBufferSize", get_work_buffer_size);
    s.add_command(2, "GetAudioDeviceService", [](ipc::Request&, ipc::Response& rs) {
      rs.objects.push_back(make_audio_device(0x31564552));  // "REV1"
      return 0u;
    });
    s.add_command(3, "OpenAudioRendererForManualExecution",
                  [](ipc::Request& rq, ipc::Response& rs) { return open_command(rq, rs, true); });
    s.add_command(4, "GetAudioDeviceServiceWithRevisionInfo", [](ipc::Request& rq, ipc::Response& rs) {
      rs.objects.push_back(make_audio_device(rq.size >= 12 ? rq.u32(8) : 0));
      return 0u;
    });
  });
}

std::shared_ptr<ipc::Service> make_aud_user() {
  return ipc::make_service("aud:u", [](ipc::Service& s) {
    s.add_command(0, "CreateAudioInManager", [](ipc::Request&, ipc::Response& rs) {
      rs.objects.push_back(make_audin());
      return 0u;
    });
    s.add_command(1, "CreateAudioOutManager", [](ipc::Request&, ipc::Response& rs) {
      rs.objects.push_back(make_audout());
      return 0u;
    });
    s.add_command(2, "CreateAudioRendererManager", [](ipc::Request&, ipc::Response& rs) {
      rs.objects.push_back(make_audren());
      return 0u;
    });
  });
}

void register_audio() {
  ipc::register_service("audren:u", [] { return make_audren(); });
  ipc::register_service("aud:u", [] { return make_aud_user(); });
  register_audio_out();
}

void reset_audio() {
  auto& state = audio_state();
  // Open renderers keep their own references to the manager, its events and
  // the driver; only the state's are dropped here.
  std::unique_lock lock(state.lock);
  StateReferences references = take_references(state);
  for (auto& event : state.device_events) event.reset();
  state.output_volumes = {1.0f, 1.0f, 1.0f, 1.0f};
  lock.unlock();
  reset_audio_out();
}

}  // namespace vexa::services
