// The frame limiter on a fake clock: targets, the pacing grid, late-wake
// warnings, statistics and the process-wide helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

#include "play/frame_limiter.h"
#include "runtime/patches/log_capture.h"
#include "runtime/play/fake_frame_clock.h"

using play_test::FakeFrameClock;
using title_test::LogCapture;
using vexa::FrameLimiter;

namespace {

constexpr std::uint64_t kMs = 1'000'000;

TEST(FrameLimiter, TargetIsTheLimitUnlessTheGameRunsSlower) {
  struct Case {
    double limit, game, want;
  } cases[] = {{30, 60, 30}, {90, 60, 60}, {45, 0, 45}, {0, 50, 50}, {0, 0, 0}, {-5, -1, 0}, {NAN, 60, 60}};
  FrameLimiter limiter;
  for (const Case& c : cases) {
    limiter.set_limit_fps(c.limit);
    limiter.set_game_fps(c.game);
    EXPECT_DOUBLE_EQ(limiter.target_fps(), c.want) << c.limit << " " << c.game;
  }
}

TEST(FrameLimiter, WithoutATargetWaitOnlyMeasures) {
  FakeFrameClock clock;
  FrameLimiter limiter(clock);
  const std::uint64_t first = clock.t;
  EXPECT_EQ(limiter.wait(), first);
  clock.t += 16 * kMs;
  EXPECT_EQ(limiter.wait(), first + 16 * kMs);
  EXPECT_EQ(limiter.last_wait_ns(), 0u);
  EXPECT_EQ(limiter.last_late_ns(), 0u);
  EXPECT_TRUE(clock.timer_sleeps.empty());
  const FrameLimiter::Stats st = limiter.stats();
  EXPECT_EQ(st.frames, 1u);
  EXPECT_DOUBLE_EQ(st.mean_ms, 16);
  EXPECT_EQ(st.waits + st.no_waits, 0u);
}

TEST(FrameLimiter, BypassDoesNotPace) {
  FakeFrameClock clock;
  FrameLimiter limiter(clock);
  limiter.set_limit_fps(60);
  vexa::set_frame_wait_bypass(true);
  const std::uint64_t t0 = clock.t;
  limiter.wait();
  EXPECT_EQ(limiter.wait(), t0);
  vexa::set_frame_wait_bypass(false);
  EXPECT_TRUE(clock.timer_sleeps.empty());
}

TEST(FrameLimiter, FramesKeepSlideOrRestartTheGrid) {
  FakeFrameClock clock;
  FrameLimiter limiter(clock);
  limiter.set_limit_fps(100);  // P = 10 ms
  const std::uint64_t p = 10 * kMs;

  limiter.reset_pacing();
  const std::uint64_t t0 = clock.t;
  EXPECT_EQ(limiter.wait(), t0) << "the first paced wait starts the grid without sleeping";
  EXPECT_TRUE(clock.timer_sleeps.empty());

  clock.t += 2 * kMs;  // early: sleeps to one period after the first entry
  EXPECT_EQ(limiter.wait(), t0 + p);
  EXPECT_EQ(limiter.last_wait_ns(), 8 * kMs);
  EXPECT_EQ(limiter.last_late_ns(), 0u);
  ASSERT_EQ(clock.timer_sleeps.size(), 1u);
  EXPECT_EQ(clock.timer_sleeps[0], 8 * kMs - 300'000) << "the timer stops 0.3 ms early; the rest is spun";

  // 0.05 P late: no sleep, the grid stays, so the next target is t0 + 3P.
  clock.t = t0 + 2 * p + p / 20;
  EXPECT_EQ(limiter.wait(), t0 + 2 * p + p / 20);
  EXPECT_EQ(limiter.wait(), t0 + 3 * p);

  // 0.5 P late: no sleep, the next target is the arrival + 0.9 P.
  const std::uint64_t late = t0 + 4 * p + p / 2;
  clock.t = late;
  EXPECT_EQ(limiter.wait(), late);
  EXPECT_EQ(limiter.wait(), late + 9 * p / 10);

  // 5 P late: a new grid at the arrival.
  const std::uint64_t far = clock.t + 6 * p;
  clock.t = far;
  EXPECT_EQ(limiter.wait(), far);
  EXPECT_EQ(limiter.wait(), far + p);

  const FrameLimiter::Stats st = limiter.stats();
  EXPECT_EQ(st.no_waits, 3u) << "the three late frames";
  EXPECT_EQ(st.waits, 4u);
  EXPECT_DOUBLE_EQ(st.late_share, 3.0 / 7.0);
}

// A tiny limit makes a period beyond 64 bits of nanoseconds: the target
// saturates instead of wrapping to some time in the past.
TEST(FrameLimiter, TinyLimitSaturatesTheTarget) {
  FakeFrameClock clock;
  FrameLimiter limiter(clock);
  limiter.set_limit_fps(1e-12);
  limiter.wait();
  EXPECT_EQ(limiter.wait(), ~std::uint64_t{0});
  EXPECT_EQ(limiter.last_late_ns(), 0u);
}

TEST(FrameLimiter, RoadsWithoutATimerOrWithAFailingOne) {
  for (bool has_timer : {false, true}) {
    FakeFrameClock clock;
    clock.timer = has_timer;
    clock.timer_fails = has_timer;
    FrameLimiter limiter(clock);
    limiter.set_limit_fps(100);
    const std::uint64_t t0 = limiter.wait();
    const std::uint64_t woke = limiter.wait();
    EXPECT_GE(woke, t0 + 10 * kMs) << has_timer;
    EXPECT_LT(woke, t0 + 10 * kMs + kMs) << has_timer;
    EXPECT_EQ(clock.coarse_sleeps, has_timer ? 0u : 10u) << "1 ms sleeps while more than 0.3 ms remain";
    EXPECT_TRUE(clock.timer_sleeps.empty());
  }
}

TEST(FrameLimiter, OvershootWidensTheSpinMargin) {
  FakeFrameClock clock;
  clock.overshoot_ns = 2 * kMs;
  FrameLimiter limiter(clock);
  limiter.set_limit_fps(50);  // 20 ms
  limiter.wait();
  for (int i = 0; i < 20; ++i) limiter.wait();
  // The estimate approaches 2 ms, so the margin reaches its 3 ms cap and
  // the timer ends before the target despite the overshoot.
  EXPECT_EQ(clock.timer_sleeps.back(), 20 * kMs - 3 * kMs);
  EXPECT_EQ(limiter.last_late_ns(), 0u);
}

TEST(FrameLimiter, AWakeMoreThan40MsLateIsWarned) {
  for (std::uint64_t late_ms : {39u, 41u}) {
    LogCapture log;
    FakeFrameClock clock;
    FrameLimiter limiter(clock);
    limiter.set_limit_fps(10);  // 100 ms
    limiter.wait();
    clock.overshoot_ns = late_ms * kMs + 300'000;  // the timer ends 0.3 ms before the target
    limiter.wait();
    EXPECT_EQ(limiter.last_late_ns(), late_ms * kMs);
    EXPECT_EQ(log.count("limiter: frame wait: planned 100.0 ms, woke 41.0 ms after the target (frame period 100.00 ms)"),
              late_ms > 40 ? 1u : 0u)
        << log.all();
    EXPECT_EQ(log.count("frame wait"), late_ms > 40 ? 1u : 0u);
  }
}

TEST(FrameLimiter, LateWakeWarningsComeAtMostOnceASecond) {
  LogCapture log;
  FakeFrameClock clock;
  FrameLimiter limiter(clock);
  limiter.set_limit_fps(100);
  clock.overshoot_ns = 60 * kMs;
  const std::uint64_t start = limiter.wait();
  std::uint64_t late_wakes = 0;
  for (int i = 0; i < 200; ++i) {
    limiter.wait();
    late_wakes += limiter.last_late_ns() > 40 * kMs;
  }
  const double seconds = static_cast<double>(clock.t - start) * 1e-9;
  const std::size_t lines = log.count("frame wait");
  ASSERT_GE(late_wakes, 50u);
  EXPECT_GE(lines, 2u);
  EXPECT_LE(static_cast<double>(lines), 1 + seconds) << log.all();
  EXPECT_LT(lines, late_wakes);
  // Every line after the first says how many were held back since the one
  // before; with those, no late wake is lost.
  std::uint64_t held = 0;
  for (std::size_t i = 0; i < log.lines.size(); ++i) {
    const std::string& l = log.lines[i];
    const auto at = l.find("; ");
    if (i == 0) {
      EXPECT_EQ(at, std::string::npos) << l;
      continue;
    }
    ASSERT_NE(at, std::string::npos) << l;
    EXPECT_NE(l.find(" more since the last line held back"), std::string::npos) << l;
    held += std::stoull(l.substr(at + 2));
  }
  EXPECT_LE(lines + held, late_wakes);
  EXPECT_GT(lines + held, late_wakes / 2) << "only the last second's may still be pending";
}

TEST(FrameLimiter, StatisticsOfAnEmptyAndAOneFrameRing) {
  FakeFrameClock clock;
  FrameLimiter limiter(clock);
  const FrameLimiter::Stats empty = limiter.stats();
  EXPECT_EQ(empty.frames, 0u);
  EXPECT_EQ(empty.mean_ms + empty.min_ms + empty.max_ms + empty.p99_ms + empty.stddev_ms + empty.fps + empty.late_share +
                empty.late_p99_ms + empty.late_max_ms + empty.late_over_half_ms,
            0.0);
  limiter.wait();
  clock.t += 16 * kMs;
  limiter.wait();
  const FrameLimiter::Stats one = limiter.stats();
  EXPECT_EQ(one.frames, 1u);
  EXPECT_DOUBLE_EQ(one.mean_ms, 16);
  EXPECT_DOUBLE_EQ(one.min_ms, 16);
  EXPECT_DOUBLE_EQ(one.max_ms, 16);
  EXPECT_DOUBLE_EQ(one.p99_ms, 16);
  EXPECT_DOUBLE_EQ(one.stddev_ms, 0);
  EXPECT_DOUBLE_EQ(one.fps, 62.5);
}

TEST(FrameLimiter, StatisticsCoverTheNewest8192Intervals) {
  FakeFrameClock clock;
  FrameLimiter limiter(clock);
  std::mt19937_64 rng(7);
  std::vector<std::uint64_t> all;
  limiter.wait();
  for (int i = 0; i < 8200; ++i) {
    const std::uint64_t d = 5 * kMs + rng() % (30 * kMs);
    all.push_back(d);
    clock.t += d;
    limiter.wait();
  }
  std::vector<double> ms;
  for (std::size_t i = all.size() - 8192; i < all.size(); ++i) ms.push_back(static_cast<double>(all[i]) * 1e-6);
  const double n = static_cast<double>(ms.size());
  const double mean = std::accumulate(ms.begin(), ms.end(), 0.0) / n;
  double sq = 0;
  for (double v : ms) sq += (v - mean) * (v - mean);
  std::vector<double> sorted = ms;
  std::sort(sorted.begin(), sorted.end());

  const FrameLimiter::Stats st = limiter.stats();
  EXPECT_EQ(st.frames, 8192u);
  EXPECT_NEAR(st.mean_ms, mean, 1e-9);
  EXPECT_DOUBLE_EQ(st.min_ms, sorted.front());
  EXPECT_DOUBLE_EQ(st.max_ms, sorted.back());
  EXPECT_DOUBLE_EQ(st.p99_ms, sorted[std::min<std::size_t>(sorted.size() - 1, static_cast<std::size_t>(0.99 * n))]);
  EXPECT_NEAR(st.stddev_ms, std::sqrt(sq / n), 1e-9);
  EXPECT_NEAR(st.fps, 1000 / mean, 1e-9);

  limiter.reset_stats();
  EXPECT_EQ(limiter.stats().frames, 0u);
}

TEST(FrameLimiter, LatenessStatistics) {
  FakeFrameClock clock;
  FrameLimiter limiter(clock);
  limiter.set_limit_fps(100);
  limiter.wait();
  const std::uint64_t overshoots[] = {0, 0, 1 * kMs, 2 * kMs};
  for (std::uint64_t o : overshoots) {
    // The spin margin absorbs up to 0.3 ms plus twice the estimate: a
    // larger overshoot wakes late.
    clock.overshoot_ns = o;
    limiter.wait();
  }
  const FrameLimiter::Stats st = limiter.stats();
  EXPECT_EQ(st.waits, 4u);
  EXPECT_EQ(st.no_waits, 0u);
  EXPECT_GT(st.late_max_ms, 0.5);
  EXPECT_DOUBLE_EQ(st.late_p99_ms, st.late_max_ms);
  EXPECT_GT(st.late_over_half_ms, 0);
  EXPECT_LE(st.late_over_half_ms, 0.5);
}

TEST(FrameLimiter, RecentFrameMeanSkipsAndStops) {
  struct Case {
    std::vector<double> ms;  // oldest first
    std::uint64_t n;
    double max_ms, want;
  } cases[] = {
      {{16, 300, 16}, 5, 250, 16},   // stops at the 300 ms frame
      {{16, 0, 17}, 5, 250, 16.5},   // the 0 is skipped
      {{10, 20, 30}, 2, 0, 25},      // newest two; no maximum
      {{10, 20}, 0, 250, 0},
      {{}, 5, 250, 0},
      {{400}, 5, 250, 0},
  };
  for (const Case& c : cases) {
    FakeFrameClock clock;
    FrameLimiter limiter(clock);
    limiter.wait();
    for (double v : c.ms) {
      clock.t += static_cast<std::uint64_t>(v * 1e6);
      limiter.wait();
    }
    EXPECT_DOUBLE_EQ(limiter.recent_frame_ms(c.n, c.max_ms), c.want) << c.ms.size() << " " << c.n;
  }
}

TEST(FrameLimiter, BeforeWaitRunsItsCallback) {
  FakeFrameClock clock;
  FrameLimiter limiter(clock);
  int calls = 0;
  limiter.run_before_wait();  // none set
  limiter.set_before_wait([](void* user) { return ++*static_cast<int*>(user) > 0; }, &calls);
  limiter.wait_with_callback();
  limiter.run_before_wait();
  EXPECT_EQ(calls, 2);
}

TEST(FrameLimiter, ProcessWideValues) {
  struct Case {
    double hz, cap;
  } caps[] = {{0, 1}, {60, 57}, {144, 138.24}, {240, 224}};
  for (const Case& c : caps) EXPECT_NEAR(vexa::vrr_friendly_cap(c.hz), c.cap, 1e-9) << c.hz;
  vexa::set_display_hz_override(-3);
  EXPECT_EQ(vexa::display_hz_override(), 0);
  vexa::set_display_hz_override(75);
  EXPECT_EQ(vexa::display_hz_override(), 75);
  EXPECT_EQ(&vexa::play::frame_limiter(), &vexa::play::frame_limiter());
  const std::uint64_t a = vexa::qpc_now_ns(), b = vexa::qpc_now_ns();
  EXPECT_LE(a, b);
}

// The host clock and timer: only that a paced frame is not early, never how
// late it is.
TEST(FrameLimiter, HostClockPacesNoEarlierThanTheTarget) {
  FrameLimiter limiter;
  limiter.set_limit_fps(500);  // 2 ms
  const std::uint64_t before = vexa::qpc_now_ns();
  limiter.wait();  // the grid starts at its entry
  EXPECT_GE(limiter.wait(), before + 2 * kMs);
}

// Several presenting threads at once: the rings and counters stay whole.
TEST(FrameLimiter, ConcurrentWaitsKeepTheRingsConsistent) {
  FrameLimiter limiter;
  limiter.set_limit_fps(2000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        limiter.wait();
        limiter.stats();
        limiter.recent_frame_ms(5, 250);
      }
    });
  for (auto& th : threads) th.join();
  const FrameLimiter::Stats st = limiter.stats();
  EXPECT_EQ(st.frames, 199u);
  EXPECT_EQ(st.waits + st.no_waits, 199u);
}

}  // namespace
