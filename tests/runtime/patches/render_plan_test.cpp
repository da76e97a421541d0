#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "config/settings.h"
#include "standins/standin_controls.h"
#include "log_capture.h"
#include "patches/frame_rate.h"
#include "patches/render_plan.h"

using title_test::LogCapture;

namespace {

struct PlanRow {
  const char* resolution;
  const char* quality;
  int display_height;
  unsigned out_w, out_h, limit_w, limit_h;
  const char* line;
};

void plan(const PlanRow& r) {
  vexa::config::set("am", "resolution", r.resolution);
  vexa::config::set("upscale", "render_quality", r.quality);
  vexa::standin::set_display(r.display_height, 60);
  vexa::plan_render_output();
}

TEST(RenderPlan, NativeOutputTable) {
  LogCapture log;
  const PlanRow rows[] = {
      {"1920x1080", "performance", 0, 1920, 1080, 960, 540,
       "native output 1920x1080, render scale fixed (0.500, input limit 960x540)"},
      {"", "console", 1600, 2848, 1600, 2279, 1280, "native output 2848x1600, render scale dynamic (0.800"},
      {"1600X900", "console", 0, 1592, 896, 1274, 717, "native output 1592x896"},
      {"2560x1440", "native", 0, 2560, 1440, 2048, 1152, "render scale fixed (0.800, input limit 2048x1152)"},
      {"auto", "console", 0, 1280, 720, 1024, 576, "native output 1280x720"},
      {"3840x4320", "quality", 0, 3840, 2160, 2560, 1440, "native output 3840x2160"},
  };
  for (const PlanRow& r : rows) {
    SCOPED_TRACE(std::string(r.resolution) + " " + r.quality);
    plan(r);
    const vexa::RenderPlan& p = vexa::render_plan();
    EXPECT_TRUE(p.native_output.load());
    EXPECT_EQ(p.output_width.load(), r.out_w);
    EXPECT_EQ(p.output_height.load(), r.out_h);
    EXPECT_EQ(p.input_limit_width.load(), r.limit_w);
    EXPECT_EQ(p.input_limit_height.load(), r.limit_h);
    EXPECT_TRUE(log.has(r.line)) << log.all();
  }
  EXPECT_TRUE(vexa::render_plan().is_4k.load());
  EXPECT_FALSE(vexa::render_plan().scale_clamped.load());
  plan({"2560x1440", "native", 0, 0, 0, 0, 0, ""});
  EXPECT_TRUE(vexa::render_plan().scale_clamped.load());
  EXPECT_EQ(vexa::render_plan().render_scale.load(), 0.8);
}

// Without native output only the scene size inside 2560x1440 is chosen;
// the status line tells the overlay what runs.
TEST(RenderPlan, ConsoleOutputTableAndStatus) {
  setenv("TSR_NATIVE_OUT", "0", 1);
  LogCapture log;
  struct Row {
    PlanRow plan;
    const char* status;
    bool rescale;
  };
  const Row rows[] = {
      {{"3840x2160", "quality", 0, 2560, 1440, 2048, 1152,
        "output 3840x2160, render scale fixed (0.800 of 2560x1440, input limit 2048x1152)"},
       "3840x2160, scene 2048x1152 fixed (4K max)", true},
      {{"2560x1440", "balanced", 0, 2560, 1440, 1493, 840, "output 2560x1440, render scale fixed (0.583"},
       "2560x1440, scene 1493x840 fixed", false},
      {{"2560x1440", "console", 0, 2560, 1440, 2048, 1152, "output 2560x1440, render scale dynamic (0.000"},
       "2560x1440, scene dynamic (up to 2048x1152)", false},
      {{"", "whatever", 2160, 2560, 1440, 2048, 1152, "output 3840x2160, render scale dynamic"},
       "3840x2160, scene dynamic (1920x1080..2048x1152)", true},
      {{"1920x1080", "native", 0, 2560, 1440, 2560, 1440, "render scale fixed (1.000"},
       "2560x1440, scene 2560x1440 fixed", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.status);
    plan(r.plan);
    const vexa::RenderPlan& p = vexa::render_plan();
    EXPECT_FALSE(p.native_output.load());
    EXPECT_EQ(p.output_width.load(), r.plan.out_w);
    EXPECT_EQ(p.input_limit_width.load(), r.plan.limit_w);
    EXPECT_EQ(p.input_limit_height.load(), r.plan.limit_h);
    EXPECT_TRUE(log.has(r.plan.line)) << log.all();
    vexa::apply_render_plan();  // nothing of the game is mapped: only the status
    EXPECT_EQ(vexa::render_status(), r.status);
    EXPECT_STREQ(std::getenv("VEXA_RENDER_STATUS"), r.status);
    EXPECT_EQ(vexa::rescale_output(), r.rescale);
    EXPECT_STREQ(std::getenv("VELM_RI2_RESCALE_OUTPUT"), r.rescale ? "1" : "0");
  }
  EXPECT_TRUE(log.has("scale table at 0x7105f5bc00 is not mapped")) << log.all();
}

TEST(RenderPlan, QualityNamesAreExact) {
  EXPECT_STREQ(vexa::quality_entry("ultra_performance").display_name, "Ultra Performance");
  EXPECT_EQ(vexa::quality_entry("Quality").factor, 0.0) << "compared case-sensitively";
  EXPECT_STREQ(vexa::quality_entry("").display_name, "Console");
}

TEST(RenderPlan, StartupResolution) {
  struct Row {
    const char* resolution;
    const char* native_res;
    const char* native_w;
    std::int64_t mode;
    unsigned w, h;
  };
  const Row rows[] = {
      {"1920x1080", "1", nullptr, 1, 1920, 1080},
      {"800x600", "1", nullptr, 1, 2560, 1440},
      {"800x600", "0", nullptr, 0, 1920, 1080},
      {"3840x2160", "2", "3000", 2, 3000, 2160},
      {"abc", "-1", nullptr, 0, 1920, 1080},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.resolution);
    vexa::config::set("am", "resolution", r.resolution);
    vexa::config::set("zm4", "native_res", r.native_res);
    vexa::config::set("zm4", "native_w", r.native_w ? r.native_w : "0");
    vexa::read_startup_resolution();
    const vexa::StartupResolution& s = vexa::startup_resolution();
    EXPECT_EQ(s.mode, r.mode);
    EXPECT_EQ(s.width, r.w);
    EXPECT_EQ(s.height, r.h);
  }
  // The once-guard keeps the first answer for the process.
  vexa::config::set("zm4", "native_res", "0");
  vexa::config::set("am", "resolution", "1280x720");
  EXPECT_EQ(vexa::read_startup_resolution_once().width, 1280u);
  vexa::config::set("am", "resolution", "2560x1440");
  EXPECT_EQ(vexa::read_startup_resolution_once().width, 1280u);
}

}  // namespace

namespace {

// With native output a change in the settings window only takes effect at
// the next start; the status says so until it is changed back.
TEST(SettingsWatcher, NativeOutputWaitsForRestart) {
  LogCapture log;
  plan({"1920x1080", "performance", 0, 0, 0, 0, 0, ""});
  vexa::apply_render_plan();
  vexa::config::set("am", "resolution", "2560x1440");
  vexa::watch_display_settings_pass();
  EXPECT_EQ(vexa::render_status(), "Performance (restart)");
  EXPECT_TRUE(log.has("F1 output 2560x1440, render scale performance: applies at the next start")) << log.all();
  EXPECT_EQ(vexa::render_plan().output_width.load(), 1920u) << "the output stays as started";

  vexa::config::set("upscale", "render_quality", "quality");
  vexa::watch_display_settings_pass();
  EXPECT_EQ(vexa::render_status(), "Performance (Quality after restart)");

  vexa::config::set("am", "resolution", "1920x1080");
  vexa::config::set("upscale", "render_quality", "performance");
  vexa::watch_display_settings_pass();
  EXPECT_EQ(vexa::render_status(), "Performance");
  EXPECT_TRUE(log.has("F1 output 1920x1080, render scale performance: as running")) << log.all();
  const std::size_t lines = log.lines.size();
  vexa::watch_display_settings_pass();
  EXPECT_EQ(log.lines.size(), lines) << "nothing changed, nothing logged";
}

TEST(SettingsWatcher, ConsoleOutputAppliesLiveWithTheFrameRate) {
  setenv("TSR_NATIVE_OUT", "0", 1);
  LogCapture log;
  plan({"2560x1440", "console", 0, 0, 0, 0, 0, ""});
  vexa::apply_render_plan();
  vexa::config::set("upscale", "render_quality", "balanced");
  vexa::config::set("tsr", "fps", "90");
  vexa::watch_display_settings_pass();
  EXPECT_EQ(vexa::render_status(), "2560x1440, scene 1493x840 fixed");
  EXPECT_EQ(vexa::render_plan().input_limit_width.load(), 1493u);
  EXPECT_EQ(vexa::target_frame_rate(), 90);
  EXPECT_TRUE(log.has("F1 settings applied live (output 2560x1440, render scale balanced)")) << log.all();
}

}  // namespace
