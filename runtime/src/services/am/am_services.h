#pragma once
// The am interface objects the game reaches through "appletOE"/"appletAE".

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ipc/service.h"
#include "kernel/handle_table.h"

namespace vexa::services {

// One lock accessor's lock; `locked` is read and written under am_mutex.
struct LockState {
  bool locked = false;
  std::shared_ptr<kernel::EventState> event = kernel::make_event_state(true);
};

// One audio controller's expected master volumes. Atomic because two guest
// threads may use one controller at once.
struct Volumes {
  std::atomic<float> main_applet{1.0f};
  std::atomic<float> library_applet{1.0f};
};

std::shared_ptr<ipc::Service> make_applet_service(const char* name, bool system);
std::shared_ptr<ipc::Service> make_application_proxy();
std::shared_ptr<ipc::Service> make_common_state_getter();
std::shared_ptr<ipc::Service> make_lock_accessor();
std::shared_ptr<ipc::Service> make_self_controller();
std::shared_ptr<ipc::Service> make_window_controller();
std::shared_ptr<ipc::Service> make_audio_controller();
std::shared_ptr<ipc::Service> make_graphics_scaling_functions();

// `[am] resolution` as WIDTHxHEIGHT, both 1..65535; nothing when the text is
// empty or malformed.
struct Resolution {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
std::optional<Resolution> parse_resolution(const std::string& text);

}  // namespace vexa::services
