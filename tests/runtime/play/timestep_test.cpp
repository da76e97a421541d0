// The guest time step: [time] settings, the smoother, and the hooks reached
// through the hook registry with a fake profile and a fake clock.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "runtime/play/timestep_fixture.h"

using namespace play_test;
using title_test::LogCapture;

namespace {

constexpr float kRetail = 0.016666668f;

TEST(TimestepConfig, ValuesAreReadAndClamped) {
  struct Case {
    const char* text;
    std::int32_t mode;
    double rate, min_rate, max_rate;
    std::int32_t smooth;
  } cases[] = {
      {"mode = Retail\n", 0, 60, 30, 480, 4},
      {"mode = LOCK\nrate = 5\n", 2, 10, 30, 480, 4},
      {"mode = smooth\nrate = 5000\n", 1, 1000, 30, 480, 4},
      {"mode = 0\nmin_rate = 600\nmax_rate = 480\n", 0, 60, 480, 480, 4},
      {"mode = fixed\nmin_rate = 1\nmax_rate = 10\n", 2, 60, 5, 30, 4},
      {"mode =\nsmooth = 0\n", 1, 60, 30, 480, 1},
      {"mode = OFF\nsmooth = 100\n", 0, 60, 30, 480, 64},
      {"rate = nan\nmax_rate = inf\n", 1, 60, 30, 480, 4},
  };
  for (const Case& c : cases) {
    vexa::config::load_text(std::string("[time]\n") + c.text);
    const vexa::TimeStepConfig got = vexa::timestep_config();
    EXPECT_EQ(got.mode, c.mode) << c.text;
    EXPECT_EQ(got.rate, c.rate) << c.text;
    EXPECT_EQ(got.min_rate, c.min_rate) << c.text;
    EXPECT_EQ(got.max_rate, c.max_rate) << c.text;
    EXPECT_EQ(got.smooth, c.smooth) << c.text;
  }
  vexa::config::load_text("[time]\nlog_every = -3\nmovie_max = 9\noff_rate = 9000\ncsv = a.csv\npace = false\n");
  const vexa::TimeStepConfig other = vexa::timestep_config();
  EXPECT_EQ(other.log_every, 0);
  EXPECT_EQ(other.movie_max, 5);
  EXPECT_EQ(other.off_rate, 2000);
  EXPECT_EQ(other.csv, "a.csv");
  EXPECT_FALSE(other.pace);
  EXPECT_EQ(other.game_base, vexa::profile_or_fallback().game_base);
  vexa::config::load_text("[time]\ngame_base = 0x7200000000\n");
  EXPECT_EQ(vexa::timestep_config().game_base, 0x7200000000u);

  EXPECT_STREQ(vexa::timestep_mode_name(0), "off");
  EXPECT_STREQ(vexa::timestep_mode_name(1), "real");
  EXPECT_STREQ(vexa::timestep_mode_name(2), "fixed");
  EXPECT_STREQ(vexa::timestep_mode_name(7), "?");
  EXPECT_STREQ(vexa::timestep_mode_name(-1), "?");
}

// Random settings text: whatever the values, the configuration stays in range.
TEST(TimestepConfig, AnyTextGivesValuesInRange) {
  const char* keys[] = {"mode", "rate", "off_rate", "max_rate", "min_rate", "smooth", "movie_max", "log_every", "pace"};
  const std::string alphabet = "0123456789.-+eEinfaxINFNAN \t=;#[]";
  std::mt19937 rng(3);
  for (int round = 0; round < 3000; ++round) {
    std::string text = "[time]\n";
    for (const char* key : keys) {
      std::string value;
      const int len = static_cast<int>(rng() % 12);
      for (int i = 0; i < len; ++i) value += alphabet[rng() % alphabet.size()];
      text += std::string(key) + " = " + value + "\n";
    }
    vexa::config::load_text(text);
    const vexa::TimeStepConfig c = vexa::timestep_config();
    ASSERT_TRUE(c.mode >= 0 && c.mode <= 2) << text;
    ASSERT_TRUE(c.rate >= 10 && c.rate <= 1000) << text;
    ASSERT_TRUE(c.off_rate >= 0 && c.off_rate <= 2000) << text;
    ASSERT_TRUE(c.max_rate >= 30 && c.max_rate <= 2000) << text;
    ASSERT_TRUE(c.min_rate >= 5 && c.min_rate <= c.max_rate) << text;
    ASSERT_TRUE(c.smooth >= 1 && c.smooth <= 64) << text;
    ASSERT_TRUE(c.movie_max >= 0.01 && c.movie_max <= 5) << text;
    ASSERT_TRUE(c.log_every >= 0 && c.log_every <= 1'000'000) << text;
  }
}

TEST(StepSmoother, RestartsWhenAFrameDiffersByMoreThanHalf) {
  vexa::TimeStepConfig c;
  c.smooth = 4;
  vexa::StepSmoother s(c);
  EXPECT_FLOAT_EQ(static_cast<float>(s.current()), kRetail);
  EXPECT_FLOAT_EQ(static_cast<float>(s.step(-1)), kRetail) << "nothing measured";
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(s.step(0.0167), 0.0167, 1e-12);
  EXPECT_DOUBLE_EQ(s.step(0.040), 1.0 / 30) << "restarted, clamped to 1/min_rate";
  EXPECT_DOUBLE_EQ(s.step(0.001), 1.0 / 480) << "restarted again, clamped to 1/max_rate";
  EXPECT_EQ(s.restarts(), 2u);
  EXPECT_EQ(s.clamped(), 2u);
  EXPECT_DOUBLE_EQ(s.step(0.0025), (1.0 / 480 + 0.0025) / 2) << "averaged";
  EXPECT_EQ(s.calls(), 8u);
  EXPECT_DOUBLE_EQ(s.nominal_step(), 1.0 / 480);

  c.mode = vexa::kStepFixed;
  c.rate = 30;
  vexa::StepSmoother fixed(c);
  EXPECT_DOUBLE_EQ(fixed.current(), 1.0 / 30);
  EXPECT_DOUBLE_EQ(fixed.step(0.5), 1.0 / 30);
  c.mode = vexa::kStepOff;
  EXPECT_EQ(vexa::StepSmoother(c).nominal_step(), 0);

  // The ring keeps the last `smooth` entries.
  vexa::TimeStepConfig two;
  two.smooth = 2;
  vexa::StepSmoother w(two);
  w.step(0.010);
  w.step(0.012);
  EXPECT_DOUBLE_EQ(w.step(0.014), 0.013);
}

TEST_F(TimestepTest, ProfileWithoutSitesKeepsTheRetailStep) {
  LogCapture log;
  vexa::game_profile_copy()->frame_step_sites = nullptr;
  const std::uint64_t hooks_before = vexa::hooks::hook_count();
  install("mode = real\n");
  EXPECT_TRUE(log.has("timestep: the game lists no frame-step sites: the retail step stays")) << log.all();
  EXPECT_TRUE(log.has("timestep: mode real (host clock), rate 0, clamp 30..480 Hz, smooth 4, pace 1, fixes: friction 1 "
                      "render_timings 1 streaming 1 budget 1 stuck_tracker 1 movie 1, 0 hooks at base 0x"))
      << log.all();
  EXPECT_EQ(vexa::hooks::hook_count(), hooks_before);
  EXPECT_TRUE(vexa::timestep_installed());
  EXPECT_FLOAT_EQ(vexa::timestep_current_step(), kRetail);
}

TEST_F(TimestepTest, OffModeWithoutARateAddsNoHooks) {
  LogCapture log;
  const std::uint64_t hooks_before = vexa::hooks::hook_count();
  install("mode = off\n");
  EXPECT_EQ(vexa::hooks::hook_count(), hooks_before);
  EXPECT_FALSE(log.has("frame-step sites")) << log.all();
  vexa::timestep_finish();
  EXPECT_FALSE(log.has("end of run")) << "off mode logs no end of run";
  EXPECT_FALSE(vexa::timestep_installed());
}

TEST_F(TimestepTest, StepSitesGetTheStepByKind) {
  LogCapture log;
  const std::uint64_t hooks_before = vexa::hooks::hook_count();
  install("mode = fixed\nrate = 30\n");
  EXPECT_EQ(vexa::hooks::hook_count(), hooks_before + 12) << "frame, eight step sites, render, movie, stuck tracker";
  EXPECT_TRUE(log.has("mode fixed (host clock), rate 30, clamp 30..480 Hz, smooth 4, pace 1, fixes: friction 1 "
                      "render_timings 1 streaming 1 budget 1 stuck_tracker 1 movie 1, 12 hooks at base 0x7100000000"))
      << log.all();

  GuestContext ctx{};
  mid(0x100, ctx);
  EXPECT_EQ(ctx.x[11], 0u) << "inactive until the first frame";

  EXPECT_EQ(frame_at(100.0), 0) << "the game's frame function still runs";
  EXPECT_TRUE(vexa::timestep_active());
  const float s = 1.0f / 30;
  EXPECT_FLOAT_EQ(vexa::timestep_current_step(), s);
  for (std::uint64_t k = 1; k <= 8; ++k) mid(0x100 * k, ctx);
  EXPECT_EQ(ctx.x[11], bits(s));
  EXPECT_EQ(ctx.x[12], bits(-s));
  EXPECT_EQ(ctx.x[13], bits(s / kRetail * 0.5f));
  EXPECT_EQ(ctx.v[14].f32[0], s / kRetail * 2.0f);
  EXPECT_EQ(ctx.v[14].f32[1] + ctx.v[14].f32[2] + ctx.v[14].f32[3], 0.0f);
  EXPECT_EQ(ctx.x[15], bits(s));
  EXPECT_EQ(ctx.x[16], bits(2 * s));
  EXPECT_EQ(ctx.x[17], 0u) << "unknown kind";

  // Fixes off: kinds 3 to 6 leave the registers alone.
  vexa::timestep_uninstall();
  EXPECT_EQ(vexa::hooks::hook_count(), hooks_before);
  install("mode = fixed\nrate = 30\nfix_budget = 0\nfix_friction = 0\nfix_streaming = 0\n");
  frame_at(101.0);
  GuestContext fresh{};
  for (std::uint64_t k = 1; k <= 6; ++k) mid(0x100 * k, fresh);
  EXPECT_EQ(fresh.x[11], bits(s));
  EXPECT_EQ(fresh.x[12], bits(-s));
  EXPECT_EQ(fresh.x[13] + fresh.x[15] + fresh.x[16], 0u);
  EXPECT_EQ(fresh.v[14].f32[0], 0.0f);
}

TEST_F(TimestepTest, RealStepsAreSmoothedAndRestarted) {
  install("mode = real\nsmooth = 4\n");
  double t = 100.0;
  frame_at(t);
  for (int i = 0; i < 4; ++i) frame_at(t += 0.0167);
  EXPECT_NEAR(vexa::timestep_current_step(), 0.0167f, 1e-6);
  frame_at(t += 0.040);
  EXPECT_FLOAT_EQ(vexa::timestep_current_step(), static_cast<float>(1.0 / 30));
  frame_at(t += 0.001);  // paced to 1/480 s after the previous frame
  EXPECT_FLOAT_EQ(vexa::timestep_current_step(), static_cast<float>(1.0 / 480));
  const vexa::TimeStepStats st = vexa::timestep_stats();
  EXPECT_EQ(st.frames, 7u);
  EXPECT_EQ(st.paced_waits, 1u);
  EXPECT_NEAR(st.elapsed_min, 1.0 / 480, 1e-9);
  EXPECT_NEAR(st.elapsed_max, 0.040, 1e-9);
  EXPECT_NEAR(st.elapsed_mean, (4 * 0.0167 + 0.040 + 1.0 / 480) / 6, 1e-9);
  EXPECT_FLOAT_EQ(static_cast<float>(st.step_last), static_cast<float>(1.0 / 480));

  LogCapture log;
  vexa::timestep_finish();
  EXPECT_TRUE(log.has("timestep: end of run: 7 frames, step last 2.083 ms, elapsed min/mean/max 2.083/"))
      << log.all();
  EXPECT_TRUE(log.has("ms, 1 paced waits, ")) << log.all();
  EXPECT_TRUE(log.has(" clamped, 2 smoothing restarts, movie 0.000 s in 0 calls")) << log.all();
  EXPECT_FALSE(vexa::timestep_installed());
  GuestContext ctx{};
  EXPECT_EQ(enter(kStuck, ctx), 0) << "hooks removed";
}

TEST_F(TimestepTest, FixedModePacesOnItsGridAndWritesTheCsv) {
  const std::string csv = (dir_ / "steps.csv").string();
  install("mode = fixed\nrate = 30\ncsv = " + csv + "\n");
  const double p = 1.0 / 30;
  frame_at(100.0);   // grid: 100 + p
  frame_at(100.01);  // waits for 100 + p
  frame_at(100.05);  // waits for 100 + 2p
  frame_at(100.2);   // more than two periods late: no wait, grid now + p
  frame_at(100.21);  // waits for 100.2 + p
  const std::vector<std::string> rows = csv_lines("steps.csv");
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[0], "frame,host_s,elapsed_s,step_s,sim_s,movie_frames,render_s");
  EXPECT_EQ(rows[1], "1,100.000000,-1.000000,0.033333,0.033333,0,0.0000");
  const double want[] = {100.0, 100.0 + p, 100.0 + 2 * p, 100.2, 100.2 + p};
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(column(rows[i + 1], 1), want[i], 1e-6) << rows[i + 1];
  EXPECT_NEAR(column(rows[5], 4), 5 * p, 1e-6) << "simulated time";
  EXPECT_EQ(vexa::timestep_stats().paced_waits, 3u);
}

TEST_F(TimestepTest, OffModeWithARatePacesButKeepsTheRetailStep) {
  install("mode = retail\noff_rate = 30\n");
  GuestContext ctx{};
  frame_at(100.0);
  frame_at(100.001);
  EXPECT_FALSE(vexa::timestep_active());
  EXPECT_FLOAT_EQ(vexa::timestep_current_step(), kRetail);
  mid(0x100, ctx);
  EXPECT_EQ(ctx.x[11], 0u);
  const vexa::TimeStepStats st = vexa::timestep_stats();
  EXPECT_EQ(st.paced_waits, 1u);
  EXPECT_NEAR(st.elapsed_last, 1.0 / 30, 1e-9);
  EXPECT_EQ(st.sim_total, 0);
}

TEST_F(TimestepTest, StuckTrackerRunsAtMostSixtyTimesASecond) {
  install("mode = real\nsmooth = 1\n");
  double t = 100.0;
  frame_at(t);
  frame_at(t += 1.0 / 120);
  GuestContext ctx{};
  std::string pattern;
  for (int i = 0; i < 6; ++i) pattern += enter(kStuck, ctx) ? 's' : 'r';  // skipped or run
  EXPECT_EQ(pattern, "srsrsr");
  frame_at(t += 1.0 / 60);
  pattern.clear();
  for (int i = 0; i < 3; ++i) pattern += enter(kStuck, ctx) ? 's' : 'r';
  EXPECT_EQ(pattern, "rrr");
}

TEST_F(TimestepTest, MovieSiteGetsRealElapsedTimeUpToTheMaximum) {
  install("mode = real\nmovie_max = 0.5\n");
  frame_at(100.0);
  GuestContext ctx{};
  ctx.v[0].f32[0] = 0.02f;
  ctx.v[0].f32[1] = 7.0f;
  EXPECT_EQ(enter(kMovie, ctx), 0);
  EXPECT_FLOAT_EQ(ctx.v[0].f32[0], 0.02f) << "the first call keeps the game's value";
  g_now = 100.1;
  enter(kMovie, ctx);
  EXPECT_NEAR(ctx.v[0].f32[0], 0.1f, 1e-6);
  g_now = 103.0;
  enter(kMovie, ctx);
  EXPECT_FLOAT_EQ(ctx.v[0].f32[0], 0.5f);
  EXPECT_FLOAT_EQ(ctx.v[0].f32[1], 7.0f) << "other lanes stay";
  const vexa::TimeStepStats st = vexa::timestep_stats();
  EXPECT_EQ(st.movie_calls, 3u);
  EXPECT_NEAR(st.movie_seconds, 0.62, 1e-6);
}

TEST_F(TimestepTest, RenderTimingWithoutACounterLetsTheGameRun) {
  install("mode = real\n");
  frame_at(100.0);
  GuestContext ctx{};
  EXPECT_EQ(enter(kRender, ctx), 0);
  EXPECT_EQ(vexa::timestep_stats().render_calls, 0u);
}

TEST_F(TimestepTest, UnwritableCsvIsReportedAndSkipped) {
  LogCapture log;
  const std::string path = (dir_ / "missing" / "steps.csv").string();
  install("mode = real\ncsv = " + path + "\n");
  EXPECT_TRUE(log.has("timestep: cannot write " + path)) << log.all();
  frame_at(100.0);
  EXPECT_EQ(vexa::timestep_stats().frames, 1u);
}

TEST_F(TimestepTest, StatusLineEveryNFrames) {
  LogCapture log;
  install("mode = fixed\nrate = 50\nlog_every = 2\npace = false\n");
  for (int i = 0; i < 5; ++i) frame_at(100.0 + i * 0.02);
  EXPECT_EQ(log.count("timestep: frame "), 2u) << log.all();
  EXPECT_TRUE(log.has("frame 2: step 20.000 ms (50.0 Hz), elapsed min/mean/max 20.000/20.000/20.000 ms, waits 0, "
                      "sim 0.040 s, movie frames 0"))
      << log.all();
  vexa::timestep_reset_stats();
  EXPECT_EQ(vexa::timestep_stats().frames, 0u);
}

TEST_F(TimestepTest, DeterministicStepOverrideNeverWaits) {
  vexa::timestep_set_deterministic_step(0.01);
  LogCapture log;
  const std::string csv = (dir_ / "det.csv").string();
  install("mode = real\ncsv = " + csv + "\n");
  EXPECT_TRUE(log.has("mode real (deterministic)")) << log.all();
  for (int i = 0; i < 3; ++i) frame_at(100.0);  // the host clock does not move: no matter
  EXPECT_FLOAT_EQ(vexa::timestep_current_step(), 0.01f);
  EXPECT_EQ(vexa::timestep_stats().paced_waits, 0u);
  // A rate from a script, then back to the override.
  vexa::timestep_set_deterministic_rate(200);
  frame_at(100.0);
  EXPECT_FLOAT_EQ(vexa::timestep_current_step(), 0.005f);
  vexa::timestep_set_deterministic_rate(0);
  frame_at(100.0);
  EXPECT_FLOAT_EQ(vexa::timestep_current_step(), 0.01f);
  const std::vector<std::string> rows = csv_lines("det.csv");
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[3], "3,0.030000,0.010000,0.010000,0.030000,0,0.0000");
  EXPECT_EQ(rows[4], "4,0.020000,0.005000,0.005000,0.035000,0,0.0000");
}

TEST_F(TimestepTest, LeavingDeterministicStepsResumesTheHostClock) {
  install("mode = real\nsmooth = 1\n");
  vexa::timestep_set_deterministic_rate(100);
  frame_at(100.0);
  EXPECT_FLOAT_EQ(vexa::timestep_current_step(), 0.01f);
  vexa::timestep_set_deterministic_rate(0);
  frame_at(200.0);  // no previous frame: nothing measured
  frame_at(200.02);
  EXPECT_NEAR(vexa::timestep_current_step(), 0.02f, 1e-6);
  EXPECT_NEAR(vexa::timestep_stats().elapsed_max, 0.02, 1e-9);
}

// The host clock and timer: frames come faster than 1/rate and are paced;
// only the count of waits is checked, never the time.
TEST_F(TimestepTest, HostClockPacing) {
  vexa::timestep_set_clock(nullptr);
  install("mode = fixed\nrate = 20\n");
  GuestContext ctx{};
  const double start = vexa::timestep_now();
  for (int i = 0; i < 4; ++i) enter(kFrame, ctx);
  EXPECT_EQ(vexa::timestep_stats().paced_waits, 3u);
  EXPECT_GE(vexa::timestep_now() - start, 0.15);
}

}  // namespace
