#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/time_zone.h"
#include "src/common/settings/log_capture.h"

extern char** environ;

namespace TZ = Common::TimeZone;
using std::chrono::seconds;

namespace {

void UseZone(const std::string& zone) {
    ::setenv("TZ", zone.c_str(), 1);
    ::tzset();
}

struct Reference {
    std::string zone;
    std::time_t when;
    long offset;
    bool dst;
};

// Offsets and daylight-saving flags as Python's zoneinfo reads the same
// database, for an independent check of the C library path.
std::vector<Reference> ReadReference(const std::vector<std::pair<std::string, std::time_t>>& asks) {
    std::vector<std::string> args{"python3", TZ_REFERENCE_SCRIPT};
    for (const auto& [zone, when] : asks) {
        args.push_back(zone + "@" + std::to_string(when));
    }
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    int pipe_fds[2];
    EXPECT_EQ(::pipe(pipe_fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    EXPECT_EQ(spawned, 0) << "python3 is needed for the reference offsets";
    std::string output;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(pipe_fds[0], buffer, sizeof(buffer))) > 0) {
        output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    if (spawned == 0) {
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::vector<Reference> refs;
    std::istringstream in{output};
    Reference r;
    long long when = 0;
    int dst = 0;
    while (in >> r.zone >> when >> r.offset >> dst) {
        r.when = static_cast<std::time_t>(when);
        r.dst = dst != 0;
        refs.push_back(r);
    }
    EXPECT_EQ(refs.size(), asks.size());
    return refs;
}

constexpr std::time_t kJan2021 = 1610712000;     // 2021-01-15 12:00 UTC
constexpr std::time_t kJul2021 = 1626350400;     // 2021-07-15 12:00 UTC
constexpr std::time_t kLeapDay2024 = 1709208000; // 2024-02-29 12:00 UTC
constexpr std::time_t kNewYear2025 = 1735687800; // 2024-12-31 23:30 UTC
constexpr std::time_t kJul2015 = 1436961600;     // 2015-07-15 12:00 UTC

} // namespace

TEST(TimeZone, OffsetsAndDaylightSavingMatchTheDatabase) {
    const std::vector<std::string> zones{
        "Asia/Kolkata",       "Asia/Kathmandu",   "America/St_Johns",  "Australia/Adelaide",
        "Australia/Lord_Howe", "Australia/Darwin", "Australia/Eucla",   "Pacific/Chatham",
        "Asia/Tehran",        "Asia/Kabul",       "Pacific/Marquesas", "Indian/Cocos",
        "Europe/Berlin",      "America/Los_Angeles", "UTC",            "Pacific/Kiritimati",
        "Etc/GMT-2",          "Etc/GMT+5",        "America/Sao_Paulo", "Asia/Tokyo",
    };
    std::vector<std::pair<std::string, std::time_t>> asks;
    for (const auto& zone : zones) {
        for (std::time_t when : {kJan2021, kJul2021, kLeapDay2024, kNewYear2025, kJul2015}) {
            asks.emplace_back(zone, when);
        }
    }
    for (const auto& ref : ReadReference(asks)) {
        UseZone(ref.zone);
        SCOPED_TRACE(testing::Message() << ref.zone << " at " << ref.when);
        EXPECT_EQ(TZ::Detail::OffsetSecondsAt(ref.when).count(), ref.offset);
        EXPECT_EQ(TZ::Detail::IsDaylightSavingAt(ref.when), ref.dst);
    }
}

TEST(TimeZone, NamesForTheOffsetsOfKnownPlaces) {
    SettingsTest::StartLogging();
    struct Case {
        const char* zone;
        std::time_t when;
        const char* expected;
    };
    const std::vector<Case> cases{
        {"Asia/Kolkata", kJan2021, "Asia/Calcutta"},
        {"Asia/Kathmandu", kJul2021, "Asia/Kathmandu"},
        {"America/St_Johns", kJan2021, "Canada/Newfoundland"},
        {"America/St_Johns", kJul2021, "Canada/Newfoundland"},
        {"Australia/Adelaide", kJan2021, "Australia/Adelaide"},
        {"Australia/Adelaide", kJul2021, "Australia/Darwin"},
        {"Australia/Lord_Howe", kJan2021, "Etc/GMT-11"},
        {"Australia/Lord_Howe", kJul2021, "Australia/Lord_Howe"},
        {"Pacific/Chatham", kJan2021, "Pacific/Chatham"},
        {"Pacific/Chatham", kJul2021, "Pacific/Chatham"},
        {"Asia/Tehran", kJul2015, "Asia/Tehran"},
        {"Asia/Tehran", kJan2021, "Asia/Tehran"},
        {"Europe/Berlin", kJan2021, "Etc/GMT-1"},
        {"America/Los_Angeles", kJan2021, "Etc/GMT+8"},
        {"UTC", kJan2021, "Etc/GMT"},
        {"Pacific/Marquesas", kJan2021, "Pacific/Marquesas"},
    };
    for (const auto& c : cases) {
        UseZone(c.zone);
        SCOPED_TRACE(testing::Message() << c.zone << " at " << c.when);
        EXPECT_EQ(TZ::Detail::ZoneForOffset(TZ::Detail::OffsetSecondsAt(c.when),
                                            TZ::Detail::IsDaylightSavingAt(c.when)),
                  c.expected);
    }
}

// The Etc zones count west as positive: every whole-hour zone maps back to itself.
TEST(TimeZone, EtcZonesMapBackToThemselves) {
    const std::time_t now = std::time(nullptr);
    std::vector<std::pair<std::string, std::time_t>> asks;
    for (int hours = -14; hours <= 12; ++hours) {
        const std::string zone = hours == 0 ? "Etc/GMT"
                                 : hours < 0 ? "Etc/GMT" + std::to_string(hours)
                                             : "Etc/GMT+" + std::to_string(hours);
        asks.emplace_back(zone, now);
    }
    for (const auto& ref : ReadReference(asks)) {
        UseZone(ref.zone);
        EXPECT_EQ(TZ::GetCurrentOffsetSeconds().count(), ref.offset) << ref.zone;
        EXPECT_EQ(TZ::FindSystemTimeZone(), ref.zone);
    }
}

TEST(TimeZone, UnlistedMinutesFallBackToTheWholeHour) {
    SettingsTest::StartLogging();
    SettingsTest::LogCapture log;
    EXPECT_EQ(TZ::Detail::ZoneForOffset(seconds{4 * 3600 + 15 * 60}, false), "Etc/GMT-4");
    EXPECT_EQ(TZ::Detail::ZoneForOffset(seconds{-(5 * 3600 + 20 * 60)}, true), "Etc/GMT+5");
    EXPECT_EQ(TZ::Detail::ZoneForOffset(seconds{-30 * 60}, false), "Etc/GMT");
    const auto lines = log.Lines("not handled");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("Common <Error>"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("Time zone 415 not handled, defaulting to hour offset."),
              std::string::npos);
    EXPECT_NE(lines[1].find("Time zone -52000 not handled"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("Time zone -30 not handled"), std::string::npos) << lines[2];
}

TEST(TimeZone, NameList) {
    const auto& names = TZ::GetTimeZoneStrings();
    ASSERT_EQ(names.size(), 46u);
    EXPECT_EQ(names[0], "GMT");
    EXPECT_EQ(names[1], "GMT");
    EXPECT_EQ(names[12], "GMT");
    EXPECT_EQ(names[11], "GB-Eire");
    EXPECT_EQ(names[31], "NZ-CHAT");
    EXPECT_EQ(names[43], "W-SU");
    EXPECT_EQ(names[45], "Zulu");
    EXPECT_EQ(TZ::GetDefaultTimeZone(), "GMT");
    // Every entry after the automatic one is a zone the system's database knows.
    for (std::size_t i = 1; i < names.size(); ++i) {
        EXPECT_TRUE(std::ifstream{"/usr/share/zoneinfo/" + std::string{names[i]}}.good())
            << names[i];
    }
}

// Every name the offset lookup can give must be a zone the database knows,
// or whoever looks it up finds nothing.
TEST(TimeZone, EveryAnswerIsAZoneOfTheDatabase) {
    const std::vector<std::pair<int, bool>> offsets_minutes{
        {330, false},  {570, false},   {525, false}, {630, true},  {630, false},
        {390, false},  {765, false},   {825, true},  {-210, false}, {-150, true},
        {270, false},  {210, false},   {270, true},  {345, false}, {-570, false},
    };
    for (const auto& [minutes, dst] : offsets_minutes) {
        const std::string zone = TZ::Detail::ZoneForOffset(seconds{minutes * 60}, dst);
        EXPECT_NE(zone.rfind("Etc/", 0), 0u) << minutes << " minutes should have a named zone";
        EXPECT_TRUE(std::ifstream{"/usr/share/zoneinfo/" + zone}.good()) << zone;
    }
    for (int hours = -12; hours <= 14; ++hours) {
        const std::string zone = TZ::Detail::ZoneForOffset(seconds{hours * 3600}, false);
        EXPECT_TRUE(std::ifstream{"/usr/share/zoneinfo/" + zone}.good()) << zone;
    }
}
