#pragma once
// Time-zone names for the time-zone setting, and a zone name for the host's
// current offset when the system cannot name its zone.

#include <array>
#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

namespace Common::TimeZone {

// Indexed by the time-zone setting's value; entry 0 stands for the automatic choice.
const std::array<std::string_view, 46>& GetTimeZoneStrings();

std::string GetDefaultTimeZone();

// A zone of the IANA database for the host's current offset from UTC: a named
// zone for offsets that are not whole hours, else the matching Etc/GMT zone.
std::string FindSystemTimeZone();

std::chrono::seconds GetCurrentOffsetSeconds();

namespace Detail {
// The host's offset east of UTC, and whether daylight saving is in force, at `when`.
std::chrono::seconds OffsetSecondsAt(std::time_t when);
bool IsDaylightSavingAt(std::time_t when);
// The zone name for an offset, by the rules of FindSystemTimeZone.
std::string ZoneForOffset(std::chrono::seconds offset, bool daylight_saving);
} // namespace Detail

} // namespace Common::TimeZone
