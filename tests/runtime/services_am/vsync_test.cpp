// The vsync event on a fake clock: ticks follow the clock the test moves,
// never the machine's timing.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <thread>

#include "services/service_list.h"
#include "config/settings.h"
#include "kernel/handle_table.h"
#include "services/vi/vi_state.h"
#include "services_test_support.h"

namespace vexa::services {
namespace {

using test::call;

std::atomic<std::int64_t> g_now{0};
std::atomic<int> g_reads{0};

std::int64_t fake_now() {
  ++g_reads;
  return g_now.load();
}

constexpr std::int64_t k60 = 16666666;

void wait_for(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(done());
}

class VsyncClock : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now = 0;
    g_reads = 0;
    services::testing::set_vsync_clock(fake_now);
  }
  void TearDown() override { stop_vsync_thread(); }

  // Starts the thread and returns once it waits for its first deadline.
  std::uint32_t start() {
    const std::uint32_t handle = start_vsync_event();
    wait_for([] { return g_reads.load() >= 2; });
    return handle;
  }
  // Moves the clock while the thread waits, then wakes it.
  void move_to(std::int64_t t) {
    {
      std::lock_guard lock(vi_state().mutex);
      g_now = t;
    }
    vi_state().vsync_wake.notify_all();
  }
  static std::uint64_t ticks() { return services::testing::vsync_ticks(); }
  void expect_ticks(std::uint64_t n) {
    wait_for([n] { return ticks() >= n; });
    // The clock stands still, so nothing further may come; a short look
    // cannot make a correct thread fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(ticks(), n);
  }
};

bool signalled(std::uint32_t handle) {
  auto event = kernel::get_object_as<kernel::KEvent>(handle);
  EXPECT_TRUE(event);
  return event && event->is_signalled();
}

TEST_F(VsyncClock, DefaultsTickAtSixtyHertz) {
  test::LogCapture log;
  const std::uint32_t handle = start();
  EXPECT_EQ(log.count("display vsync: 60.00 Hz event started (dynamic)"), 1);
  EXPECT_EQ(vsync_rate_hz(), 60.0);
  EXPECT_FALSE(signalled(handle));
  move_to(k60 - 1);
  expect_ticks(0);
  move_to(k60);
  expect_ticks(1);
  EXPECT_TRUE(signalled(handle));

  const std::uint32_t second = start_vsync_event();
  EXPECT_NE(second, handle);
  EXPECT_EQ(log.count("display vsync"), 1) << "a second request logs nothing";
  EXPECT_EQ(kernel::get_object_as<kernel::KEvent>(second)->state,
            kernel::get_object_as<kernel::KEvent>(handle)->state);
}

TEST_F(VsyncClock, RateOverrideChangesTheNextPeriod) {
  start();
  set_vsync_hz(144);
  move_to(k60);
  expect_ticks(1);
  move_to(k60 + 6944443);
  expect_ticks(1);
  move_to(k60 + 6944444);
  expect_ticks(2);
  set_vsync_hz(0);
  EXPECT_EQ(vsync_rate_hz(), 60.0);
}

TEST_F(VsyncClock, ShortStallCatchesUpLongStallRestarts) {
  start();
  move_to(k60);
  expect_ticks(1);
  // Three periods past the last tick: the three missed ticks come at once.
  move_to(4 * k60);
  expect_ticks(4);
  // Ten periods past the last tick: one tick, then the cadence starts again
  // from the present.
  move_to(14 * k60);
  expect_ticks(5);
  move_to(15 * k60 - 1);
  expect_ticks(5);
  move_to(15 * k60);
  expect_ticks(6);
}

TEST_F(VsyncClock, ResetStopsTheThreadAndOldHandlesStaySilent) {
  const std::uint32_t old = start();
  move_to(k60);
  expect_ticks(1);
  kernel::clear_event(*kernel::get_object_as<kernel::KEvent>(old)->state);

  reset_vi_nv();
  g_reads = 0;
  const std::uint32_t fresh = start();
  move_to(2 * k60);
  expect_ticks(2);
  EXPECT_TRUE(signalled(fresh));
  EXPECT_FALSE(signalled(old));
}

TEST_F(VsyncClock, DisplayCommandHandsOutTheEvent) {
  register_vi_nv();
  auto display = call(*ipc::create_service("vi:u"), 0).object();
  auto c = call(*display, 5202);
  ASSERT_EQ(c.result, 0u);
  ASSERT_EQ(c.response.copy_handles.size(), 1u);
  auto d = call(*display, 5203);
  EXPECT_EQ(kernel::get_object_as<kernel::KEvent>(c.response.copy_handles[0])->state,
            kernel::get_object_as<kernel::KEvent>(d.response.copy_handles.at(0))->state);
}

TEST(VsyncRate, OverrideClamps) {
  set_vsync_hz(20);
  EXPECT_EQ(vsync_rate_hz(), 30.0);
  set_vsync_hz(1000);
  EXPECT_EQ(vsync_rate_hz(), 240.0);
  set_vsync_hz(std::nan(""));
  EXPECT_EQ(vsync_rate_hz(), 60.0);
  set_vsync_hz(-5);
  EXPECT_EQ(vsync_rate_hz(), 60.0);
}

TEST(VsyncRate, SettingBelowRangeIsThirty) {
  config::set("nvn", "present_interval_hz", "10");
  EXPECT_EQ(vsync_rate_hz(), 30.0);
  config::set("nvn", "present_interval_hz", "100");
  EXPECT_EQ(vsync_rate_hz(), 30.0) << "read once per process";
}

TEST(VsyncRate, SettingAboveRangeIs240) {
  config::set("nvn", "present_interval_hz", "500");
  EXPECT_EQ(vsync_rate_hz(), 240.0);
}

TEST(VsyncRate, NegativeSettingIsSixty) {
  config::set("nvn", "present_interval_hz", "-1");
  EXPECT_EQ(vsync_rate_hz(), 60.0);
}

TEST(VsyncRate, KeepPendingIsBitZero) {
  EXPECT_FALSE(vsync_keep_pending());
  set_vsync_keep_pending(3);
  EXPECT_TRUE(vsync_keep_pending());
  set_vsync_keep_pending(2);
  EXPECT_FALSE(vsync_keep_pending());
}

}  // namespace
}  // namespace vexa::services
