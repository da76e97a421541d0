// The named applet services, the application proxy, the common state getter
// and the lock accessor.

#include <cerrno>
#include <cstdlib>

#include "config/settings.h"
#include "services/am/am_services.h"
#include "services/am/am_state.h"
#include "services/am/applet_functions.h"

namespace vexa::services {

namespace {

using ipc::Request;
using ipc::Response;
using ipc::Service;

// A handler answering one new object made by `make`.
template <class Make>
ipc::Handler object_handler(Make make) {
  return [make](Request&, Response& response) -> std::uint32_t {
    response.objects.push_back(make());
    return 0;
  };
}

std::shared_ptr<Service> empty_service(const char* name) {
  return ipc::make_service(name, [](Service&) {});
}

// Hands out a handle on one of the am state's events, fetched under the
// mutex since the reset replaces them.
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

std::uint32_t receive_message(Request&, Response& response) {
  std::lock_guard lock(am_mutex());
  AmState& s = am_state();
  if (s.messages.empty()) {
    kernel::clear_event(*s.message_event);
    return kResultNoMessage;
  }
  const std::uint32_t id = s.messages.front();
  s.messages.pop_front();
  response.push_u32(id);
  if (s.messages.empty()) kernel::clear_event(*s.message_event);
  return 0;
}

std::uint32_t default_display_resolution(Request&, Response& response) {
  const std::uint8_t mode = operation_mode();
  // Read on every call: the settings window may store a new value mid-run.
  const auto configured = parse_resolution(config::get_string("am", "resolution", ""));
  Resolution r = mode != 0 ? Resolution{1920, 1080} : Resolution{1280, 720};
  if (configured) r = *configured;
  response.push_u32(r.width);
  response.push_u32(r.height);
  return 0;
}

// Sets or reads one bool field of the am state.
ipc::Handler set_flag(bool AmState::*member, std::optional<bool> fixed = std::nullopt) {
  return [member, fixed](Request& request, Response&) -> std::uint32_t {
    const bool value = fixed ? *fixed : flag_byte(request);
    std::lock_guard lock(am_mutex());
    am_state().*member = value;
    return 0;
  };
}

ipc::Handler get_flag(bool AmState::*member) {
  return [member](Request&, Response& response) -> std::uint32_t {
    std::uint8_t value;
    {
      std::lock_guard lock(am_mutex());
      value = (am_state().*member) ? 1 : 0;
    }
    response.push_bytes(&value, 1);
    return 0;
  };
}

void setup_common_state_getter(Service& s) {
  s.add_command(0, "GetEventHandle", event_of(&AmState::message_event));
  s.add_command(1, "ReceiveMessage", receive_message);
  s.add_command(2, "GetThisAppletKind", ignored("GetThisAppletKind", 8));
  s.add_command(5, "GetOperationMode", [](Request&, Response& response) -> std::uint32_t {
    const std::uint8_t mode = operation_mode();
    response.push_bytes(&mode, 1);
    return 0;
  });
  s.add_command(6, "GetPerformanceMode", [](Request&, Response& response) -> std::uint32_t {
    response.push_u32(operation_mode());
    return 0;
  });
  s.add_command(8, "GetBootMode", ignored("GetBootMode", 1));
  s.add_command(9, "GetCurrentFocusState", [](Request&, Response& response) -> std::uint32_t {
    std::uint8_t focus;
    {
      std::lock_guard lock(am_mutex());
      focus = am_state().focus_state;
    }
    response.push_bytes(&focus, 1);
    return 0;
  });
  s.add_command(10, "RequestToAcquireSleepLock", [](Request&, Response&) -> std::uint32_t {
    std::shared_ptr<kernel::EventState> state;
    {
      std::lock_guard lock(am_mutex());
      state = am_state().sleep_lock_event;
    }
    kernel::signal_event(*state);
    return 0;
  });
  s.add_command(11, "ReleaseSleepLock", ignored("ReleaseSleepLock", 0));
  s.add_command(12, "ReleaseSleepLockTransiently", ignored("ReleaseSleepLockTransiently", 0));
  s.add_command(13, "GetAcquiredSleepLockEvent", event_of(&AmState::sleep_lock_event));
  s.add_command(30, "GetHomeButtonReaderLockAccessor", object_handler(make_lock_accessor));
  s.add_command(31, "GetReaderLockAccessorEx", object_handler(make_lock_accessor));
  s.add_command(32, "GetWriterLockAccessorEx", object_handler(make_lock_accessor));
  s.add_command(50, "IsVrModeEnabled", get_flag(&AmState::vr_mode));
  s.add_command(51, "SetVrModeEnabled", set_flag(&AmState::vr_mode));
  s.add_command(52, "SetLcdBacklighOffEnabled", ignored("SetLcdBacklighOffEnabled", 0));
  s.add_command(53, "BeginVrModeEx", set_flag(&AmState::vr_mode, true));
  s.add_command(54, "EndVrModeEx", set_flag(&AmState::vr_mode, false));
  s.add_command(55, "IsInControllerFirmwareUpdateSection", ignored("IsInControllerFirmwareUpdateSection", 1));
  s.add_command(59, "SetVrPositionForDebug", ignored("SetVrPositionForDebug", 0));
  s.add_command(60, "GetDefaultDisplayResolution", default_display_resolution);
  s.add_command(61, "GetDefaultDisplayResolutionChangeEvent", event_of(&AmState::silent_event));
  s.add_command(62, "GetHdcpAuthenticationState", ignored("GetHdcpAuthenticationState", 4));
  s.add_command(63, "GetHdcpAuthenticationStateChangeEvent", event_of(&AmState::silent_event));
  s.add_command(66, "SetCpuBoostMode", ignored("SetCpuBoostMode", 0));
  s.add_command(67, "CancelCpuBoostMode", ignored("CancelCpuBoostMode", 0));
  s.add_command(68, "GetBuiltInDisplayType", ignored("GetBuiltInDisplayType", 4));
  s.add_command(130, "EnableStartupLogoDisappearedMessage", [](Request&, Response&) -> std::uint32_t {
    std::lock_guard lock(am_mutex());
    push_applet_message(kMessageLogoDisappeared);
    return 0;
  });
  s.add_command(300, "GetSettingsPlatformRegion", [](Request&, Response& response) -> std::uint32_t {
    response.push_u32(1);
    return 0;
  });
  s.add_command(900, "SetRequestExitToLibraryAppletAtExecuteNextProgramEnabled",
                ignored("SetRequestExitToLibraryAppletAtExecuteNextProgramEnabled", 0));
  s.add_command(1000, "BeginVrMode3d", set_flag(&AmState::vr_mode_3d, true));
  s.add_command(1001, "EndVrMode3d", set_flag(&AmState::vr_mode_3d, false));
  s.add_command(1002, "IsVrModeEnabled3d", get_flag(&AmState::vr_mode_3d));
}

void setup_lock_accessor(Service& s, const std::shared_ptr<LockState>& lock_state) {
  s.add_command(1, "TryLock", [lock_state](Request& request, Response& response) -> std::uint32_t {
    const bool want_event = flag_byte(request);
    std::uint8_t taken;
    {
      std::lock_guard lock(am_mutex());
      taken = lock_state->locked ? 0 : 1;
      lock_state->locked = true;
    }
    response.push_bytes(&taken, 1);
    if (want_event) push_event_handle(response, lock_state->event);
    return 0;
  });
  s.add_command(2, "Unlock", [lock_state](Request&, Response&) -> std::uint32_t {
    {
      std::lock_guard lock(am_mutex());
      lock_state->locked = false;
    }
    kernel::signal_event(*lock_state->event);
    return 0;
  });
  s.add_command(3, "GetEvent", [lock_state](Request&, Response& response) -> std::uint32_t {
    push_event_handle(response, lock_state->event);
    return 0;
  });
  s.add_command(4, "IsLocked", [lock_state](Request&, Response& response) -> std::uint32_t {
    std::uint8_t locked;
    {
      std::lock_guard lock(am_mutex());
      locked = lock_state->locked ? 1 : 0;
    }
    response.push_bytes(&locked, 1);
    return 0;
  });
}

void setup_application_proxy(Service& s) {
  s.add_command(0, "GetCommonStateGetter", object_handler(make_common_state_getter));
  s.add_command(1, "GetSelfController", object_handler(make_self_controller));
  s.add_command(2, "GetWindowController", object_handler(make_window_controller));
  s.add_command(3, "GetAudioController", object_handler(make_audio_controller));
  s.add_command(4, "GetDisplayController", object_handler([] { return empty_service("IDisplayController"); }));
  s.add_command(10, "GetProcessWindingController",
                object_handler([] { return empty_service("IProcessWindingController"); }));
  s.add_command(11, "GetLibraryAppletCreator", make_library_applet_creator);
  s.add_command(20, "GetApplicationFunctions", object_handler(make_application_functions));
  s.add_command(40, "GetPerformanceFunctions",
                object_handler([] { return std::make_shared<ipc::StubService>("IPerformanceFunctions"); }));
  s.add_command(60, "GetGraphicsScalingParametersFunctions", object_handler(make_graphics_scaling_functions));
  s.add_command(1000, "GetDebugFunctions", object_handler([] { return empty_service("IDebugFunctions"); }));
}

// strtol's reading of a base-10 number at `p`; false when it finds no digits
// or the value does not fit.
bool read_decimal(const char*& p, long& out) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(p, &end, 10);
  if (end == p || errno == ERANGE) return false;
  out = value;
  p = end;
  return true;
}

}  // namespace

std::optional<Resolution> parse_resolution(const std::string& text) {
  if (text.empty()) return std::nullopt;
  const char* p = text.c_str();
  long width = 0;
  long height = 0;
  if (!read_decimal(p, width) || *p != 'x') return std::nullopt;
  ++p;
  if (!read_decimal(p, height) || *p != '\0') return std::nullopt;
  // The text may carry an embedded NUL; what follows it is still trailing text.
  if (static_cast<std::size_t>(p - text.c_str()) != text.size()) return std::nullopt;
  if (width < 1 || width > 65535 || height < 1 || height > 65535) return std::nullopt;
  return Resolution{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

std::shared_ptr<Service> make_applet_service(const char* name, bool system) {
  return ipc::make_service(name, [system](Service& s) {
    if (system) {
      s.add_command(350, "OpenSystemApplicationProxy", object_handler(make_application_proxy));
    } else {
      s.add_command(0, "OpenApplicationProxy", object_handler(make_application_proxy));
      s.add_command(10, "OpenApplicationProxy2", object_handler(make_application_proxy));
    }
  });
}

std::shared_ptr<Service> make_application_proxy() {
  return ipc::make_service("IApplicationProxy", setup_application_proxy);
}

std::shared_ptr<Service> make_common_state_getter() {
  return ipc::make_service("ICommonStateGetter", setup_common_state_getter);
}

std::shared_ptr<Service> make_lock_accessor() {
  auto lock_state = std::make_shared<LockState>();
  return ipc::make_service("ILockAccessor", [&lock_state](Service& s) { setup_lock_accessor(s, lock_state); });
}

}  // namespace vexa::services
