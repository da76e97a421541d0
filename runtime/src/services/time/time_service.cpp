// Clocks that follow the host: wall-clock time is host time plus a per-clock
// offset the guest may set; the steady clock is the guest counter re-based at
// each reset and started at one hour. Nothing is stored on disk.

#include "services/time/time_service.h"

#include <atomic>
#include <cstring>
#include <strings.h>

#include "config/settings.h"
#include "services/service_list.h"
#include "test/test_clock.h"
#include "kernel/guest_clock.h"
#include "kernel/shared_memory.h"
#include "services/time/time_zone_rule.h"

namespace vexa::services {
namespace {

constexpr char kSourceId[16] = {'v', 'e', 'x', 'a', '-', 's', 't', 'e', 'a', 'd', 'y', '-', 'c', 'l', 'k', '1'};
constexpr std::int64_t kOneHourNs = 3600000000000;

// Guest offsets may be any 64-bit value: sums are taken wide and only
// answers that fit are handed out.
using Wide = __int128;

bool fits(Wide v) { return v >= INT64_MIN && v <= INT64_MAX; }

// The steady clock never runs backwards past zero and never wraps: offsets
// that would make it do so are refused when set (steady_offsets_ok), and
// the clamp only covers the centuries it may still run after that.
std::int64_t clamp_steady(Wide ns) {
  if (ns < 0) return 0;
  return ns > INT64_MAX ? INT64_MAX : static_cast<std::int64_t>(ns);
}

Wide steady_ns_wide(const TimeState& s, std::int64_t counter_ns) {
  return Wide(counter_ns) - s.base + s.internal_offset + s.test_offset + kOneHourNs;
}
std::int64_t steady_ns(const TimeState& s) { return clamp_steady(steady_ns_wide(s, counter_nanoseconds())); }
std::int64_t steady_seconds(const TimeState& s) { return steady_ns(s) / 1000000000; }

// The internal plus the test offset plus one hour is published as one s64,
// and the steady clock must not be negative now.
bool steady_offsets_ok(const TimeState& s, std::int64_t internal, std::int64_t test) {
  const Wide published = Wide(internal) + test + kOneHourNs;
  if (!fits(published)) return false;
  const Wide now = Wide(counter_nanoseconds()) - s.base + published;
  return now >= 0 && fits(now);
}

// A system clock's context offset (host seconds - steady seconds + offset)
// and its time (host seconds + offset) must both be representable.
bool clock_offset_ok(const TimeState& s, std::int64_t offset) {
  const Wide h = host_seconds();
  return fits(h + offset) && fits(h - steady_seconds(s) + offset);
}

std::int64_t saturate(Wide v) {
  if (v < INT64_MIN) return INT64_MIN;
  return v > INT64_MAX ? INT64_MAX : static_cast<std::int64_t>(v);
}

// Takes the time mutex and starts the state on first use.
std::unique_lock<std::mutex> lock_started() {
  std::unique_lock<std::mutex> lock(time_mutex());
  TimeState& s = time_state();
  if (!s.initialised) {
    s.initialised = true;
    reset_time_state();
  }
  return lock;
}

void put_context(std::uint8_t* out, std::int64_t offset, std::int64_t time_point) {
  std::memcpy(out, &offset, 8);
  std::memcpy(out + 8, &time_point, 8);
  std::memcpy(out + 16, kSourceId, 16);
}

// One sequence-counted block: write the idle copy, fence, publish.
void publish(std::uint8_t* block, std::size_t copy_offset, std::size_t copy_size, const void* record) {
  std::uint32_t n;
  std::memcpy(&n, block, 4);
  std::memcpy(block + copy_offset + ((n + 1) & 1) * copy_size, record, copy_size);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  const std::uint32_t next = n + 1;
  std::memcpy(block, &next, 4);
}

std::int64_t& clock_offset(TimeState& s, Clock clock) {
  switch (clock) {
    case kClockNetwork:
      return s.network_offset;
    case kClockEphemeral:
      return s.ephemeral_offset;
    default:
      return s.user_offset;
  }
}

std::uint32_t clock_permission(Clock clock) {
  switch (clock) {
    case kClockUser:
      return 0x02;
    case kClockLocal:
      return 0x01;
    default:
      return 0x04;
  }
}

struct OutBuffer {
  std::uint64_t address = 0;
  std::uint64_t size = 0;
};

OutBuffer output_buffer(const ipc::Request& r) {
  if (!r.b_buffers.empty() && r.b_buffers[0].address != 0) return {r.b_buffers[0].address, r.b_buffers[0].size};
  if (!r.c_buffers.empty()) return {r.c_buffers[0].address, r.c_buffers[0].size & 0xFFFFFFFFu};
  return {};
}

void copy_out(const OutBuffer& out, const void* data, std::uint64_t size) {
  if (out.address != 0 && size != 0) std::memcpy(reinterpret_cast<void*>(out.address), data, size);
}

std::uint32_t snapshot_answer(ipc::Request& r, const std::uint8_t user[32], const std::uint8_t network[32]) {
  const std::uint8_t type = r.size > 0 ? r.data[0] : 0;
  ClockSnapshot snapshot;
  std::uint32_t result;
  {
    auto lock = lock_started();
    result = make_clock_snapshot(user, network, type, snapshot);
  }
  if (result != 0) return result;
  const OutBuffer out = output_buffer(r);
  copy_out(out, snapshot.bytes, std::min<std::uint64_t>(out.size, sizeof snapshot.bytes));
  return 0;
}

void setup_static(ipc::Service& s, std::uint32_t permissions) {
  s.add_command(0, "GetStandardUserSystemClock", [permissions](ipc::Request&, ipc::Response& out) {
    out.objects.push_back(make_clock(kClockUser, permissions));
    return 0u;
  });
  s.add_command(1, "GetStandardNetworkSystemClock", [permissions](ipc::Request&, ipc::Response& out) {
    out.objects.push_back(make_clock(kClockNetwork, permissions));
    return 0u;
  });
  s.add_command(2, "GetStandardSteadyClock", [permissions](ipc::Request&, ipc::Response& out) {
    out.objects.push_back(make_steady(permissions));
    return 0u;
  });
  s.add_command(3, "GetTimeZoneService", [permissions](ipc::Request&, ipc::Response& out) {
    out.objects.push_back(make_tz(permissions));
    return 0u;
  });
  s.add_command(4, "GetStandardLocalSystemClock", [permissions](ipc::Request&, ipc::Response& out) {
    out.objects.push_back(make_clock(kClockLocal, permissions));
    return 0u;
  });
  s.add_command(5, "GetEphemeralNetworkSystemClock", [permissions](ipc::Request&, ipc::Response& out) {
    out.objects.push_back(make_clock(kClockEphemeral, permissions));
    return 0u;
  });
  s.add_command(20, "GetSharedMemoryNativeHandle", [](ipc::Request&, ipc::Response& out) {
    std::shared_ptr<kernel::KSharedMemory> memory;
    {
      auto lock = lock_started();
      memory = time_state().shared_memory;
    }
    out.copy_handles.push_back(memory ? kernel::share_handle(memory) : 0);
    return 0u;
  });
  s.add_command(50, "SetStandardSteadyClockInternalOffset", [permissions](ipc::Request& r, ipc::Response&) {
    if (!(permissions & 0x10)) return kResultTimePermission;
    auto lock = lock_started();
    TimeState& st = time_state();
    const auto offset = static_cast<std::int64_t>(r.u64(0));
    if (!steady_offsets_ok(st, offset, st.test_offset)) return kResultTimeOverflow;
    st.internal_offset = offset;
    write_time_shared_memory();
    return 0u;
  });
  s.add_command(100, "IsStandardUserSystemClockAutomaticCorrectionEnabled", [](ipc::Request&, ipc::Response& out) {
    auto lock = lock_started();
    out.data.push_back(time_state().automatic_correction ? 1 : 0);
    return 0u;
  });
  s.add_command(101, "SetStandardUserSystemClockAutomaticCorrectionEnabled",
                [permissions](ipc::Request& r, ipc::Response&) {
                  if (!(permissions & 0x02)) return kResultTimePermission;
                  auto lock = lock_started();
                  time_state().automatic_correction = r.size > 0 && r.data[0] != 0;
                  write_time_shared_memory();
                  return 0u;
                });
  s.add_command(400, "GetClockSnapshot", [](ipc::Request& r, ipc::Response&) {
    std::uint8_t user[32], network[32];
    {
      auto lock = lock_started();
      const TimeState& st = time_state();
      const std::int64_t h = host_seconds(), sec = steady_seconds(st);
      put_context(user, saturate(Wide(h) - sec + st.user_offset), sec);
      put_context(network, saturate(Wide(h) - sec + st.network_offset), sec);
    }
    return snapshot_answer(r, user, network);
  });
  s.add_command(401, "GetClockSnapshotFromSystemClockContext", [](ipc::Request& r, ipc::Response&) {
    std::uint8_t user[32] = {}, network[32] = {};
    if (r.size >= 40) std::memcpy(user, r.data + 8, 32);
    if (r.size >= 72) std::memcpy(network, r.data + 40, 32);
    return snapshot_answer(r, user, network);
  });
}

}  // namespace

std::int64_t host_seconds() {
  return static_cast<std::int64_t>((tt::system_time_filetime() - 116444736000000000ull) / 10000000ull);
}

std::int64_t counter_nanoseconds() {
  const std::uint64_t f = clock::counter_frequency();
  const std::uint64_t ticks = clock::counter_ticks();
  return static_cast<std::int64_t>(ticks / f * 1000000000ull + (ticks % f) * 1000000000ull / f);
}

namespace {
TimeState* g_time_state = nullptr;
}  // namespace

void init_time_state() {
  static TimeState state;
  state.operation_event = kernel::make_event_state(false);
  state.location_event = kernel::make_event_state(false);
  g_time_state = &state;
}

TimeState& time_state() {
  static std::once_flag once;
  std::call_once(once, init_time_state);
  return *g_time_state;
}

std::mutex& time_mutex() {
  static std::mutex mutex;
  return mutex;
}

void reset_time_state() {
  TimeState& s = time_state();
  s.base = counter_nanoseconds();
  s.internal_offset = s.test_offset = 0;
  s.user_offset = s.network_offset = s.ephemeral_offset = 0;
  s.automatic_correction = false;
  s.use_utc = strcasecmp(config::get_string("time", "zone", "host").c_str(), "UTC") == 0;
  s.rules_loaded = false;
  s.device_location_name.clear();
  s.device_rule.clear();
  s.utc_rule.clear();
  if (!s.shared_memory) s.shared_memory = kernel::make_shared_memory(4096, "time");
  s.location_updated_time = steady_seconds(s);
  if (s.shared_memory) {
    kernel::SharedMemoryAccess access(*s.shared_memory);
    if (access.address() != 0) std::memset(access.data(), 0, std::min<std::uint64_t>(access.size(), 4096));
  }
  write_time_shared_memory();
}

void write_time_shared_memory() {
  TimeState& s = time_state();
  if (!s.shared_memory) return;
  kernel::SharedMemoryAccess access(*s.shared_memory);
  if (access.address() == 0 || access.size() < 4096) return;
  std::uint8_t* m = access.data();
  const std::int64_t h = host_seconds();
  const std::int64_t c = counter_nanoseconds();
  const std::int64_t i = saturate(Wide(s.internal_offset) + s.test_offset + kOneHourNs);
  const std::int64_t sec = clamp_steady(steady_ns_wide(s, c)) / 1000000000;
  std::uint8_t steady[24];
  std::memcpy(steady, &i, 8);
  std::memcpy(steady + 8, kSourceId, 16);
  publish(m + 0x000, 0x008, 24, steady);
  std::uint8_t context[32];
  put_context(context, saturate(Wide(h) - sec + s.user_offset), sec);
  publish(m + 0x038, 0x008, 32, context);
  put_context(context, saturate(Wide(h) - sec + s.network_offset), sec);
  publish(m + 0x080, 0x008, 32, context);
  const std::uint8_t flag = s.automatic_correction ? 1 : 0;
  publish(m + 0x0C8, 0x004, 1, &flag);
  std::uint8_t adjustment[56] = {};
  const std::int64_t one = 1;
  std::memcpy(adjustment, &s.base, 8);
  std::memcpy(adjustment + 8, &one, 8);
  std::memcpy(adjustment + 40, kSourceId, 16);
  publish(m + 0x0D0, 0x008, 56, adjustment);
}

void ensure_time_zone_rules() {
  TimeState& s = time_state();
  if (s.rules_loaded) return;
  s.device_rule.assign(kTimeZoneRuleSize, 0);
  s.utc_rule.assign(kTimeZoneRuleSize, 0);
  MakeUtcRule(s.utc_rule.data());
  std::string name;
  BuildTimeZoneRule(s.device_rule.data(), &name);
  s.device_location_name = name.empty() ? "UTC" : name;
  s.rules_loaded = true;
}

std::vector<std::string> location_names() {
  ensure_time_zone_rules();
  std::vector<std::string> names{"UTC"};
  if (time_state().device_location_name != "UTC") names.push_back(time_state().device_location_name);
  return names;
}

std::uint32_t make_clock_snapshot(const std::uint8_t user[32], const std::uint8_t network[32], std::uint8_t type,
                                  ClockSnapshot& out) {
  TimeState& s = time_state();
  const std::int64_t sec = steady_seconds(s);
  std::uint8_t* b = out.bytes;
  std::memset(b, 0, sizeof out.bytes);
  std::memcpy(b, user, 32);
  std::memcpy(b + 0x20, network, 32);
  b[0xCC] = s.automatic_correction ? 1 : 0;
  std::memcpy(b + 0x90, &sec, 8);
  std::memcpy(b + 0x98, kSourceId, 16);
  ensure_time_zone_rules();
  const std::string name = s.use_utc ? "UTC" : s.device_location_name;
  std::memcpy(b + 0xA8, name.data(), std::min<std::size_t>(name.size(), 35));
  if (std::memcmp(user + 16, kSourceId, 16) != 0) return kResultClockMismatch;
  const std::uint8_t* rule = s.use_utc ? s.utc_rule.data() : s.device_rule.data();
  auto convert = [&](std::int64_t t, std::size_t calendar_at, std::size_t info_at) {
    CalendarTime calendar;
    CalendarAdditionalInfo info;
    if (!rule_to_calendar_time(rule, t, calendar, info)) return false;
    std::memcpy(b + calendar_at, &calendar, 8);
    std::memcpy(b + info_at, &info, 24);
    return true;
  };
  std::int64_t user_offset;
  std::memcpy(&user_offset, user, 8);
  // The contexts may come from the guest: a time past the s64 range has no
  // calendar date.
  std::int64_t user_time = 0;
  if (__builtin_add_overflow(user_offset, sec, &user_time)) return kResultConversion;
  if (!convert(user_time, 0x50, 0x60)) return kResultConversion;
  std::int64_t network_time = 0;
  if (std::memcmp(network + 16, kSourceId, 16) == 0) {
    std::int64_t network_offset;
    std::memcpy(&network_offset, network, 8);
    if (__builtin_add_overflow(network_offset, sec, &network_time)) return kResultConversion;
  }
  if (!convert(network_time, 0x58, 0x78)) return kResultConversion;
  std::memcpy(b + 0x40, &user_time, 8);
  std::memcpy(b + 0x48, &network_time, 8);
  b[0xCD] = type;
  return 0;
}

std::shared_ptr<ipc::Service> make_static(const char* name, std::uint32_t permissions) {
  return ipc::make_service(name, [permissions](ipc::Service& s) { setup_static(s, permissions); });
}

std::shared_ptr<ipc::Service> make_clock(Clock clock, std::uint32_t permissions) {
  return ipc::make_service("ISystemClock", [clock, permissions](ipc::Service& s) {
    s.add_command(0, "GetCurrentTime", [clock](ipc::Request&, ipc::Response& out) {
      auto lock = lock_started();
      const Wide now = Wide(host_seconds()) + clock_offset(time_state(), clock);
      if (!fits(now)) return kResultTimeOverflow;
      out.push_u64(static_cast<std::uint64_t>(static_cast<std::int64_t>(now)));
      return 0u;
    });
    s.add_command(1, "SetCurrentTime", [clock, permissions](ipc::Request& r, ipc::Response&) {
      if (!(permissions & clock_permission(clock))) return kResultTimePermission;
      auto lock = lock_started();
      TimeState& st = time_state();
      const Wide offset = Wide(static_cast<std::int64_t>(r.u64(0))) - host_seconds();
      if (!fits(offset) || !clock_offset_ok(st, static_cast<std::int64_t>(offset))) return kResultTimeOverflow;
      clock_offset(st, clock) = static_cast<std::int64_t>(offset);
      write_time_shared_memory();
      return 0u;
    });
    s.add_command(2, "GetSystemClockContext", [clock](ipc::Request&, ipc::Response& out) {
      auto lock = lock_started();
      TimeState& st = time_state();
      const std::int64_t sec = steady_seconds(st);
      const Wide offset = Wide(clock_offset(st, clock)) + host_seconds() - sec;
      if (!fits(offset)) return kResultTimeOverflow;
      std::uint8_t context[32];
      put_context(context, static_cast<std::int64_t>(offset), sec);
      out.push_bytes(context, sizeof context);
      return 0u;
    });
    s.add_command(4, "GetOperationEventReadableHandle", [](ipc::Request&, ipc::Response& out) {
      std::shared_ptr<kernel::EventState> event;
      {
        auto lock = lock_started();
        event = time_state().operation_event;
      }
      out.copy_handles.push_back(kernel::make_event(event));
      return 0u;
    });
  });
}

std::shared_ptr<ipc::Service> make_steady(std::uint32_t permissions) {
  return ipc::make_service("ISteadyClock", [permissions](ipc::Service& s) {
    s.add_command(0, "GetCurrentTimePoint", [](ipc::Request&, ipc::Response& out) {
      auto lock = lock_started();
      const std::int64_t sec = steady_seconds(time_state());
      out.push_u64(static_cast<std::uint64_t>(sec));
      out.push_bytes(kSourceId, 16);
      return 0u;
    });
    s.add_command(2, "GetTestOffset", [](ipc::Request&, ipc::Response& out) {
      auto lock = lock_started();
      out.push_u64(static_cast<std::uint64_t>(time_state().test_offset));
      return 0u;
    });
    s.add_command(3, "SetTestOffset", [permissions](ipc::Request& r, ipc::Response&) {
      if (!(permissions & 0x10)) return kResultTimePermission;
      auto lock = lock_started();
      TimeState& st = time_state();
      const auto offset = static_cast<std::int64_t>(r.u64(0));
      if (!steady_offsets_ok(st, st.internal_offset, offset)) return kResultTimeOverflow;
      st.test_offset = offset;
      write_time_shared_memory();
      return 0u;
    });
    s.add_command(100, "GetRtcValue", [](ipc::Request&, ipc::Response& out) {
      out.push_u64(static_cast<std::uint64_t>(host_seconds() - 946684800));
      return 0u;
    });
    s.add_command(101, "IsRtcResetDetected", [](ipc::Request&, ipc::Response& out) {
      out.data.push_back(0);
      return 0u;
    });
    s.add_command(102, "GetSetupResultValue", [](ipc::Request&, ipc::Response& out) {
      out.push_u32(0);
      return 0u;
    });
    s.add_command(200, "GetInternalOffset", [](ipc::Request&, ipc::Response& out) {
      auto lock = lock_started();
      out.push_u64(static_cast<std::uint64_t>(time_state().internal_offset));
      return 0u;
    });
  });
}

std::unique_lock<std::mutex> lock_time_state() { return lock_started(); }
std::int64_t steady_seconds_now() { return steady_seconds(time_state()); }

void register_time() {
  struct Entry {
    const char* name;
    std::uint32_t permissions;
  };
  static const Entry kEntries[] = {{"time:u", 0}, {"time:a", 11}, {"time:s", 4}, {"time:r", 16}};
  for (const Entry& e : kEntries) {
    ipc::register_service(e.name, [e] { return make_static(e.name, e.permissions); });
  }
}

void reset_time() {
  std::lock_guard<std::mutex> lock(time_mutex());
  TimeState& s = time_state();
  if (s.initialised) reset_time_state();
}

}  // namespace vexa::services
