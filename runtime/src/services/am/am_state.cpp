#include "services/am/am_state.h"
#include "services/service_list.h"

#include <atomic>

#include "config/log.h"
#include "diag/immortal.h"
#include "services/am/am_services.h"
#include "title/title_config.h"

namespace vexa::services {

namespace {

std::atomic<bool> g_overlay_keyboard{false};

}  // namespace

AmState::AmState()
    : message_event(kernel::make_event_state(false)),
      sleep_lock_event(kernel::make_event_state(false)),
      launchable_event(kernel::make_event_state(true)),
      suspended_tick_event(kernel::make_event_state(true)),
      silent_event(kernel::make_event_state(false)) {
  const title::TitleConfig* config = title::config();
  operation_mode = (config == nullptr || config->docked) ? 1 : 0;
  messages.push_back(kMessageFocusChanged);
  kernel::signal_event(*message_event);
}

std::mutex& am_mutex() {
  // Never destroyed: guest threads may still send requests during static
  // destruction.
  static diag::Immortal<std::mutex> mutex;
  return mutex.value;
}

AmState& am_state() {
  static AmState state;
  return state;
}

void register_am() {
  ipc::register_service("appletOE", [] { return make_applet_service("appletOE", false); });
  ipc::register_service("appletAE", [] { return make_applet_service("appletAE", true); });
}

void reset_am() {
  std::lock_guard lock(am_mutex());
  AmState fresh;
  am_state() = std::move(fresh);
}

std::uint8_t operation_mode() {
  std::lock_guard lock(am_mutex());
  return am_state().operation_mode;
}

void set_operation_mode(std::uint8_t mode) {
  std::lock_guard lock(am_mutex());
  AmState& s = am_state();
  s.operation_mode = mode;
  if (s.notify_operation_mode) push_applet_message(kMessageOperationMode);
  if (s.notify_performance_mode) push_applet_message(kMessagePerformanceMode);
}

void set_in_focus(bool in_focus) {
  std::lock_guard lock(am_mutex());
  am_state().focus_state = in_focus ? 1 : 2;
  push_applet_message(kMessageFocusChanged);
}

bool in_focus() {
  std::lock_guard lock(am_mutex());
  return am_state().focus_state == 1;
}

void push_applet_message(std::uint32_t id) {
  AmState& s = am_state();
  s.messages.push_back(id);
  kernel::signal_event(*s.message_event);
}

void set_overlay_keyboard(bool on) { g_overlay_keyboard.exchange(on); }

bool overlay_keyboard() { return g_overlay_keyboard.load(); }

ipc::Handler ignored(const char* name, std::size_t n) {
  return [name, n](ipc::Request&, ipc::Response& response) -> std::uint32_t {
    log::message(log::kDebug, "am", "%s: accepted, nothing done", name);
    response.data.insert(response.data.end(), n, 0);
    return 0;
  };
}

void push_event_handle(ipc::Response& response, const std::shared_ptr<kernel::EventState>& state) {
  response.copy_handles.push_back(kernel::make_event(state));
}

bool flag_byte(const ipc::Request& request) { return request.size > 0 && request.data && request.data[0] != 0; }

}  // namespace vexa::services
