#pragma once
// The time services "time:u", "time:a", "time:s" and "time:r": system and
// steady clocks that follow the host, the time shared memory and the
// time-zone service.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ipc/service.h"
#include "kernel/handle_table.h"

namespace vexa::services {

struct TimeState {
  bool initialised = false;
  std::int64_t base = 0;
  std::int64_t internal_offset = 0;
  std::int64_t test_offset = 0;
  std::int64_t user_offset = 0;
  std::int64_t network_offset = 0;
  std::int64_t ephemeral_offset = 0;
  bool automatic_correction = false;
  bool use_utc = false;
  bool rules_loaded = false;
  std::string device_location_name;
  std::vector<std::uint8_t> device_rule;
  std::vector<std::uint8_t> utc_rule;
  std::int64_t location_updated_time = 0;
  std::shared_ptr<kernel::KSharedMemory> shared_memory;
  std::shared_ptr<kernel::EventState> operation_event;
  std::shared_ptr<kernel::EventState> location_event;
};

// 208 bytes, see make_clock_snapshot.
struct ClockSnapshot {
  std::uint8_t bytes[208] = {};
};

enum Clock : std::uint32_t { kClockUser = 0, kClockLocal = 1, kClockNetwork = 2, kClockEphemeral = 3 };

inline constexpr std::uint32_t kResultTimePermission = 0x274;
inline constexpr std::uint32_t kResultClockMismatch = 0xCC74;
inline constexpr std::uint32_t kResultRuleBuffer = 0x70C74;
inline constexpr std::uint32_t kResultConversion = 0x70E74;
inline constexpr std::uint32_t kResultUnknownLocation = 0x7BA74;
// A time or offset whose sums leave the s64 range; the state is unchanged.
inline constexpr std::uint32_t kResultTimeOverflow = 0xE601;


// The state and the mutex that guards all of it (made once).
TimeState& time_state();
std::mutex& time_mutex();
// Under the time mutex.
void init_time_state();
void reset_time_state();
void write_time_shared_memory();
void ensure_time_zone_rules();
std::vector<std::string> location_names();
std::uint32_t make_clock_snapshot(const std::uint8_t user[32], const std::uint8_t network[32], std::uint8_t type,
                                  ClockSnapshot& out);

std::shared_ptr<ipc::Service> make_static(const char* name, std::uint32_t permissions);
std::shared_ptr<ipc::Service> make_clock(Clock clock, std::uint32_t permissions);
std::shared_ptr<ipc::Service> make_steady(std::uint32_t permissions);
std::shared_ptr<ipc::Service> make_tz(std::uint32_t permissions);

// The time mutex, with the state started on first use; and the steady
// seconds now (under that lock).
std::unique_lock<std::mutex> lock_time_state();
std::int64_t steady_seconds_now();

// Host seconds since 1970 and the steady clock, as the services see them.
std::int64_t host_seconds();
std::int64_t counter_nanoseconds();

}  // namespace vexa::services
