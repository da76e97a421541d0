#pragma once
// The performance services ("apm", "apm:am", "apm:p", "apm:sys") and the
// power-supply service "psm", over one process-wide power state.

#include <atomic>
#include <cstdint>
#include <memory>

#include "ipc/service.h"
#include "kernel/handle_table.h"

namespace vexa::services {

// Several guest threads read and write these without a lock: each field is a
// relaxed atomic. The event states are swapped only by the reset.
struct PowerState {
  std::atomic<std::int32_t> performance_mode{-2};  // -2: follow the operation mode
  std::atomic<std::uint32_t> configuration[2] = {0x00020003, 0x00020004};
  std::atomic<bool> cpu_overclock{false};
  std::atomic<std::uint32_t> cpu_boost_mode{0};
  std::shared_ptr<kernel::EventState> performance_events[3];
  std::atomic<bool> battery_charging{true};
};

inline constexpr std::uint32_t kResultPowerArgument = 0x294;
inline constexpr std::uint32_t kResultNoEventHandle = 0xD201;

PowerState& power_state();
void init_power_state();

std::shared_ptr<ipc::Service> make_apm_manager(const char* name, bool full);
std::shared_ptr<ipc::Service> make_apm_system_manager();
std::shared_ptr<ipc::Service> make_psm();
std::shared_ptr<ipc::Service> make_apm_session();
std::shared_ptr<ipc::Service> make_psm_session();

}  // namespace vexa::services
