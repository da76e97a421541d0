// Power and performance: answers from one process-wide state; nothing here
// changes how the host runs.

#include "services/power/power_service.h"

#include <mutex>

#include "config/log.h"
#include "services/service_list.h"
#include "services/am/am_state.h"

namespace vexa::services {
namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

PowerState* g_power = nullptr;
// Guards only the event-state pointers, which the reset replaces.
std::mutex g_event_mutex;

std::uint32_t effective_mode() {
  const std::int32_t mode = power_state().performance_mode.load(kRelaxed);
  return mode == -2 ? operation_mode() : static_cast<std::uint32_t>(mode);
}

std::shared_ptr<kernel::EventState> performance_event(std::uint32_t index) {
  std::lock_guard<std::mutex> lock(g_event_mutex);
  return power_state().performance_events[index];
}

std::uint32_t open_apm_session(ipc::Request&, ipc::Response& out) {
  out.objects.push_back(make_apm_session());
  return 0;
}

std::uint32_t zeros(ipc::Response& out, std::size_t n) {
  out.data.insert(out.data.end(), n, 0);
  return 0;
}

}  // namespace

void init_power_state() {
  static PowerState state;
  for (auto& event : state.performance_events) event = kernel::make_event_state(false);
  g_power = &state;
}

PowerState& power_state() {
  static std::once_flag once;
  std::call_once(once, init_power_state);
  return *g_power;
}

std::shared_ptr<ipc::Service> make_apm_session() {
  return ipc::make_service("apm:ISession", [](ipc::Service& s) {
    s.add_command(0, "SetPerformanceConfiguration", [](ipc::Request& r, ipc::Response&) {
      const std::uint32_t mode = r.u32(0), configuration = r.u32(4);
      if (mode > 1) return kResultPowerArgument;
      power_state().configuration[mode].store(configuration, kRelaxed);
      log::message(3, "apm", "SetPerformanceConfiguration(mode %u, config 0x%08x)", mode, configuration);
      return 0u;
    });
    s.add_command(1, "GetPerformanceConfiguration", [](ipc::Request& r, ipc::Response& out) {
      const std::uint32_t mode = r.u32(0);
      if (mode > 1) return kResultPowerArgument;
      out.push_u32(power_state().configuration[mode].load(kRelaxed));
      return 0u;
    });
    s.add_command(2, "SetCpuOverclockEnabled", [](ipc::Request& r, ipc::Response&) {
      const bool flag = r.size > 0 && r.data[0] != 0;
      power_state().cpu_overclock.store(flag, kRelaxed);
      log::message(3, "apm", "SetCpuOverclockEnabled(%d)", flag ? 1 : 0);
      return 0u;
    });
  });
}

std::shared_ptr<ipc::Service> make_apm_manager(const char* name, bool full) {
  return ipc::make_service(name, [full](ipc::Service& s) {
    s.add_command(0, "OpenSession", open_apm_session);
    if (!full) return;
    s.add_command(1, "GetPerformanceMode", [](ipc::Request&, ipc::Response& out) {
      out.push_u32(effective_mode());
      return 0u;
    });
    s.add_command(6, "IsCpuOverclockEnabled", [](ipc::Request&, ipc::Response& out) {
      out.data.push_back(power_state().cpu_overclock.load(kRelaxed) ? 1 : 0);
      return 0u;
    });
  });
}

std::shared_ptr<ipc::Service> make_apm_system_manager() {
  return ipc::make_service("apm:sys", [](ipc::Service& s) {
    s.add_command(0, "RequestPerformanceMode", [](ipc::Request& r, ipc::Response&) {
      const std::uint32_t mode = r.u32(0);
      power_state().performance_mode.store(static_cast<std::int32_t>(mode), kRelaxed);
      log::message(3, "apm", "RequestPerformanceMode(%u)", mode);
      return 0u;
    });
    s.add_command(1, "GetPerformanceEvent", [](ipc::Request& r, ipc::Response& out) {
      const std::uint32_t index = r.u32(0);
      if (index > 2) return kResultPowerArgument;
      const std::uint32_t handle = kernel::make_event(performance_event(index));
      if (handle == 0) return kResultNoEventHandle;
      out.copy_handles.push_back(handle);
      return 0u;
    });
    s.add_command(2, "GetThrottlingState", [](ipc::Request&, ipc::Response& out) { return zeros(out, 40); });
    s.add_command(3, "GetLastThrottlingState", [](ipc::Request&, ipc::Response& out) { return zeros(out, 40); });
    s.add_command(4, "ClearLastThrottlingState", [](ipc::Request&, ipc::Response&) { return 0u; });
    s.add_command(5, "LoadAndApplySettings", [](ipc::Request&, ipc::Response&) {
      log::message(3, "apm", "LoadAndApplySettings: accepted and ignored");
      return 0u;
    });
    s.add_command(6, "SetCpuBoostMode", [](ipc::Request& r, ipc::Response&) {
      power_state().cpu_boost_mode.store(r.u32(0), kRelaxed);
      return 0u;
    });
    s.add_command(7, "GetCurrentPerformanceConfiguration", [](ipc::Request&, ipc::Response& out) {
      const std::uint32_t mode = effective_mode();
      out.push_u32(mode <= 1 ? power_state().configuration[mode].load(kRelaxed) : 0x00020003u);
      return 0u;
    });
  });
}

std::shared_ptr<ipc::Service> make_psm_session() {
  auto event = kernel::make_event_state(false);
  return ipc::make_service("psm:IPsmSession", [event](ipc::Service& s) {
    s.add_command(0, "BindStateChangeEvent", [event](ipc::Request&, ipc::Response& out) {
      const std::uint32_t handle = kernel::make_event(event);
      if (handle == 0) return kResultNoEventHandle;
      out.copy_handles.push_back(handle);
      return 0u;
    });
    s.add_command(1, "UnbindStateChangeEvent", [](ipc::Request&, ipc::Response&) { return 0u; });
    s.add_command(2, "SetChargerTypeChangeEventEnabled", [](ipc::Request&, ipc::Response&) { return 0u; });
    s.add_command(3, "SetPowerSupplyChangeEventEnabled", [](ipc::Request&, ipc::Response&) { return 0u; });
    s.add_command(4, "SetBatteryVoltageStateChangeEventEnabled", [](ipc::Request&, ipc::Response&) { return 0u; });
  });
}

std::shared_ptr<ipc::Service> make_psm() {
  return ipc::make_service("psm", [](ipc::Service& s) {
    s.add_command(0, "GetBatteryChargePercentage", [](ipc::Request&, ipc::Response& out) {
      out.push_u32(100);
      return 0u;
    });
    s.add_command(1, "GetChargerType", [](ipc::Request&, ipc::Response& out) {
      out.push_u32(operation_mode());
      return 0u;
    });
    s.add_command(2, "EnableBatteryCharging", [](ipc::Request&, ipc::Response&) {
      power_state().battery_charging.store(true, kRelaxed);
      return 0u;
    });
    s.add_command(3, "DisableBatteryCharging", [](ipc::Request&, ipc::Response&) {
      power_state().battery_charging.store(false, kRelaxed);
      return 0u;
    });
    s.add_command(4, "IsBatteryChargingEnabled", [](ipc::Request&, ipc::Response& out) {
      out.data.push_back(power_state().battery_charging.load(kRelaxed) ? 1 : 0);
      return 0u;
    });
    s.add_command(7, "OpenSession", [](ipc::Request&, ipc::Response& out) {
      out.objects.push_back(make_psm_session());
      return 0u;
    });
  });
}

void register_power() {
  ipc::register_service("apm", [] { return make_apm_manager("apm", true); });
  ipc::register_service("apm:am", [] { return make_apm_manager("apm:am", true); });
  ipc::register_service("apm:p", [] { return make_apm_manager("apm:p", false); });
  ipc::register_service("apm:sys", make_apm_system_manager);
  ipc::register_service("psm", make_psm);
}

void reset_power() {
  PowerState& s = power_state();
  s.performance_mode.store(-2, kRelaxed);
  s.configuration[0].store(0x00020003, kRelaxed);
  s.configuration[1].store(0x00020004, kRelaxed);
  s.cpu_overclock.store(false, kRelaxed);
  s.cpu_boost_mode.store(0, kRelaxed);
  s.battery_charging.store(true, kRelaxed);
  std::lock_guard<std::mutex> lock(g_event_mutex);
  for (auto& event : s.performance_events) event = kernel::make_event_state(false);
}

}  // namespace vexa::services
