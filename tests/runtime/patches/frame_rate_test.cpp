#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "config/settings.h"
#include "services/vi/vi_state.h"
#include "standins/standin_controls.h"
#include "log_capture.h"
#include "patches/frame_rate.h"

using title_test::LogCapture;

namespace {

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "(absent)";
}

TEST(FrameRate, SettingTable) {
  LogCapture log;
  vexa::standin::set_display(1440, 300);
  struct Row {
    const char* fps;  // null: unset
    int target;
    double vsync;
    const char* display_hz;
    const char* line;
  };
  const Row rows[] = {
      {nullptr, 60, 0, "(absent)", "frame rate 60: 60 fps target (console pacing)"},
      {"120", 120, 120, "120", "frame rate 120: 120 fps target (vsync event, display period, pending vsyncs kept)"},
      {"display", 240, 240, "240", "frame rate display: 240 fps target (vsync event"},
      {"29", 60, 0, "(absent)", "frame rate 29: 60 fps target (console pacing)"},
      {"500", 60, 0, "(absent)", "frame rate 500: 60 fps target (console pacing)"},
      {"fast", 60, 0, "(absent)", "frame rate fast: 60 fps target (console pacing)"},
      {"30", 30, 0, "(absent)", "frame rate 30: 30 fps target (console pacing)"},
      {"144hz", 144, 144, "144", "frame rate 144hz: 144 fps target (vsync"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.fps ? r.fps : "unset");
    if (r.fps) vexa::config::set("tsr", "fps", r.fps);
    vexa::apply_frame_rate();
    EXPECT_EQ(vexa::target_frame_rate(), r.target);
    // Without an override the event runs at [nvn] present_interval_hz (60).
    EXPECT_EQ(vexa::services::vsync_rate_hz(), r.vsync == 0 ? 60.0 : r.vsync);
    EXPECT_STREQ(env("VELM_RI2_DISPLAY_HZ"), r.display_hz);
    EXPECT_EQ(vexa::display_hz(), r.vsync == 0 ? 0 : r.target);
    EXPECT_TRUE(log.has(r.line)) << log.all();
  }
}

TEST(FrameRate, SameTextTwiceLogsOnce) {
  LogCapture log;
  vexa::config::set("tsr", "fps", "120");
  vexa::apply_frame_rate();
  vexa::apply_frame_rate();
  EXPECT_EQ(log.count("frame rate 120:"), 1u);
}

TEST(FrameRate, DisplayRatesBelowSixtyAndFailedQueries) {
  LogCapture log;
  vexa::config::set("tsr", "fps", "display");
  vexa::standin::set_display(1080, 24);
  vexa::apply_frame_rate();
  EXPECT_EQ(vexa::target_frame_rate(), 24);
  EXPECT_TRUE(log.has("frame rate display: 24 fps target (console pacing)"));
  EXPECT_EQ(std::getenv("VELM_RI2_DISPLAY_HZ"), nullptr);

  // A failed display query falls back to 60 (the text must change to apply).
  vexa::config::set("tsr", "fps", "120");
  vexa::apply_frame_rate();
  vexa::standin::set_display(0, 0);
  vexa::config::set("tsr", "fps", "display");
  vexa::apply_frame_rate();
  EXPECT_EQ(vexa::target_frame_rate(), 60);
  EXPECT_EQ(std::getenv("VELM_RI2_DISPLAY_HZ"), nullptr);
}

TEST(FrameRate, KeepPendingFollowsItsSetting) {
  vexa::config::set("tsr", "fps_keep_pending", "1");
  vexa::config::set("tsr", "fps", "120");
  vexa::apply_frame_rate();
  EXPECT_TRUE(vexa::services::vsync_keep_pending());
  vexa::config::set("tsr", "fps", "60");
  vexa::apply_frame_rate();
  EXPECT_FALSE(vexa::services::vsync_keep_pending());
}

// The limiter object at the game's limiter site is raised above 60 and given
// its own values back at 60 or less; other callers pass through unchanged.
TEST(FrameRate, LimiterObjectRaisedAndRestored) {
  LogCapture log;
  constexpr std::uint64_t kMain = 0x7100000000ull;
  vexa::install_limiter_sleep_hook(kMain);
  alignas(8) double object[5] = {60.0, 0, 30.0, 0.0, 0};
  GuestContext ctx{};
  ctx.x[21] = reinterpret_cast<std::uint64_t>(object);
  ctx.x[30] = kMain + 0xfb2470;
  ctx.current_function = 0x1234;

  vexa::config::set("tsr", "fps", "144");
  vexa::apply_frame_rate();
  vexa::limiter_sleep_hook(&ctx);
  EXPECT_EQ(object[0], 144.0);
  EXPECT_EQ(object[2], 144.0);
  EXPECT_EQ(object[3], 0.0) << "a rate the game left at 0 stays 0";
  EXPECT_EQ(ctx.x[30], kMain + 0xfb2470);
  EXPECT_EQ(ctx.current_function, 0x1234u);
  EXPECT_TRUE(log.has("max 60.0, rates 30.0 / 0.0 -> 144 fps")) << log.all();

  GuestContext other = ctx;
  other.x[30] = kMain + 0x100;
  vexa::config::set("tsr", "fps", "60");
  vexa::apply_frame_rate();
  vexa::limiter_sleep_hook(&other);
  EXPECT_EQ(object[0], 144.0) << "another call site is not the limiter";
  vexa::limiter_sleep_hook(&ctx);
  EXPECT_EQ(object[0], 60.0);
  EXPECT_EQ(object[2], 30.0);
  EXPECT_EQ(object[3], 0.0);
}

}  // namespace
