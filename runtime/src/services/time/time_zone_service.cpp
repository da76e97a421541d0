// "ITimeZoneService": the device location and conversions between POSIX
// time and calendar time. The service offers exactly two locations, "UTC"
// and the host's zone.

#include <algorithm>
#include <cstring>
#include <memory>

#include "services/time/time_service.h"
#include "services/time/time_zone_rule.h"

namespace vexa::services {
namespace {

constexpr char kSourceId[16] = {'v', 'e', 'x', 'a', '-', 's', 't', 'e', 'a', 'd', 'y', '-', 'c', 'l', 'k', '1'};

std::string request_name(const ipc::Request& r) {
  if (r.size < 36) return {};
  const char* text = reinterpret_cast<const char*>(r.data);
  return std::string(text, strnlen(text, 36));
}

void push_name(ipc::Response& out, const std::string& name) {
  char field[36] = {};
  std::memcpy(field, name.data(), std::min<std::size_t>(name.size(), 35));
  out.push_bytes(field, sizeof field);
}

struct Buffer {
  bool present = false;
  std::uint64_t address = 0;
  std::uint64_t size = 0;
};

Buffer output_buffer(const ipc::Request& r) {
  if (!r.b_buffers.empty() && r.b_buffers[0].address != 0) return {true, r.b_buffers[0].address, r.b_buffers[0].size};
  if (!r.c_buffers.empty()) return {true, r.c_buffers[0].address, r.c_buffers[0].size & 0xFFFFFFFFu};
  return {};
}

Buffer rule_buffer(const ipc::Request& r) {
  if (!r.a_buffers.empty() && r.a_buffers[0].address != 0) return {true, r.a_buffers[0].address, r.a_buffers[0].size};
  if (!r.x_buffers.empty()) return {true, r.x_buffers[0].address, r.x_buffers[0].size & 0xFFFFFFFFu};
  return {};
}

// The guest's rule, copied so that a concurrent guest write cannot change it
// half-way through a conversion.
bool guest_rule(const ipc::Request& r, std::vector<std::uint8_t>& rule) {
  const Buffer b = rule_buffer(r);
  if (!b.present || b.address == 0 || b.size < kTimeZoneRuleSize) return false;
  rule.assign(reinterpret_cast<const std::uint8_t*>(b.address),
              reinterpret_cast<const std::uint8_t*>(b.address) + kTimeZoneRuleSize);
  return true;
}

const std::vector<std::uint8_t>& current_rule() {
  const TimeState& s = time_state();
  return s.use_utc ? s.utc_rule : s.device_rule;
}

std::uint32_t answer_calendar(const std::uint8_t* rule, std::int64_t t, ipc::Response& out) {
  CalendarTime calendar;
  CalendarAdditionalInfo info;
  if (!rule_to_calendar_time(rule, t, calendar, info)) return kResultConversion;
  out.push_bytes(&calendar, sizeof calendar);
  out.push_bytes(&info, sizeof info);
  return 0;
}

std::uint32_t answer_posix(const std::uint8_t* rule, const ipc::Request& r, ipc::Response& out) {
  CalendarTime calendar;
  std::uint8_t raw[8] = {};
  if (r.size > 0) std::memcpy(raw, r.data, std::min<std::uint64_t>(r.size, 8));
  std::memcpy(&calendar, raw, 8);
  std::int64_t times[2] = {};
  int n = rule_to_posix_time(rule, calendar, times);
  if (n >= 3) n = 0;
  const Buffer b = output_buffer(r);
  if (n > 0 && b.address != 0) {
    std::memcpy(reinterpret_cast<void*>(b.address), times, std::min<std::uint64_t>(8ull * n, b.size));
  }
  out.push_u32(static_cast<std::uint32_t>(n));
  return 0;
}

}  // namespace

std::shared_ptr<ipc::Service> make_tz(std::uint32_t permissions) {
  return ipc::make_service("ITimeZoneService", [permissions](ipc::Service& s) {
    s.add_command(0, "GetDeviceLocationName", [](ipc::Request&, ipc::Response& out) {
      auto lock = lock_time_state();
      ensure_time_zone_rules();
      push_name(out, time_state().use_utc ? "UTC" : time_state().device_location_name);
      return 0u;
    });
    s.add_command(1, "SetDeviceLocationName", [permissions](ipc::Request& r, ipc::Response&) {
      if (!(permissions & 0x08)) return kResultTimePermission;
      const std::string name = request_name(r);
      auto lock = lock_time_state();
      ensure_time_zone_rules();
      TimeState& st = time_state();
      if (name == "UTC") {
        st.use_utc = true;
      } else if (name == st.device_location_name) {
        st.use_utc = false;
      } else {
        return kResultUnknownLocation;
      }
      st.location_updated_time = steady_seconds_now();
      return 0u;
    });
    s.add_command(2, "GetTotalLocationNameCount", [](ipc::Request&, ipc::Response& out) {
      auto lock = lock_time_state();
      out.push_u32(static_cast<std::uint32_t>(location_names().size()));
      return 0u;
    });
    s.add_command(3, "LoadLocationNameList", [](ipc::Request& r, ipc::Response& out) {
      const std::uint32_t start = r.u32(0);
      std::vector<std::string> names;
      {
        auto lock = lock_time_state();
        names = location_names();
      }
      const Buffer b = output_buffer(r);
      std::uint64_t count = std::min<std::uint64_t>(b.size / 36, 6);
      count = start >= names.size() ? 0 : std::min<std::uint64_t>(count, names.size() - start);
      std::vector<std::uint8_t> bytes(36 * count, 0);
      for (std::uint64_t i = 0; i < count; ++i) {
        const std::string& n = names[start + i];
        std::memcpy(bytes.data() + 36 * i, n.data(), std::min<std::size_t>(n.size(), 35));
      }
      if (b.address != 0 && !bytes.empty())
        std::memcpy(reinterpret_cast<void*>(b.address), bytes.data(), std::min<std::uint64_t>(bytes.size(), b.size));
      out.push_u32(static_cast<std::uint32_t>(count));
      return 0u;
    });
    s.add_command(4, "LoadTimeZoneRule", [](ipc::Request& r, ipc::Response&) {
      const std::string name = request_name(r);
      const Buffer b = output_buffer(r);
      if (!b.present || b.size != kTimeZoneRuleSize) return kResultRuleBuffer;
      auto lock = lock_time_state();
      ensure_time_zone_rules();
      const TimeState& st = time_state();
      const std::vector<std::uint8_t>* rule = nullptr;
      if (name == "UTC") {
        rule = &st.utc_rule;
      } else if (name == st.device_location_name) {
        rule = &st.device_rule;
      } else {
        return kResultUnknownLocation;
      }
      if (b.address != 0) std::memcpy(reinterpret_cast<void*>(b.address), rule->data(), kTimeZoneRuleSize);
      return 0u;
    });
    s.add_command(5, "GetTimeZoneRuleVersion", [](ipc::Request&, ipc::Response& out) {
      const std::uint8_t zero[16] = {};
      out.push_bytes(zero, sizeof zero);
      return 0u;
    });
    s.add_command(6, "GetDeviceLocationNameAndUpdatedTime", [](ipc::Request&, ipc::Response& out) {
      auto lock = lock_time_state();
      ensure_time_zone_rules();
      const TimeState& st = time_state();
      push_name(out, st.use_utc ? "UTC" : st.device_location_name);
      out.push_u32(0);
      out.push_u64(static_cast<std::uint64_t>(st.location_updated_time));
      out.push_bytes(kSourceId, 16);
      return 0u;
    });
    s.add_command(20, "GetDeviceLocationNameOperationEventReadableHandle", [](ipc::Request&, ipc::Response& out) {
      auto lock = lock_time_state();
      out.copy_handles.push_back(kernel::make_event(time_state().location_event));
      return 0u;
    });
    s.add_command(100, "ToCalendarTime", [](ipc::Request& r, ipc::Response& out) {
      std::vector<std::uint8_t> rule;
      if (!guest_rule(r, rule)) return kResultConversion;
      return answer_calendar(rule.data(), static_cast<std::int64_t>(r.u64(0)), out);
    });
    s.add_command(101, "ToCalendarTimeWithMyRule", [](ipc::Request& r, ipc::Response& out) {
      auto lock = lock_time_state();
      ensure_time_zone_rules();
      return answer_calendar(current_rule().data(), static_cast<std::int64_t>(r.u64(0)), out);
    });
    s.add_command(201, "ToPosixTime", [](ipc::Request& r, ipc::Response& out) {
      std::vector<std::uint8_t> rule;
      if (!guest_rule(r, rule)) return kResultConversion;
      return answer_posix(rule.data(), r, out);
    });
    s.add_command(202, "ToPosixTimeWithMyRule", [](ipc::Request& r, ipc::Response& out) {
      auto lock = lock_time_state();
      ensure_time_zone_rules();
      return answer_posix(current_rule().data(), r, out);
    });
  });
}

}  // namespace vexa::services
