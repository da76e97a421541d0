// Time-zone rules built from the tz database, the two conversions, and the
// time-zone service over them.

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "runtime/config/temp_dir.h"
#include "runtime/guest/log_capture.h"
#include "services/time/time_service.h"
#include "services/time/time_zone_rule.h"
#include "services_test_support.h"

extern char** environ;

namespace vexa::services {
namespace {

using test::Call;

std::vector<std::uint8_t> rule_for(const std::string& zone) {
  std::vector<std::uint8_t> rule(kTimeZoneRuleSize, 0);
  EXPECT_TRUE(build_time_zone_rule_for(zone, rule.data())) << zone;
  return rule;
}

CalendarTime calendar(int y, int mo, int d, int h, int mi, int s) {
  CalendarTime c;
  c.year = static_cast<std::int16_t>(y);
  c.month = static_cast<std::uint8_t>(mo);
  c.day = static_cast<std::uint8_t>(d);
  c.hour = static_cast<std::uint8_t>(h);
  c.minute = static_cast<std::uint8_t>(mi);
  c.second = static_cast<std::uint8_t>(s);
  return c;
}

TEST(TimeZoneRule, UtcRuleAtZero) {
  std::vector<std::uint8_t> rule(kTimeZoneRuleSize, 0xEE);
  MakeUtcRule(rule.data());
  CalendarTime c;
  CalendarAdditionalInfo info;
  ASSERT_TRUE(rule_to_calendar_time(rule.data(), 0, c, info));
  EXPECT_EQ(c.year, 1970);
  EXPECT_EQ(c.month, 1);
  EXPECT_EQ(c.day, 1);
  EXPECT_EQ(c.hour + c.minute + c.second, 0);
  EXPECT_EQ(info.day_of_week, 4u);
  EXPECT_EQ(info.day_of_year, 0u);
  EXPECT_STREQ(std::string(info.abbreviation, 8).c_str(), "UTC");
  EXPECT_EQ(info.utc_offset, 0);
  EXPECT_EQ(info.is_dst, 0u);
}

TEST(TimeZoneRule, BerlinGapAndRepeatedHour) {
  const auto rule = rule_for("Europe/Berlin");
  std::int64_t out[2] = {};
  EXPECT_EQ(rule_to_posix_time(rule.data(), calendar(2024, 3, 31, 2, 30, 0), out), 0);
  ASSERT_EQ(rule_to_posix_time(rule.data(), calendar(2024, 10, 27, 2, 30, 0), out), 2);
  EXPECT_EQ(out[0], 1729989000);
  EXPECT_EQ(out[1], 1729992600);
  ASSERT_EQ(rule_to_posix_time(rule.data(), calendar(2024, 7, 1, 12, 0, 0), out), 1);
  EXPECT_EQ(out[0], 1719828000);
  // A day past the month's end rolls into the next month.
  ASSERT_EQ(rule_to_posix_time(rule.data(), calendar(2023, 2, 29, 12, 0, 0), out), 1);
  EXPECT_EQ(out[0], 1677668400);  // 2023-03-01 12:00 CET
  EXPECT_EQ(rule_to_posix_time(rule.data(), calendar(2024, 13, 1, 0, 0, 0), out), 0);
  CalendarTime c;
  CalendarAdditionalInfo info;
  ASSERT_TRUE(rule_to_calendar_time(rule.data(), 1729989000, c, info));
  EXPECT_EQ(std::string(info.abbreviation), "CEST");
  EXPECT_EQ(info.is_dst, 1u);
  EXPECT_EQ(info.utc_offset, 7200);
  ASSERT_TRUE(rule_to_calendar_time(rule.data(), 1729992600, c, info));
  EXPECT_EQ(std::string(info.abbreviation), "CET");
  EXPECT_EQ(c.hour, 2);
  EXPECT_EQ(c.minute, 30);
}

TEST(TimeZoneRule, TypesAndAbbreviationsAreShared) {
  const auto tokyo = rule_for("Asia/Tokyo");
  std::int32_t counts[3];
  std::memcpy(counts, tokyo.data(), 12);
  EXPECT_EQ(counts[1], 1);  // one type since 1970: JST
  EXPECT_EQ(counts[0], 0);
  EXPECT_EQ(counts[2], 4);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(tokyo.data() + 11064)), "JST");
  const auto berlin = rule_for("Europe/Berlin");
  std::memcpy(counts, berlin.data(), 12);
  EXPECT_EQ(counts[1], 2);
  EXPECT_GT(counts[0], 100);
  std::int32_t default_offset;
  std::memcpy(&default_offset, berlin.data() + 9016, 4);
  EXPECT_EQ(default_offset, 3600);
}

TEST(TimeZoneRule, MalformedRulesAreRefused) {
  auto rule = rule_for("Europe/Berlin");
  CalendarTime c;
  CalendarAdditionalInfo info;
  std::int64_t out[2];
  auto broken = rule;
  std::int64_t later = 0;
  std::memcpy(broken.data() + 16 + 8, &later, 8);  // times no longer increasing
  EXPECT_FALSE(rule_is_valid(broken.data()));
  EXPECT_FALSE(rule_to_calendar_time(broken.data(), 0, c, info));
  EXPECT_EQ(rule_to_posix_time(broken.data(), calendar(2024, 1, 1, 0, 0, 0), out), 0);
  broken = rule;
  broken[8016] = 200;  // a type that does not exist
  EXPECT_FALSE(rule_is_valid(broken.data()));
  broken = rule;
  const std::int32_t no_types = 0;
  std::memcpy(broken.data() + 4, &no_types, 4);
  EXPECT_FALSE(rule_is_valid(broken.data()));
}

TEST(TimeZoneRule, CycleFlagsMoveByWholeCycles) {
  std::vector<std::uint8_t> rule(kTimeZoneRuleSize, 0);
  MakeUtcRule(rule.data());
  // Two transitions to type 0 that span one whole cycle.
  const std::int32_t two = 2;
  const std::int64_t cycle = 12622780800;
  std::memcpy(rule.data(), &two, 4);
  std::memcpy(rule.data() + 16 + 8, &cycle, 8);
  rule[12] = 1;                        // cycle after
  rule[13] = 1;                        // cycle before
  CalendarTime c;
  CalendarAdditionalInfo info;
  ASSERT_TRUE(rule_to_calendar_time(rule.data(), 2 * cycle + 86400 + 3661, c, info));
  EXPECT_EQ(c.year, 2770);
  EXPECT_EQ(c.day, 2);
  EXPECT_EQ(c.hour, 1);
  EXPECT_EQ(info.day_of_year, 1u);
  EXPECT_EQ(info.day_of_week, 5u);  // 400 years are whole weeks
  ASSERT_TRUE(rule_to_calendar_time(rule.data(), -86400, c, info));
  EXPECT_EQ(c.year, 1969);
  EXPECT_EQ(c.month, 12);
  EXPECT_EQ(c.day, 31);
  EXPECT_EQ(info.day_of_year, 364u);
  // Out of the 16-bit year range even after moving.
  EXPECT_FALSE(rule_to_calendar_time(rule.data(), 40000ll * 31556952, c, info));
  std::int64_t out[2];
  ASSERT_EQ(rule_to_posix_time(rule.data(), calendar(2770, 1, 2, 1, 1, 1), out), 1);
  EXPECT_EQ(out[0], 2 * cycle + 86400 + 3661);
}

// Guest rules with offsets and transitions at the ends of their ranges: the
// conversions answer false or a correct date, never wrap.
TEST(TimeZoneRule, GuestExtremesNeverOverflow) {
  auto make = [](std::int32_t offset, std::int64_t first, std::int64_t last, bool cycle) {
    std::vector<std::uint8_t> rule(kTimeZoneRuleSize, 0);
    MakeUtcRule(rule.data());
    std::memcpy(rule.data() + 9016, &offset, 4);
    const std::int32_t two = 2;
    std::memcpy(rule.data(), &two, 4);
    std::memcpy(rule.data() + 16, &first, 8);
    std::memcpy(rule.data() + 24, &last, 8);
    rule[12] = rule[13] = cycle ? 1 : 0;
    return rule;
  };
  CalendarTime c;
  CalendarAdditionalInfo info;
  const std::int64_t kTimes[] = {INT64_MIN, INT64_MIN + 1, INT64_MIN + 86399, -1, 0, INT64_MAX - 86400, INT64_MAX - 1,
                                 INT64_MAX};
  const std::vector<std::vector<std::uint8_t>> rules = {
      make(INT32_MAX, 0, 1, false),
      make(INT32_MIN, 0, 1, false),
      make(INT32_MAX, INT64_MAX - 1, INT64_MAX, true),
      make(INT32_MIN, INT64_MIN, INT64_MIN + 1, true),
      make(0, INT64_MIN, INT64_MAX, true),
      make(INT32_MAX, -1, 0, true),
  };
  for (std::size_t i = 0; i < rules.size(); ++i) {
    for (const std::int64_t t : kTimes) {
      SCOPED_TRACE(std::to_string(i) + " @ " + std::to_string(t));
      if (!rule_to_calendar_time(rules[i].data(), t, c, info)) continue;
      // A date came back: it must be the right one for the type's offset,
      // once the whole cycles the rule allows are taken out.
      std::int32_t offset;
      std::memcpy(&offset, rules[i].data() + 9016, 4);
      const __int128 local = __int128(t) + offset;
      const __int128 days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
      EXPECT_EQ(c.hour, static_cast<int>((local - days * 86400) / 3600));
      EXPECT_EQ(info.day_of_week, static_cast<std::uint32_t>(((days + 4) % 7 + 7) % 7));
      EXPECT_EQ(info.utc_offset, offset);
    }
    std::int64_t out[2];
    rule_to_posix_time(rules[i].data(), calendar(INT16_MAX, 12, 31, 23, 59, 59), out);
    rule_to_posix_time(rules[i].data(), calendar(INT16_MIN, 1, 1, 0, 0, 0), out);
  }
  // The plain case keeps working at the edge of what a year can hold.
  const auto utc = make(0, 0, 1, false);
  ASSERT_TRUE(rule_to_calendar_time(utc.data(), 253402300799, c, info));  // 9999-12-31 23:59:59
  EXPECT_EQ(c.year, 9999);
  EXPECT_EQ(c.second, 59);
  EXPECT_FALSE(rule_to_calendar_time(make(INT32_MAX, 0, 1, false).data(), INT64_MAX - 100, c, info));
}

TEST(TimeZoneRule, UnknownOrUnsafeZonesFallBackToUtc) {
  std::vector<std::uint8_t> rule(kTimeZoneRuleSize, 0);
  EXPECT_FALSE(build_time_zone_rule_for("Nowhere/Atlantis", rule.data()));
  EXPECT_FALSE(build_time_zone_rule_for("../../etc/passwd", rule.data()));
  EXPECT_FALSE(build_time_zone_rule_for("/etc/localtime", rule.data()));
  setenv("TZ", "Nowhere/Atlantis", 1);
  std::string name;
  EXPECT_FALSE(BuildTimeZoneRule(rule.data(), &name));
  EXPECT_EQ(name, "UTC");
  std::int32_t counts[3];
  std::memcpy(counts, rule.data(), 12);
  EXPECT_EQ(counts[0], 0);
  EXPECT_EQ(counts[1], 1);
  setenv("TZ", ":Europe/Berlin", 1);
  EXPECT_TRUE(BuildTimeZoneRule(rule.data(), &name));
  EXPECT_EQ(name, "Europe/Berlin");
}

// The host zone as TZ and /etc/localtime give it.
TEST(TimeZoneRule, HostZoneFromTzAndLocaltime) {
  TempDir dir;
  const std::string link = dir.file("localtime");
  std::filesystem::create_symlink(zoneinfo_dir() + "/Europe/Berlin", link);
  const auto berlin = rule_for("Europe/Berlin");
  const auto tokyo = rule_for("Asia/Tokyo");
  // Same answers as the reference rule at a few instants either side of
  // the changes.
  auto same_as = [](const std::vector<std::uint8_t>& rule, const std::vector<std::uint8_t>& reference) {
    for (const std::int64_t t : {0ll, 1711846799ll, 1711846800ll, 1719792000ll, 1729990799ll, 1729990800ll}) {
      CalendarTime a, b;
      CalendarAdditionalInfo ai, bi;
      if (!rule_to_calendar_time(rule.data(), t, a, ai) || !rule_to_calendar_time(reference.data(), t, b, bi))
        return false;
      if (std::memcmp(&a, &b, sizeof a) != 0 || ai.utc_offset != bi.utc_offset || ai.is_dst != bi.is_dst)
        return false;
    }
    return true;
  };
  struct Case {
    const char* tz;  // null: unset
    const char* name;
    const std::vector<std::uint8_t>* reference;
  };
  const std::string colon_link = ":" + link;
  const Case cases[] = {
      {colon_link.c_str(), "Europe/Berlin", &berlin},
      {link.c_str(), "Europe/Berlin", &berlin},
      {nullptr, "Europe/Berlin", &berlin},
      {"", "Europe/Berlin", &berlin},
      {"Asia/Tokyo", "Asia/Tokyo", &tokyo},
      {":Asia/Tokyo", "Asia/Tokyo", &tokyo},
      {"CET-1CEST,M3.5.0,M10.5.0/3", "CET-1CEST,M3.5.0,M10.5.0/3", &berlin},
      {"JST-9", "JST-9", &tokyo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz ? c.tz : "(unset)");
    LogCapture log;
    std::vector<std::uint8_t> rule(kTimeZoneRuleSize, 0);
    std::string name;
    // An empty TZ means UTC to the C library; it is no fallback.
    if (c.tz && *c.tz == '\0') {
      EXPECT_TRUE(build_host_zone_rule(c.tz, link, rule.data(), &name));
      EXPECT_EQ(name, "UTC");
      EXPECT_TRUE(log.messages("time", "host time zone").empty());
      continue;
    }
    EXPECT_TRUE(build_host_zone_rule(c.tz, link, rule.data(), &name));
    EXPECT_EQ(name, c.name);
    EXPECT_TRUE(same_as(rule, *c.reference));
    EXPECT_TRUE(log.messages("time", "host time zone").empty());
  }
  for (const char* bad : {"Nowhere/Atlantis", "CET-1CEST", "../../etc/passwd", "/nonexistent/zone", "/dev/zero", ":"}) {
    SCOPED_TRACE(bad);
    LogCapture log;
    std::vector<std::uint8_t> rule(kTimeZoneRuleSize, 0xEE);
    std::string name;
    const bool colon_only = std::string(bad) == ":";
    // ":" alone names the default file, which is usable.
    EXPECT_EQ(build_host_zone_rule(bad, colon_only ? link : "/nonexistent/localtime", rule.data(), &name),
              colon_only);
    if (colon_only) continue;
    EXPECT_EQ(name, "UTC");
    std::int32_t counts[3];
    std::memcpy(counts, rule.data(), 12);
    EXPECT_EQ(counts[0], 0);
    EXPECT_EQ(counts[1], 1);
    EXPECT_EQ(log.messages("time", "using UTC").size(), 1u);
  }
}

// The real default: with TZ unset or naming /etc/localtime, the zone is the
// one the system's /etc/localtime names.
TEST(TimeZoneRule, HostZoneFromSystemLocaltime) {
  std::error_code ec;
  const auto target = std::filesystem::weakly_canonical("/etc/localtime", ec).string();
  const auto at = target.rfind("zoneinfo/");
  if (ec || at == std::string::npos) GTEST_SKIP() << "/etc/localtime is no link into the tz database";
  std::string expected = target.substr(at + 9);
  std::vector<std::uint8_t> reference(kTimeZoneRuleSize, 0);
  if (!build_time_zone_rule_for(expected, reference.data())) GTEST_SKIP() << expected << " is not readable";
  for (const std::string prefix : {"Etc/", ""})
    if (expected == prefix + "UTC" || expected == prefix + "UCT" || expected == prefix + "Universal" ||
        expected == prefix + "Zulu" || expected == prefix + "GMT")
      expected = "UTC";
  const char* saved = std::getenv("TZ");
  const std::string saved_value = saved ? saved : "";
  for (const char* tz : {static_cast<const char*>(nullptr), ":/etc/localtime", "/etc/localtime"}) {
    SCOPED_TRACE(tz ? tz : "(unset)");
    if (tz) setenv("TZ", tz, 1); else unsetenv("TZ");
    LogCapture log;
    std::vector<std::uint8_t> rule(kTimeZoneRuleSize, 0);
    std::string name;
    EXPECT_TRUE(BuildTimeZoneRule(rule.data(), &name));
    EXPECT_EQ(name, expected);
    EXPECT_EQ(rule, reference);
    EXPECT_TRUE(log.messages("time", "using UTC").empty());
  }
  if (saved) setenv("TZ", saved_value.c_str(), 1); else unsetenv("TZ");
}

void put_be32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

// A TZif file without transitions whose footer carries the rule, the way
// "slim" databases store zones.
std::string slim_tzif(const std::string& footer) {
  std::string block;
  const std::uint32_t counts[6] = {0, 0, 0, 0, 1, 4};
  std::string header = "TZif2";
  header.append(15, '\0');
  for (auto c : counts) put_be32(header, c);
  block = header;
  put_be32(block, 3600);
  block.push_back(0);
  block.push_back(0);
  block.append("CET", 4);
  return block + block + "\n" + footer + "\n";
}

TEST(TimeZoneRule, FooterRuleExtendsSlimFiles) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "Test");
  write_all(dir.file("Test/Slim"), slim_tzif("CET-1CEST,M3.5.0,M10.5.0/3"));
  write_all(dir.file("Test/South"), slim_tzif("<-03>3<-02>,M10.1.0/0,M2.3.0/0"));
  setenv("TZDIR", dir.path().c_str(), 1);
  const auto slim = rule_for("Test/Slim");
  std::int64_t out[2] = {};
  EXPECT_EQ(rule_to_posix_time(slim.data(), calendar(2024, 3, 31, 2, 30, 0), out), 0);
  ASSERT_EQ(rule_to_posix_time(slim.data(), calendar(2024, 10, 27, 2, 30, 0), out), 2);
  EXPECT_EQ(out[0], 1729989000);
  EXPECT_EQ(out[1], 1729992600);
  CalendarTime c;
  CalendarAdditionalInfo info;
  ASSERT_TRUE(rule_to_calendar_time(slim.data(), 2140045200 - 1, c, info));  // 2037-10-25 00:59:59 UTC
  EXPECT_EQ(std::string(info.abbreviation), "CEST");
  ASSERT_TRUE(rule_to_calendar_time(slim.data(), 2140045200, c, info));
  EXPECT_EQ(std::string(info.abbreviation), "CET");
  ASSERT_TRUE(rule_to_calendar_time(slim.data(), 0, c, info));
  EXPECT_EQ(c.hour, 1);

  const auto south = rule_for("Test/South");
  ASSERT_TRUE(rule_to_calendar_time(south.data(), 1704067200, c, info));  // 2024-01-01: summer there
  EXPECT_EQ(std::string(info.abbreviation), "-02");
  EXPECT_EQ(info.utc_offset, -7200);
  ASSERT_TRUE(rule_to_calendar_time(south.data(), 1719792000, c, info));  // 2024-07-01
  EXPECT_EQ(info.utc_offset, -10800);
}

// Runs python3 with the script and answers its standard output.
std::string run_python(const std::string& script) {
  int out[2];
  if (pipe(out) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const char* argv[] = {"python3", "-c", script.c_str(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "python3", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  char buffer[65536];
  for (ssize_t n; rc == 0 && (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  if (rc == 0) waitpid(pid, &status, 0);
  return rc == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : std::string();
}

const char* const kZones[] = {
    "Europe/London",   "Africa/Abidjan",      "Europe/Berlin",     "Europe/Budapest",    "Europe/Warsaw",
    "Europe/Paris",    "Africa/Lagos",        "Europe/Bucharest",  "Europe/Helsinki",    "Europe/Chisinau",
    "Africa/Cairo",    "Europe/Moscow",       "Europe/Istanbul",   "Asia/Jerusalem",     "Asia/Dubai",
    "Asia/Kolkata",    "Asia/Shanghai",       "Asia/Tokyo",        "Asia/Seoul",         "Asia/Singapore",
    "Australia/Perth", "Australia/Sydney",    "Pacific/Auckland",  "Pacific/Honolulu",   "America/Anchorage",
    "America/Los_Angeles", "America/Phoenix", "America/Denver",    "America/Chicago",    "America/Mexico_City",
    "America/New_York", "America/Halifax",    "America/St_Johns",  "America/Sao_Paulo",  "America/Bogota",
    "UTC",
};

TEST(TimeZoneRule, GridMatchesPythonZoneinfo) {
  std::string zones;
  for (const char* z : kZones) zones += std::string("'") + z + "',";
  const std::string script =
      "import datetime, zoneinfo\n"
      "for name in [" + zones + "]:\n"
      "    z = zoneinfo.ZoneInfo(name)\n"
      "    def show(t):\n"
      "        d = datetime.datetime.fromtimestamp(t, z)\n"
      "        print(name, t, d.year, d.month, d.day, d.hour, d.minute, d.second,\n"
      "              int(d.utcoffset().total_seconds()), 1 if d.dst() else 0, d.tzname(), d.weekday(),\n"
      "              d.timetuple().tm_yday - 1)\n"
      "    def kind(t):\n"
      "        d = datetime.datetime.fromtimestamp(t, z)\n"
      "        return (d.utcoffset(), d.dst(), d.tzname())\n"
      "    step = 86400 * 11 + 3607\n"
      "    for t in range(0, 2145916800, step):\n"
      "        show(t)\n"
      "        lo, hi = t, min(t + step, 2145916799)\n"
      "        if kind(lo) != kind(hi):\n"
      "            while hi - lo > 1:\n"
      "                mid = (lo + hi) // 2\n"
      "                if kind(mid) == kind(lo): lo = mid\n"
      "                else: hi = mid\n"
      "            for u in (hi - 1, hi, hi + 1, hi + 1800): show(u)\n";
  const std::string reference = run_python(script);
  ASSERT_FALSE(reference.empty()) << "python3 with zoneinfo is needed for the reference";
  std::istringstream lines(reference);
  std::string zone, current, abbreviation;
  std::vector<std::uint8_t> rule;
  std::int64_t t;
  int y, mo, d, h, mi, s, offset, dst, weekday, yday;
  std::size_t checked = 0, mismatches = 0;
  while (lines >> zone >> t >> y >> mo >> d >> h >> mi >> s >> offset >> dst >> abbreviation >> weekday >> yday) {
    if (zone != current) {
      current = zone;
      rule = rule_for(zone);
    }
    CalendarTime c;
    CalendarAdditionalInfo info;
    ASSERT_TRUE(rule_to_calendar_time(rule.data(), t, c, info)) << zone << " " << t;
    const bool same = c.year == y && c.month == mo && c.day == d && c.hour == h && c.minute == mi && c.second == s &&
                      info.utc_offset == offset && static_cast<int>(info.is_dst) == dst &&
                      std::string(info.abbreviation, strnlen(info.abbreviation, 8)) == abbreviation &&
                      static_cast<int>(info.day_of_week) == (weekday + 1) % 7 && static_cast<int>(info.day_of_year) == yday;
    std::int64_t back[2] = {};
    const int n = rule_to_posix_time(rule.data(), c, back);
    const bool found = (n >= 1 && back[0] == t) || (n == 2 && back[1] == t);
    if (!same || !found) {
      if (++mismatches < 10)
        ADD_FAILURE() << zone << " t=" << t << " got " << c.year << "-" << int(c.month) << "-" << int(c.day) << " "
                      << int(c.hour) << ":" << int(c.minute) << " off " << info.utc_offset << " dst " << info.is_dst
                      << " " << info.abbreviation << " back " << n;
    }
    ++checked;
  }
  EXPECT_GT(checked, std::size(kZones) * 2250u);  // the grid plus the transitions
  EXPECT_EQ(mismatches, 0u);
}

// The time-zone service with the host zone set to Berlin.
class TimeZoneService : public ::testing::Test {
 protected:
  void SetUp() override { setenv("TZ", "Europe/Berlin", 1); }
};

std::shared_ptr<ipc::Service> tz_of(std::uint32_t permissions) { return make_tz(permissions); }

TEST_F(TimeZoneService, LocationNames) {
  test::use_settings("[time]\nzone = uTc\n");
  auto tz = tz_of(0);
  Call name;
  name.run(*tz, 0);
  EXPECT_EQ(test::text_at(name.response.data, 0, 36), "UTC");
  Call count;
  count.run(*tz, 2);
  EXPECT_EQ(count.u32(0), 2u);
  std::vector<std::uint8_t> list(72, 0xEE);
  Call all;
  all.in_u32(0).out(list).run(*tz, 3);
  EXPECT_EQ(all.u32(0), 2u);
  EXPECT_EQ(test::text_at(list, 0, 36), "UTC");
  EXPECT_EQ(test::text_at(list, 36, 36), "Europe/Berlin");
  std::vector<std::uint8_t> one(72, 0);
  Call second;
  second.in_u32(1).out(one).run(*tz, 3);
  EXPECT_EQ(second.u32(0), 1u);
  EXPECT_EQ(test::text_at(one, 0, 36), "Europe/Berlin");
  Call past;
  past.in_u32(2).out(one).run(*tz, 3);
  EXPECT_EQ(past.u32(0), 0u);
  std::vector<std::uint8_t> tiny(35, 0);
  Call small;
  small.in_u32(0).out(tiny).run(*tz, 3);
  EXPECT_EQ(small.u32(0), 0u);
}

TEST_F(TimeZoneService, SetDeviceLocationName) {
  test::use_settings("");
  auto a = tz_of(11);
  auto u = tz_of(0);
  Call denied;
  denied.in_text("UTC", 36).run(*u, 1);
  EXPECT_EQ(denied.result, 0x274u);
  Call summer;  // 2024-07-01 10:00 UTC
  summer.in_u64(1719828000).run(*a, 101);
  ASSERT_EQ(summer.result, 0u);
  EXPECT_EQ(summer.response.data[4], 12);
  Call to_utc;
  to_utc.in_text("UTC", 36).run(*a, 1);
  ASSERT_EQ(to_utc.result, 0u);
  Call in_utc;
  in_utc.in_u64(1719828000).run(*a, 101);
  EXPECT_EQ(in_utc.response.data[4], 10);
  Call other;
  other.in_text("Asia/Tokyo", 36).run(*a, 1);
  EXPECT_EQ(other.result, 0x7BA74u);
  Call empty;
  empty.in_text("", 36).run(*a, 1);
  EXPECT_EQ(empty.result, 0x7BA74u);
  Call back;
  back.in_text("Europe/Berlin", 36).run(*a, 1);
  ASSERT_EQ(back.result, 0u);
  Call host;
  host.in_u64(1719828000).run(*a, 101);
  EXPECT_EQ(host.response.data[4], 12);
  Call updated;
  updated.run(*a, 6);
  ASSERT_EQ(updated.response.data.size(), 64u);
  EXPECT_GE(static_cast<std::int64_t>(updated.u64(40)), 3600);
}

TEST_F(TimeZoneService, RuleBuffersAndConversions) {
  test::use_settings("");
  auto tz = tz_of(0);
  std::vector<std::uint8_t> short_rule(kTimeZoneRuleSize - 1, 0), rule(kTimeZoneRuleSize, 0);
  Call too_small;
  too_small.in_text("UTC", 36).out(short_rule).run(*tz, 4);
  EXPECT_EQ(too_small.result, 0x70C74u);
  Call unknown;
  unknown.in_text("Asia/Tokyo", 36).out(rule).run(*tz, 4);
  EXPECT_EQ(unknown.result, 0x7BA74u);
  Call load;
  load.in_text("UTC", 36).out(rule).run(*tz, 4);
  ASSERT_EQ(load.result, 0u);
  Call at_zero;
  at_zero.in_u64(0).in_buffer(rule.data(), rule.size()).run(*tz, 100);
  ASSERT_EQ(at_zero.result, 0u);
  ASSERT_EQ(at_zero.response.data.size(), 32u);
  EXPECT_EQ(at_zero.response.data[0] | (at_zero.response.data[1] << 8), 1970);
  EXPECT_EQ(at_zero.u32(8), 4u);
  EXPECT_EQ(test::text_at(at_zero.response.data, 16, 8), "UTC");
  Call short_buffer;
  short_buffer.in_u64(0).in_buffer(rule.data(), rule.size() - 1).run(*tz, 100);
  EXPECT_EQ(short_buffer.result, 0x70E74u);
  Call no_buffer;
  no_buffer.in_u64(0).run(*tz, 100);
  EXPECT_EQ(no_buffer.result, 0x70E74u);

  Call berlin;
  berlin.in_text("Europe/Berlin", 36).out(rule).run(*tz, 4);
  ASSERT_EQ(berlin.result, 0u);
  const CalendarTime repeated = calendar(2024, 10, 27, 2, 30, 0);
  std::vector<std::uint8_t> two(16, 0), one(8, 0);
  Call both;
  both.in_bytes(&repeated, 8).in_buffer(rule.data(), rule.size()).out(two).run(*tz, 201);
  ASSERT_EQ(both.result, 0u);
  EXPECT_EQ(both.u32(0), 2u);
  std::int64_t times[2];
  std::memcpy(times, two.data(), 16);
  EXPECT_EQ(times[0], 1729989000);
  EXPECT_EQ(times[1], 1729992600);
  Call first_only;
  first_only.in_bytes(&repeated, 8).in_buffer(rule.data(), rule.size()).out(one).run(*tz, 201);
  EXPECT_EQ(first_only.u32(0), 2u);
  std::memcpy(times, one.data(), 8);
  EXPECT_EQ(times[0], 1729989000);
  Call mine;
  mine.in_bytes(&repeated, 8).out(two).run(*tz, 202);
  EXPECT_EQ(mine.u32(0), 2u);
}

}  // namespace
}  // namespace vexa::services
