// Frame-rate patches of the default title on fake modules in the kernel
// region; the background threads are driven one pass at a time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "patches/default_title_patches.h"
#include "abi/dispatch.h"
#include "services/vi/vi_state.h"
#include "play/frame_limiter.h"
#include "runtime/play/fake_frame_clock.h"
#include "standins/standin_controls.h"
#include "kernel/address_space.h"
#include "runtime/patches/log_capture.h"

using title_test::LogCapture;
namespace p = vexa::patches;

namespace {

constexpr std::uint64_t kUnmappedMain = 0x7100000000ull;  // reads there fail: the retail build

// Frame intervals (ms, oldest first) measured by the process's limiter on a
// fake clock; the wait bypass keeps it from pacing.
void limiter_measures(const std::vector<double>& ms) {
  static play_test::FakeFrameClock clock;
  vexa::FrameLimiter& limiter = vexa::play::frame_limiter();
  limiter.set_clock(clock);
  limiter.reset_stats();
  vexa::set_frame_wait_bypass(true);
  limiter.wait();
  for (double v : ms) {
    clock.t += static_cast<std::uint64_t>(v * 1e6);
    limiter.wait();
  }
  vexa::set_frame_wait_bypass(false);
}

template <typename T>
T& at(std::uint64_t address) {
  return *reinterpret_cast<T*>(address);
}

std::uint64_t mapped_main() {
  vexa::mem::InitOptions o;
  o.heap_bytes = 0x1000000;
  EXPECT_TRUE(vexa::mem::init(o));
  return vexa::mem::alloc_kernel(0x1200000, 0x10000);
}

std::uint64_t vsync_build() {
  const std::uint64_t main = mapped_main();
  at<float>(main + 0xf65a44) = 0.016666668f;
  return main;
}

float period_for(std::uint64_t main, std::uint64_t lr) {
  GuestContext ctx{};
  ctx.x[30] = lr;
  ctx.v[0].d[1] = ~0ull;
  vexa::dispatch::HostFunction fn = vexa::dispatch::find_host_function(main + 0xba1320);
  EXPECT_NE(fn, nullptr);
  fn(&ctx);
  EXPECT_EQ(ctx.v[0].d[1], 0u) << "v0 is cleared";
  return ctx.v[0].f32[0];
}

TEST(FrameRate, VsyncBuildAt120WithTwoIntervalsSteps240TimesASecond) {
  const std::uint64_t main = vsync_build();
  LogCapture log;
  p::arm_default_fps_patches(main, 120);
  EXPECT_FLOAT_EQ(at<float>(main + 0xf65a44), 1.0f / 240);
  EXPECT_EQ(p::default_fps_threads(), p::kPeriodFollowThread) << "no interval thread; the step follows the limiter";
  EXPECT_TRUE(log.has("frame rate: vsync period 0.016667 -> 0.004167 s, 2 vsync(s) a frame, step 8.33 ms (target 120 fps)"))
      << log.all();
  EXPECT_EQ(vexa::dispatch::find_host_function(main + 0xba1320), nullptr) << "not the retail build";
}

TEST(FrameRate, VsyncBuildWithIntervalBelowTwoKeepsTheGamesIntervalAtOne) {
  setenv("VEXA_ZM4_FPS_INTERVAL", "0", 1);
  const std::uint64_t main = vsync_build();
  p::arm_default_fps_patches(main, 90);
  EXPECT_FLOAT_EQ(at<float>(main + 0xf65a44), 1.0f / 90);
  EXPECT_EQ(p::default_fps_threads(), p::kIntervalThread | p::kPeriodFollowThread);

  // The interval pass, on a private word so that the running thread cannot
  // interfere.
  const std::uint64_t holder = vexa::mem::alloc_kernel(8, 8), word = vexa::mem::alloc_kernel(4, 4);
  const p::IntervalState state{holder, 1};
  at<std::int32_t>(word) = 2;
  p::interval_pass(state);
  EXPECT_EQ(at<std::int32_t>(word), 2) << "null pointer: nothing";
  at<std::uint64_t>(holder) = word;
  p::interval_pass(state);
  EXPECT_EQ(at<std::int32_t>(word), 1);
  at<std::uint64_t>(holder) = 0x6000000000ull;
  p::interval_pass(state);  // unreadable word: skipped
}

TEST(FrameRate, PeriodFollowTracksTheMeasuredFrameTime) {
  const std::uint64_t word = mapped_main() + 0x100;
  struct Case {
    std::vector<double> ms;
    float want;
  } cases[] = {
      {{}, 0.5f},                       // fewer than two intervals: unchanged
      {{5, 5, 5}, 1.0f / 240},          // faster than the target: the target's step
      {{20, 20, 300, 0}, 0.01f},        // out-of-range intervals are left out
      {{100, 100}, 1.0f / 30},          // at most 1/15 s a frame
      {{300, 400}, 1.0f / 30},          // none usable: unchanged
  };
  p::PeriodFollowState st{word, 120, 2, 0.5f};
  at<float>(word) = 0.5f;
  for (const Case& c : cases) {
    vexa::standin::set_frame_intervals(c.ms);
    p::period_follow_pass(st);
    EXPECT_FLOAT_EQ(at<float>(word), c.want) << c.ms.size();
    EXPECT_FLOAT_EQ(st.current, c.want);
  }
}

TEST(FrameRate, RetailBuildAt60ReplacesThePeriodFunctionOnly) {
  setenv("VEXA_ZM4_FPS_FOLLOW", "0", 1);
  LogCapture log;
  p::arm_default_fps_patches(kUnmappedMain, 60);
  EXPECT_TRUE(log.has("frame rate: hooked retail 3.0.1 vsync_period virtual at main+0xba1320 (target 60 fps, cutscene 0 fps, step 16.67 ms)"))
      << log.all();
  EXPECT_FALSE(log.has("teardown cadence"));
  EXPECT_EQ(p::default_fps_threads(), 0u) << "no cutscene rate and no following: no thread";
  EXPECT_EQ(p::cadence_rate(), 60);
  EXPECT_DOUBLE_EQ(vexa::services::vsync_rate_hz(), 60.0);
  EXPECT_DOUBLE_EQ(vexa::display_hz_override(), 60.0);
  // The divisor word cannot be read: 1.
  EXPECT_FLOAT_EQ(period_for(kUnmappedMain, kUnmappedMain + 0xb8eb4c), 1.0f / 60);
}

TEST(FrameRate, PeriodReplacementDividesByTheGamesIntervalAndLogsNewCallers) {
  const std::uint64_t main = mapped_main();
  LogCapture log;
  p::arm_default_fps_patches(main, 120);
  struct Case {
    std::int32_t interval;
    std::uint64_t lr;
    float want;
  } cases[] = {
      {0, main + 0xb8eb4c, 1.0f / 240},  // 0 or less: 2
      {-1, main + 0xb8ebd0, 1.0f / 240},
      {3, main + 0x10, 1.0f / 360},
      {1, main + 0x10, 1.0f / 120},
  };
  for (const Case& c : cases) {
    at<std::int32_t>(main + 0xe95460) = c.interval;
    EXPECT_FLOAT_EQ(period_for(main, c.lr), c.want) << c.interval;
  }
  EXPECT_EQ(log.count("vsync_period(0xba1320): caller"), 3u) << log.all();
  EXPECT_TRUE(log.has("caller lr=0x" + [&] {
    char b[32];
    std::snprintf(b, sizeof b, "%llx", static_cast<unsigned long long>(main + 0xb8eb4c));
    return std::string(b);
  }() + " (main+0xb8eb4c) role=renderSyncSys-limiter iv=2")) << log.all();
  EXPECT_TRUE(log.has("(main+0x10) role=game-step iv=3")) << log.all();
  for (std::uint64_t i = 0; i < 20; ++i) period_for(main, main + 0x100 + i * 4);
  EXPECT_EQ(log.count("vsync_period(0xba1320): caller"), 8u) << "at most 8 callers";
}

int g_original_calls = 0;
std::uint64_t original(GuestContext*) { return static_cast<std::uint64_t>(++g_original_calls); }

// Calls the wrapped function at main+site until it stops setting the state
// back; answers the number of set-backs.
int set_backs(std::uint64_t main, std::uint64_t site, std::uint64_t object, std::uint64_t state_offset) {
  vexa::dispatch::HostFunction fn = vexa::dispatch::find_host_function(main + site);
  GuestContext ctx{};
  ctx.x[0] = object;
  int n = 0;
  for (; n < 100; ++n) {
    at<std::uint16_t>(object + state_offset) = 3;
    const int before = g_original_calls;
    EXPECT_EQ(fn(&ctx), static_cast<std::uint64_t>(before + 1)) << "the original runs and its result is passed on";
    if (at<std::uint16_t>(object + state_offset) == 3) break;
    EXPECT_EQ(at<std::uint16_t>(object + state_offset), 2u);
  }
  return n;
}

TEST(FrameRate, TeardownCadenceAt144LetsStateThreeThroughAfterEightOrFourSetBacks) {
  const std::uint64_t main = kUnmappedMain;
  vexa::mem::InitOptions o;
  ASSERT_TRUE(vexa::mem::init(o));
  vexa::dispatch::register_function(main + 0x821b40, &original);
  vexa::dispatch::register_function(main + 0x822600, &original);
  LogCapture log;
  p::arm_default_fps_patches(main, 144);
  EXPECT_TRUE(log.has("teardown cadence: wrapped indirect dispatch 821b40=1 822570=0 822600=1 for >60 fps safety (target 144 fps, scale 3x)"))
      << log.all();
  EXPECT_EQ(vexa::dispatch::find_host_function(main + 0x822570), nullptr);
  EXPECT_TRUE(log.has("cutscene 60 fps"));

  const std::uint64_t a = vexa::mem::alloc_kernel(0x10c0, 16), b = vexa::mem::alloc_kernel(0x10c0, 16);
  EXPECT_EQ(set_backs(main, 0x821b40, a, 0x1058), 8) << "path A";
  EXPECT_EQ(log.count("teardown cadence: scaling bank"), 1u);
  EXPECT_EQ(set_backs(main, 0x821b40, a, 0x1058), 0) << "still let through until the state returns to 0";
  at<std::uint16_t>(a + 0x1058) = 0;
  p::cadence_step(a, true);
  EXPECT_EQ(set_backs(main, 0x821b40, a, 0x1058), 8);

  EXPECT_EQ(set_backs(main, 0x822600, b, 0x1056), 4) << "path B";
  EXPECT_EQ(set_backs(main, 0x822600, b, 0x1056), 4) << "the entry was dropped when let through";
  at<std::uint16_t>(b + 0x1056) = 1;
  p::cadence_step(b, false);
  EXPECT_EQ(at<std::uint16_t>(b + 0x1056), 0u) << "state 1 is set back to 0";

  // Flag set with bit 18 alone: untouched; bits 18 and 27 together: path B.
  const std::uint64_t c = vexa::mem::alloc_kernel(0x10c0, 16);
  at<std::uint32_t>(c + 0x10bc) = 0x40000;
  at<std::uint16_t>(c + 0x1058) = 3;
  at<std::uint16_t>(c + 0x1056) = 3;
  p::cadence_step(c, true);
  EXPECT_EQ(at<std::uint16_t>(c + 0x1058), 3u);
  EXPECT_EQ(at<std::uint16_t>(c + 0x1056), 3u);
  at<std::uint32_t>(c + 0x10bc) = 0x8040000;
  p::cadence_step(c, true);
  EXPECT_EQ(at<std::uint16_t>(c + 0x1058), 3u);
  EXPECT_EQ(at<std::uint16_t>(c + 0x1056), 2u);
  p::cadence_step(0x6000000000ull, true);  // unreadable: skipped
}

TEST(FrameRate, CutscenesAndMoviesDropToTheCutsceneRateAndBack) {
  const std::uint64_t main = mapped_main();
  LogCapture log;
  p::FrameRateState st{main, 120, 60, false, 120, false};
  p::frame_rate_pass(st);
  EXPECT_EQ(log.count("frame rate ->"), 0u);
  EXPECT_FLOAT_EQ(p::limiter_period(), 1.0f / 120);
  at<std::uint8_t>(main + 0xedf1a0) = 0x81;
  p::frame_rate_pass(st);
  p::frame_rate_pass(st);
  EXPECT_EQ(st.current, 60);
  EXPECT_EQ(p::cadence_rate(), 60);
  EXPECT_DOUBLE_EQ(vexa::play::frame_limiter().limit_fps(), 60.0);
  EXPECT_DOUBLE_EQ(vexa::services::vsync_rate_hz(), 60.0);
  EXPECT_DOUBLE_EQ(vexa::display_hz_override(), 60.0);
  EXPECT_FLOAT_EQ(p::limiter_period(), 1.0f / 60);
  EXPECT_FLOAT_EQ(p::game_step_period(), 1.0f / 60);
  at<std::uint8_t>(main + 0xedf1a0) = 0x80;
  p::frame_rate_pass(st);
  EXPECT_EQ(st.current, 120);
  vexa::standin::set_movie_playing(true);
  p::frame_rate_pass(st);
  EXPECT_EQ(st.current, 60);
  EXPECT_EQ(log.count("real-time cutscene starts (main+0xedf1a0=0x81)"), 1u) << log.all();
  EXPECT_EQ(log.count("real-time cutscene ends (main+0xedf1a0=0x80)"), 1u) << log.all();
  EXPECT_EQ(log.count("frame rate -> 60 fps (real-time cutscene)"), 1u) << log.all();
  EXPECT_EQ(log.count("frame rate -> 120 fps (gameplay)"), 1u) << log.all();
  EXPECT_EQ(log.count("frame rate -> 60 fps (AV1 movie)"), 1u) << log.all();
}

TEST(FrameRate, FollowingTheLimiterLengthensTheGameStepUpToAFifteenth) {
  p::FrameRateState st{kUnmappedMain, 120, 0, true, 120, false};
  struct Case {
    std::vector<double> ms;  // newest last
    float want;
  } cases[] = {{{40, 40, 40, 40, 40}, 0.04f},
               {{100, 100}, 1.0f / 15},
               {{4, 4, 4}, 1.0f / 120},
               {{40, 40, 300}, 1.0f / 120}};  // the newest is too long: no mean
  for (const Case& c : cases) {
    limiter_measures(c.ms);
    p::frame_rate_pass(st);
    EXPECT_FLOAT_EQ(p::game_step_period(), c.want) << c.ms.front();
    EXPECT_FLOAT_EQ(p::limiter_period(), 1.0f / 120);
  }
}

TEST(FrameRate, ZeroArmsNothing) {
  p::arm_default_fps_patches(kUnmappedMain, 0);
  EXPECT_EQ(vexa::dispatch::find_host_function(kUnmappedMain + 0xba1320), nullptr);
  EXPECT_EQ(p::default_fps_threads(), 0u);
}

}  // namespace
