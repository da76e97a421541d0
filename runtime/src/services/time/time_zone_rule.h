#pragma once
// The console's time-zone rule: a fixed 16384-byte record of transitions and
// local-time types that the guest's time library also reads. The device rule
// is built from the host's zone in the system's tz database.

#include <cstdint>
#include <string>

namespace vexa::services {

inline constexpr std::size_t kTimeZoneRuleSize = 0x4000;

struct CalendarTime {
  std::int16_t year = 0;
  std::uint8_t month = 0;
  std::uint8_t day = 0;
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  std::uint8_t second = 0;
  std::uint8_t zero = 0;
};
static_assert(sizeof(CalendarTime) == 8);

struct CalendarAdditionalInfo {
  std::uint32_t day_of_week = 0;
  std::uint32_t day_of_year = 0;
  char abbreviation[8] = {};
  std::uint32_t is_dst = 0;
  std::int32_t utc_offset = 0;
};
static_assert(sizeof(CalendarAdditionalInfo) == 24);

// Fills `rule` from the host's zone (TZ, else /etc/localtime). On failure the
// UTC rule is written, the name is "UTC", a warning is logged and the answer
// is false.
bool BuildTimeZoneRule(std::uint8_t* rule, std::string* location_name);
// The same for a named zone of the tz database ("Europe/Berlin").
bool build_time_zone_rule_for(const std::string& location, std::uint8_t* rule);
void MakeUtcRule(std::uint8_t* rule);

bool rule_is_valid(const std::uint8_t* rule);
bool rule_to_calendar_time(const std::uint8_t* rule, std::int64_t time, CalendarTime& calendar,
                           CalendarAdditionalInfo& info);
// Writes up to two instants, earliest first; answers how many.
int rule_to_posix_time(const std::uint8_t* rule, const CalendarTime& calendar, std::int64_t out[2]);

// The folder of the tz database: TZDIR, else /usr/share/zoneinfo.
std::string zoneinfo_dir();
// BuildTimeZoneRule with the value of TZ (null: unset) and the system zone
// file given: TZ may name a database zone, a TZif file ("/etc/localtime",
// optionally after ':') or hold a POSIX rule ("CET-1CEST,M3.5.0,M10.5.0/3").
// An unusable value logs why and gives UTC.
bool build_host_zone_rule(const char* tz, const std::string& localtime_path, std::uint8_t* rule,
                          std::string* location_name);

}  // namespace vexa::services
