// The clocks of the time services and their permissions.

#include <gtest/gtest.h>

#include <climits>
#include <ctime>
#include <string>

#include "services/time/time_service.h"
#include "services/time/time_zone_rule.h"
#include "services_test_support.h"

namespace vexa::services {
namespace {

using test::Call;

std::shared_ptr<ipc::Service> object(ipc::Service& s, std::uint32_t command) {
  Call c;
  c.run(s, command);
  EXPECT_EQ(c.result, 0u);
  EXPECT_EQ(c.response.objects.size(), 1u);
  return c.response.objects.empty() ? nullptr : c.response.objects[0];
}

std::int64_t current_time(ipc::Service& clock) {
  Call c;
  c.run(clock, 0);
  EXPECT_EQ(c.result, 0u);
  return static_cast<std::int64_t>(c.u64(0));
}

// Within a few seconds: the machine is loaded.
void expect_near(std::int64_t value, std::int64_t expected) {
  EXPECT_LE(std::llabs(value - expected), 5) << value << " vs " << expected;
}

TEST(TimeClocks, EveryClockFollowsTheHost) {
  test::use_settings("");
  auto u = make_static("time:u", 0);
  for (std::uint32_t command : {0u, 1u, 4u, 5u}) {
    auto clock = object(*u, command);
    expect_near(current_time(*clock), std::time(nullptr));
  }
  auto steady = object(*u, 2);
  Call rtc;
  rtc.run(*steady, 100);
  expect_near(static_cast<std::int64_t>(rtc.u64(0)), std::time(nullptr) - 946684800);
  Call point;
  point.run(*steady, 0);
  ASSERT_EQ(point.response.data.size(), 24u);
  EXPECT_GE(static_cast<std::int64_t>(point.u64(0)), 3600);
  EXPECT_LT(static_cast<std::int64_t>(point.u64(0)), 3700);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(point.response.data.data() + 8), 16), "vexa-steady-clk1");
}

TEST(TimeClocks, SetCurrentTimeNeedsThePermission) {
  test::use_settings("");
  auto a = make_static("time:a", 11);
  auto u = make_static("time:u", 0);
  const std::int64_t t = 2000000000;
  Call denied;
  denied.in_u64(t).run(*object(*u, 0), 1);
  EXPECT_EQ(denied.result, 0x274u);
  expect_near(current_time(*object(*u, 0)), std::time(nullptr));

  Call set;
  set.in_u64(t).run(*object(*a, 0), 1);
  ASSERT_EQ(set.result, 0u);
  expect_near(current_time(*object(*u, 0)), t);
  expect_near(current_time(*object(*u, 4)), t);  // the local clock shares the user offset
  expect_near(current_time(*object(*u, 1)), std::time(nullptr));

  Call network;
  network.in_u64(t).run(*object(*a, 1), 1);
  EXPECT_EQ(network.result, 0x274u);
  Call network_s;
  network_s.in_u64(t).run(*object(*make_static("time:s", 4), 1), 1);
  EXPECT_EQ(network_s.result, 0u);
  expect_near(current_time(*object(*u, 1)), t);

  reset_time();
  expect_near(current_time(*object(*u, 0)), std::time(nullptr));
}

TEST(TimeClocks, SystemClockContextAddsUpToTheTime) {
  test::use_settings("");
  auto clock = object(*make_static("time:u", 0), 0);
  Call context;
  context.run(*clock, 2);
  ASSERT_EQ(context.response.data.size(), 32u);
  expect_near(static_cast<std::int64_t>(context.u64(0) + context.u64(8)), current_time(*clock));
}

TEST(TimeClocks, TestOffsetMovesTheSteadyClock) {
  test::use_settings("");
  auto r = make_static("time:r", 16);
  auto a = make_static("time:a", 11);
  auto steady = object(*r, 2);
  Call before;
  before.run(*steady, 0);
  Call denied;
  denied.in_u64(5000000000).run(*object(*a, 2), 3);
  EXPECT_EQ(denied.result, 0x274u);
  Call set;
  set.in_u64(5000000000).run(*steady, 3);
  ASSERT_EQ(set.result, 0u);
  Call after, offset;
  after.run(*steady, 0);
  offset.run(*steady, 2);
  EXPECT_EQ(offset.u64(0), 5000000000u);
  const auto moved = static_cast<std::int64_t>(after.u64(0) - before.u64(0));
  EXPECT_GE(moved, 5);
  EXPECT_LE(moved, 10);
}

// Guest times and offsets at the ends of the s64 range: every answer is an
// error that leaves the state alone, or the exact value.
TEST(TimeClocks, GuestExtremesAreRefusedOrExact) {
  test::use_settings("[time]\nzone = utc\n");
  reset_time();
  using Wide = __int128;
  auto a = make_static("time:a", 11);
  auto r = make_static("time:r", 16);
  auto user = object(*a, 0);
  const std::int64_t kTimes[] = {INT64_MIN, INT64_MIN + 1, -4000000000000000000, 4000000000000000000,
                                 INT64_MAX - 100, INT64_MAX};
  for (const std::int64_t t : kTimes) {
    SCOPED_TRACE(t);
    Call set;
    set.in_u64(static_cast<std::uint64_t>(t)).run(*user, 1);
    ASSERT_TRUE(set.result == 0u || set.result == 0xE601u) << std::hex << set.result;
    const Wide expected = set.result == 0 ? Wide(t) : Wide(std::time(nullptr));
    Call now;
    now.run(*user, 0);
    if (now.result == 0) {
      const Wide got = static_cast<std::int64_t>(now.u64(0));
      EXPECT_GE(got, expected - 5);
      EXPECT_LE(got, expected + 5);
    } else {
      EXPECT_EQ(now.result, 0xE601u);
      EXPECT_GT(expected + 5, Wide(INT64_MAX));
    }
    Call context;
    context.run(*user, 2);
    if (context.result == 0 && now.result == 0) {
      const Wide sum = Wide(static_cast<std::int64_t>(context.u64(0))) + static_cast<std::int64_t>(context.u64(8));
      EXPECT_LE(sum - static_cast<std::int64_t>(now.u64(0)), 5);
    }
    Call snapshot;
    snapshot.in_u64(0).run(*a, 400);
    EXPECT_TRUE(snapshot.result == 0u || snapshot.result == 0x70E74u) << std::hex << snapshot.result;
  }
  EXPECT_EQ(Call().in_u64(static_cast<std::uint64_t>(INT64_MIN)).run(*user, 1).result, 0xE601u);
  reset_time();

  // The steady clock: offsets that would wrap it or make it negative are
  // refused and leave it as it was.
  auto steady = object(*r, 2);
  const std::int64_t kOffsets[] = {INT64_MAX, INT64_MAX - 3600000000000, INT64_MIN, -7200000000000,
                                   1000000000000000000};
  for (const std::int64_t offset : kOffsets) {
    for (const bool test_offset : {true, false}) {
      SCOPED_TRACE(std::to_string(offset) + (test_offset ? " test" : " internal"));
      reset_time();
      Call set;
      set.in_u64(static_cast<std::uint64_t>(offset)).run(test_offset ? *steady : *r, test_offset ? 3 : 50);
      ASSERT_TRUE(set.result == 0u || set.result == 0xE601u) << std::hex << set.result;
      Call read;
      read.run(*steady, test_offset ? 2 : 200);
      EXPECT_EQ(static_cast<std::int64_t>(read.u64(0)), set.result == 0 ? offset : 0);
      Call point;
      point.run(*steady, 0);
      const auto seconds = static_cast<std::int64_t>(point.u64(0));
      EXPECT_GE(seconds, 0);
      const Wide expected = set.result == 0 ? Wide(offset) / 1000000000 + 3600 : 3600;
      EXPECT_GE(seconds, expected);
      EXPECT_LE(seconds, expected + 30);
    }
  }
  EXPECT_EQ(Call().in_u64(static_cast<std::uint64_t>(INT64_MAX)).run(*steady, 3).result, 0xE601u);
  EXPECT_EQ(Call().in_u64(1000000000000000000).run(*steady, 3).result, 0u);
  reset_time();
}

TEST(TimeClocks, ClockSnapshotChecksTheSourceId) {
  test::use_settings("[time]\nzone = utc\n");
  auto u = make_static("time:u", 0);
  Call bad;
  bad.in_u64(0).run(*u, 401);
  EXPECT_EQ(bad.result, 0xCC74u);

  Call context;
  context.run(*object(*u, 0), 2);
  std::vector<std::uint8_t> out(208, 0xEE);
  Call good;
  good.in_u64(7).in_bytes(context.response.data.data(), 32).out(out).run(*u, 401);
  ASSERT_EQ(good.result, 0u);
  std::int64_t user_time = 0, network_time = 0;
  std::memcpy(&user_time, out.data() + 0x40, 8);
  std::memcpy(&network_time, out.data() + 0x48, 8);
  expect_near(user_time, std::time(nullptr));
  EXPECT_EQ(network_time, 0);
  EXPECT_EQ(test::text_at(out, 0xA8, 36), "UTC");
  EXPECT_EQ(out[0xCD], 7);
  CalendarTime calendar;
  std::memcpy(&calendar, out.data() + 0x50, 8);
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  EXPECT_EQ(calendar.year, utc.tm_year + 1900);
  EXPECT_EQ(calendar.month, utc.tm_mon + 1);

  std::vector<std::uint8_t> now_snapshot(208, 0xEE);
  Call current;
  current.in_u64(3).out(now_snapshot).run(*u, 400);
  ASSERT_EQ(current.result, 0u);
  std::memcpy(&user_time, now_snapshot.data() + 0x40, 8);
  std::memcpy(&network_time, now_snapshot.data() + 0x48, 8);
  expect_near(user_time, std::time(nullptr));
  expect_near(network_time, std::time(nullptr));
  EXPECT_EQ(now_snapshot[0xCD], 3);
}

TEST(TimeClocks, AutomaticCorrectionFlag) {
  test::use_settings("");
  auto a = make_static("time:a", 11);
  Call denied;
  denied.in_bytes("\x01", 1).run(*make_static("time:u", 0), 101);
  EXPECT_EQ(denied.result, 0x274u);
  Call set;
  set.in_bytes("\x01", 1).run(*a, 101);
  ASSERT_EQ(set.result, 0u);
  Call get;
  get.run(*a, 100);
  EXPECT_EQ(get.response.data, std::vector<std::uint8_t>{1});
}

}  // namespace
}  // namespace vexa::services
