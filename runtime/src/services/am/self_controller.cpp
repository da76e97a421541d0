// ISelfController: what the game tells the applet manager about itself. With
// no applet shell around the game most requests are recorded or accepted.

#include "config/log.h"
#include "ipc/session.h"
#include "services/am/am_services.h"
#include "services/am/am_state.h"

namespace vexa::services {

namespace {

using ipc::Request;
using ipc::Response;
using ipc::Service;

ipc::Handler event_of(std::shared_ptr<kernel::EventState> AmState::*member) {
  return [member](Request&, Response& response) -> std::uint32_t {
    std::shared_ptr<kernel::EventState> state;
    {
      std::lock_guard lock(am_mutex());
      state = am_state().*member;
    }
    push_event_handle(response, state);
    return 0;
  };
}

ipc::Handler set_flag(bool AmState::*member) {
  return [member](Request& request, Response&) -> std::uint32_t {
    const bool value = flag_byte(request);
    std::lock_guard lock(am_mutex());
    am_state().*member = value;
    return 0;
  };
}

// Takes `count` consecutive layer ids in one step.
ipc::Handler create_layers(int count) {
  return [count](Request&, Response& response) -> std::uint32_t {
    std::uint64_t first;
    {
      std::lock_guard lock(am_mutex());
      first = am_state().next_layer_id;
      am_state().next_layer_id += static_cast<std::uint64_t>(count);
    }
    for (int i = 0; i < count; ++i) response.push_u64(first + static_cast<std::uint64_t>(i));
    return 0;
  };
}

std::uint32_t get_graphics_supervisor(Request&, Response& response) {
  auto supervisor = std::make_shared<ipc::StubService>("GraphicsSupervisor");
  const std::uint32_t handle = ipc::open_session(supervisor);
  if (handle == 0) return 0xBCBD5;
  // A plain session handle, also when the request came through a domain.
  response.move_handles.push_back(handle);
  return 0;
}

void setup_self_controller(Service& s) {
  s.add_command(0, "Exit", [](Request&, Response&) -> std::uint32_t {
    log::message(log::kWarn, "am",
                 "Exit requested by the application: nothing ends the run here (the shell is not linked into the "
                 "services)");
    return 0;
  });
  s.add_command(1, "LockExit", ignored("LockExit", 0));
  s.add_command(2, "UnlockExit", ignored("UnlockExit", 0));
  s.add_command(3, "EnterFatalSection", ignored("EnterFatalSection", 0));
  s.add_command(4, "LeaveFatalSection", ignored("LeaveFatalSection", 0));
  s.add_command(9, "GetLibraryAppletLaunchableEvent", event_of(&AmState::launchable_event));
  s.add_command(10, "SetScreenShotPermission", ignored("SetScreenShotPermission", 0));
  s.add_command(11, "SetOperationModeChangedNotification", set_flag(&AmState::notify_operation_mode));
  s.add_command(12, "SetPerformanceModeChangedNotification", set_flag(&AmState::notify_performance_mode));
  s.add_command(13, "SetFocusHandlingMode", ignored("SetFocusHandlingMode", 0));
  s.add_command(14, "SetRestartMessageEnabled", ignored("SetRestartMessageEnabled", 0));
  s.add_command(16, "SetOutOfFocusSuspendingEnabled", ignored("SetOutOfFocusSuspendingEnabled", 0));
  s.add_command(40, "CreateManagedDisplayLayer", create_layers(1));
  s.add_command(41, "IsSystemBufferSharingEnabled", ignored("IsSystemBufferSharingEnabled", 0));
  s.add_command(44, "CreateManagedDisplaySeparableLayer", create_layers(2));
  s.add_command(62, "SetIdleTimeDetectionExtension", [](Request& request, Response&) -> std::uint32_t {
    const std::uint32_t value = request.u32(0);
    std::lock_guard lock(am_mutex());
    am_state().idle_time_detection = value;
    return 0;
  });
  s.add_command(63, "GetIdleTimeDetectionExtension", [](Request&, Response& response) -> std::uint32_t {
    std::uint32_t value;
    {
      std::lock_guard lock(am_mutex());
      value = am_state().idle_time_detection;
    }
    response.push_u32(value);
    return 0;
  });
  s.add_command(68, "SetAutoSleepDisabled", set_flag(&AmState::auto_sleep_disabled));
  s.add_command(69, "IsAutoSleepDisabled", [](Request&, Response& response) -> std::uint32_t {
    std::uint8_t value;
    {
      std::lock_guard lock(am_mutex());
      value = am_state().auto_sleep_disabled ? 1 : 0;
    }
    response.push_bytes(&value, 1);
    return 0;
  });
  s.add_command(90, "GetAccumulatedSuspendedTickValue", ignored("GetAccumulatedSuspendedTickValue", 8));
  s.add_command(91, "GetAccumulatedSuspendedTickChangedEvent", event_of(&AmState::suspended_tick_event));
  s.add_command(100, "SetAlbumImageTakenNotificationEnabled", ignored("SetAlbumImageTakenNotificationEnabled", 0));
  s.add_command(110, "SetApplicationAlbumUserData", ignored("SetApplicationAlbumUserData", 0));
  s.add_command(120, "SaveCurrentScreenshot", ignored("SaveCurrentScreenshot", 0));
  s.add_command(2000, "GetGraphicsSupervisor", get_graphics_supervisor);
  const ipc::Handler sharing = [](Request&, Response&) -> std::uint32_t { return 0; };
  for (std::uint32_t id : {2100u, 2200u, 2300u, 2400u, 2401u, 2402u})
    s.add_command(id, "SetLayerOrAudioSharingEnabled (S2)", sharing);
}

}  // namespace

std::shared_ptr<Service> make_self_controller() {
  return ipc::make_service("ISelfController", setup_self_controller);
}

}  // namespace vexa::services
