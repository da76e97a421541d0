#include "common/time_zone.h"

#include <map>

#include <fmt/format.h>

#include "common/logging/log.h"

namespace Common::TimeZone {

namespace {

constexpr std::array<std::string_view, 46> kTimeZoneStrings{
    "GMT",       "GMT",       "CET",       "CST6CDT", "Cuba",    "EET",       "Egypt",
    "Eire",      "EST",       "EST5EDT",   "GB",      "GB-Eire", "GMT",       "GMT+0",
    "GMT-0",     "GMT0",      "Greenwich", "Hongkong", "HST",    "Iceland",   "Iran",
    "Israel",    "Jamaica",   "Japan",     "Kwajalein", "Libya", "MET",       "MST",
    "MST7MDT",   "Navajo",    "NZ",        "NZ-CHAT", "Poland",  "Portugal",  "PRC",
    "PST8PDT",   "ROC",       "ROK",       "Singapore", "Turkey", "UCT",      "Universal",
    "UTC",       "W-SU",      "WET",       "Zulu",
};

// Offsets that are not whole hours, keyed by hours * 100 + minutes east of
// UTC, times 100 while daylight saving is in force.
const std::map<long long, std::string_view>& OffsetZones() {
    static const std::map<long long, std::string_view> zones{
        {530, "Asia/Calcutta"},       {930, "Australia/Darwin"},
        {845, "Australia/Eucla"},     {103000, "Australia/Adelaide"},
        {1030, "Australia/Lord_Howe"}, {630, "Indian/Cocos"},
        {1245, "Pacific/Chatham"},    {134500, "Pacific/Chatham"},
        {-330, "Canada/Newfoundland"}, {-23000, "Canada/Newfoundland"},
        {430, "Asia/Kabul"},          {330, "Asia/Tehran"},
        {43000, "Asia/Tehran"},       {545, "Asia/Kathmandu"},
        {-930, "Pacific/Marquesas"},
    };
    return zones;
}

// Seconds since a common origin, counted the same way for both breakdowns so
// that their difference is the offset.
long long BreakdownSeconds(const std::tm& tm) {
    const long long year = tm.tm_year;
    const long long days = year * 365 + tm.tm_yday + (year - 1) / 4 - (year - 1) / 100;
    return ((days * 24 + tm.tm_hour) * 60 + tm.tm_min) * 60 + tm.tm_sec;
}

} // namespace

const std::array<std::string_view, 46>& GetTimeZoneStrings() {
    return kTimeZoneStrings;
}

std::string GetDefaultTimeZone() {
    return "GMT";
}

namespace Detail {

std::chrono::seconds OffsetSecondsAt(std::time_t when) {
    std::tm local{};
    std::tm utc{};
    ::localtime_r(&when, &local);
    ::gmtime_r(&when, &utc);
    return std::chrono::seconds{BreakdownSeconds(local) - BreakdownSeconds(utc)};
}

bool IsDaylightSavingAt(std::time_t when) {
    std::tm local{};
    ::localtime_r(&when, &local);
    return local.tm_isdst > 0;
}

std::string ZoneForOffset(std::chrono::seconds offset, bool daylight_saving) {
    const long long seconds = offset.count();
    const long long hours = seconds / 3600;
    const long long minutes = seconds / 60 - hours * 60;
    if (minutes != 0) {
        const long long key = (hours * 100 + minutes) * (daylight_saving ? 100 : 1);
        const auto& zones = OffsetZones();
        if (const auto it = zones.find(key); it != zones.end()) {
            return std::string{it->second};
        }
        LOG_ERROR(Common, "Time zone {} not handled, defaulting to hour offset.", key);
    }
    // Etc zones count the other way round: two hours east of UTC is Etc/GMT-2.
    std::string suffix;
    if (seconds >= 3600) {
        suffix = fmt::format("-{:d}", hours);
    } else if (seconds <= -3600) {
        suffix = fmt::format("+{:d}", -hours);
    }
    return fmt::format("Etc/GMT{:s}", suffix);
}

} // namespace Detail

std::chrono::seconds GetCurrentOffsetSeconds() {
    return Detail::OffsetSecondsAt(std::time(nullptr));
}

std::string FindSystemTimeZone() {
    const std::time_t now = std::time(nullptr);
    return Detail::ZoneForOffset(Detail::OffsetSecondsAt(now), Detail::IsDaylightSavingAt(now));
}

} // namespace Common::TimeZone
