// A deterministic test run ([test] deterministic set for this executable):
// the step is a whole number of guest counter ticks and nothing waits.
#include <gtest/gtest.h>

#include "kernel/guest_clock.h"
#include "runtime/play/timestep_fixture.h"

using namespace play_test;
using title_test::LogCapture;

namespace {

TEST_F(TimestepTest, DeterministicRunsStepBy320000TicksAndNeverWait) {
  vexa::game_profile_copy()->console_model = 0;
  ASSERT_EQ(vexa::clock::counter_frequency(), 19'200'000u);
  LogCapture log;
  const std::string csv = (dir_ / "det.csv").string();
  install("mode = fixed\nrate = 30\ncsv = " + csv + "\n");
  EXPECT_TRUE(log.has("mode fixed (deterministic)")) << log.all();
  for (int i = 0; i < 4; ++i) frame_at(100.0);
  EXPECT_EQ(vexa::timestep_current_step(), static_cast<float>(320000.0 / 19200000.0));
  EXPECT_EQ(320000.0 / 19200000.0, 1.0 / 60);
  const vexa::TimeStepStats st = vexa::timestep_stats();
  EXPECT_EQ(st.paced_waits, 0u);
  EXPECT_EQ(st.elapsed_min, 1.0 / 60);
  EXPECT_EQ(st.elapsed_max, 1.0 / 60);
  const std::vector<std::string> rows = csv_lines("det.csv");
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[4], "4,0.066667,0.016667,0.016667,0.066667,0,0.0000");

  // Back from a scripted rate to the run's own step count.
  vexa::timestep_set_deterministic_rate(120);
  frame_at(100.0);
  EXPECT_FLOAT_EQ(vexa::timestep_current_step(), 1.0f / 120);
}

TEST_F(TimestepTest, ClockStepTicksChooseTheDeterministicStep) {
  vexa::game_profile_copy()->console_model = 0;
  vexa::config::load_text("[test]\nclock_step_ticks = 640000\n[time]\nmode = real\n");
  vexa::timestep_install(vexa::timestep_config());
  frame_at(100.0);
  EXPECT_FLOAT_EQ(vexa::timestep_current_step(), 1.0f / 30);
}

}  // namespace
