// The output settings as the frame path sees them: vexa.ini and VEXA_
// overrides read, clamped and published; the upscaler library paths kept to
// the upscaler folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "config/settings.h"
#include "gfx/output_config.h"
#include "runtime/config/temp_dir.h"
#include "runtime/support/log_capture.h"

namespace cfg = vexa::config;
namespace gfx = vexa::gfx;
using gfx::HdrMode;
using gfx::LatencyMode;
using gfx::UpscaleMode;
using gfx::UpscaleQuality;

namespace {

// Loads `text` as vexa.ini from a temporary folder.
struct IniFile {
  TempDir dir;
  explicit IniFile(const std::string& text) {
    write_all(dir.file("vexa.ini"), text);
    EXPECT_TRUE(cfg::load(dir.file("vexa.ini").c_str()));
  }
};

gfx::OutputConfig read_with(const std::string& text) {
  IniFile ini(text);
  return gfx::read_output_config();
}

TEST(OutputConfig, NoFileGivesTheReaderDefaults) {
  TempDir dir;
  cfg::load(dir.file("absent.ini").c_str());
  const gfx::OutputConfig c = gfx::read_output_config();
  EXPECT_EQ(c.hdr.mode, HdrMode::off);
  EXPECT_EQ(c.hdr.format, gfx::HdrFormat::auto_);
  EXPECT_EQ(c.hdr.peak_nits, 0);
  EXPECT_EQ(c.hdr.highlight_boost, 1.0);
  EXPECT_TRUE(c.hdr.deband);
  EXPECT_EQ(c.upscale.mode, UpscaleMode::off);
  EXPECT_EQ(c.upscale.quality, UpscaleQuality::quality);
  EXPECT_EQ(c.upscale.scene_scale, 100);
  EXPECT_TRUE(c.upscale.fsr_dll.empty());
  EXPECT_EQ(c.latency.mode, LatencyMode::off);
  EXPECT_EQ(c.latency.frames_ahead, 1);
  EXPECT_EQ(c.picture.contrast, 1);
  EXPECT_EQ(c.picture.saturation, 1);
  EXPECT_EQ(c.picture.black, 0);
  EXPECT_EQ(c.picture.gamma, 1);
  EXPECT_EQ(gfx::upscale_mode(), 0);
  EXPECT_EQ(gfx::upscale_render_percent(), 100);
  EXPECT_FALSE(gfx::picture_constants().active);
  // The record's own default differs from the reader's for [hdr] mode.
  EXPECT_EQ(gfx::OutputConfig{}.hdr.mode, HdrMode::auto_);
}

TEST(OutputConfig, TextKeysAreLowerCasedAndMatchedExactly) {
  const struct {
    const char* value;
    HdrMode mode;
  } hdr[] = {{"AUTO", HdrMode::auto_}, {"yes", HdrMode::auto_}, {"1", HdrMode::on},     {"TRUE", HdrMode::on},
             {"Off", HdrMode::off},    {"0", HdrMode::off},      {"native", HdrMode::native}};
  for (const auto& c : hdr) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(read_with(std::string("[hdr]\nmode = ") + c.value + "\n").hdr.mode, c.mode);
  }
  const struct {
    const char* value;
    UpscaleMode mode;
  } up[] = {{"FSR1", UpscaleMode::spatial}, {"spatial", UpscaleMode::spatial}, {"dlaa", UpscaleMode::dlaa},
            {"nis", UpscaleMode::nis},      {"fsr 3", UpscaleMode::off}};
  for (const auto& c : up) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(read_with(std::string("[upscale]\nmode = ") + c.value + "\n").upscale.mode, c.mode);
  }
  EXPECT_EQ(read_with("[upscale]\nquality = UltraPerformance\n").upscale.quality, UpscaleQuality::ultra_performance);
  EXPECT_EQ(read_with("[upscale]\nquality = nativeaa\n").upscale.quality, UpscaleQuality::native_aa);
  EXPECT_EQ(read_with("[upscale]\nquality = best\n").upscale.quality, UpscaleQuality::quality);
  EXPECT_EQ(read_with("[latency]\nmode = Boost\n").latency.mode, LatencyMode::boost);
  EXPECT_EQ(read_with("[latency]\nmode = yes\n").latency.mode, LatencyMode::off);
  EXPECT_EQ(read_with("[hdr]\nformat = scRGB\n").hdr.format, gfx::HdrFormat::scrgb);
}

TEST(OutputConfig, NumbersAreClamped) {
  const struct {
    const char* value;
    double peak;
  } peaks[] = {{"150", 200}, {"0", 0}, {"-5", 0}, {"20000", 10000}, {"700", 700}, {"nan", 0}};
  for (const auto& c : peaks) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(read_with(std::string("[hdr]\npeak_nits = ") + c.value + "\n").hdr.peak_nits, c.peak);
  }
  EXPECT_EQ(read_with("[hdr]\npaper_white_nits = 50\n").hdr.paper_white_nits, 80);
  EXPECT_EQ(read_with("[hdr]\npaper_white_nits = 900\n").hdr.paper_white_nits, 500);
  EXPECT_EQ(read_with("[hdr]\nui_white_nits = 10\n").hdr.ui_white_nits, 80);
  EXPECT_EQ(read_with("[hdr]\nhighlight_boost = 3\n").hdr.highlight_boost, 2);
  EXPECT_EQ(read_with("[upscale]\nsharpness = 1.5\n").upscale.sharpness, 1);
  EXPECT_EQ(read_with("[upscale]\nscene_scale = 10\n").upscale.scene_scale, 25);
  EXPECT_EQ(read_with("[upscale]\nscene_scale = 26\n").upscale.scene_scale, 26);
  EXPECT_EQ(read_with("[upscale]\nscene_scale = 400\n").upscale.scene_scale, 100);
  EXPECT_EQ(read_with("[latency]\nframes_ahead = -7\n").latency.frames_ahead, -1);
  EXPECT_EQ(read_with("[latency]\nframes_ahead = 9\n").latency.frames_ahead, 3);
  EXPECT_EQ(read_with("[picture]\ncontrast = 9\nblack = -2\ngamma = 0.1\n").picture.contrast, 1.5);
  EXPECT_EQ(read_with("[picture]\nblack = -2\n").picture.black, -0.5);
}

TEST(OutputConfig, EnvironmentOverridesTheFile) {
  IniFile ini("[latency]\nframes_ahead = 2\n[hdr]\nmode = off\n");
  setenv("VEXA_LATENCY_FRAMES_AHEAD", "9", 1);
  setenv("VEXA_HDR_MODE", "Native", 1);
  const gfx::OutputConfig c = gfx::read_output_config();
  unsetenv("VEXA_LATENCY_FRAMES_AHEAD");
  unsetenv("VEXA_HDR_MODE");
  EXPECT_EQ(c.latency.frames_ahead, 3);
  EXPECT_EQ(c.hdr.mode, HdrMode::native);
}

TEST(OutputConfig, VividPresetAloneIsPublishedActive) {
  IniFile ini("[picture]\npreset = Vivid\n");
  const gfx::PictureConstants p = gfx::picture_constants();
  EXPECT_TRUE(p.active);
  EXPECT_FLOAT_EQ(p.contrast, 1.1f);
  EXPECT_FLOAT_EQ(p.saturation, 1.15f);
  EXPECT_FLOAT_EQ(p.black, -0.03f);
  EXPECT_FLOAT_EQ(p.gamma, 1.0f);
  // An explicit key wins over the preset.
  EXPECT_EQ(read_with("[picture]\npreset = vivid\ncontrast = 1.2\n").picture.contrast, 1.2);
}

TEST(OutputConfig, RenderPercentFollowsModeAndQuality) {
  IniFile ini("[upscale]\nmode = dlss\nquality = performance\nscene_scale = 70\n");
  EXPECT_EQ(gfx::upscale_mode(), 3);
  EXPECT_TRUE(gfx::upscale_is_temporal());
  EXPECT_EQ(gfx::upscale_quality(), 3);
  EXPECT_EQ(gfx::upscale_render_percent(), 50);
  gfx::OutputConfig c = gfx::output_config();
  c.upscale.quality = UpscaleQuality::custom;
  gfx::set_output_config(c);
  EXPECT_EQ(gfx::upscale_render_percent(), 70);
  c.upscale.mode = UpscaleMode::dlaa;
  gfx::set_output_config(c);
  EXPECT_EQ(gfx::upscale_render_percent(), 100);
  c.upscale.mode = UpscaleMode::spatial;
  c.upscale.quality = UpscaleQuality::ultra_performance;
  gfx::set_output_config(c);
  EXPECT_FALSE(gfx::upscale_is_temporal());
  EXPECT_EQ(gfx::upscale_render_percent(), 70);
  EXPECT_EQ(gfx::quality_render_percent(2), 59);
  EXPECT_EQ(gfx::quality_render_percent(5), -1);
}

TEST(OutputConfig, SharpnessBeforeAnyLoadIsTheStartValue) {
  IniFile ini("[upscale]\nsharpness = 0.3\n");
  EXPECT_FLOAT_EQ(gfx::upscale_sharpness(), 0.8f);
  (void)gfx::output_config();
  EXPECT_FLOAT_EQ(gfx::upscale_sharpness(), 0.3f);
}

TEST(OutputConfig, FirstLoadIsKeptAndSetReplacesIt) {
  IniFile ini("[latency]\nmode = on\n");
  EXPECT_EQ(gfx::output_config().latency.mode, LatencyMode::on);
  cfg::load_text("[latency]\nmode = boost\n");
  EXPECT_EQ(gfx::output_config().latency.mode, LatencyMode::on);
  gfx::OutputConfig c;
  c.upscale.mode = UpscaleMode::xess;
  c.upscale.sharpness = 0.25;
  gfx::set_output_config(c);
  EXPECT_EQ(gfx::upscale_mode(), 4);
  EXPECT_FLOAT_EQ(gfx::upscale_sharpness(), 0.25f);
  EXPECT_EQ(gfx::output_config().hdr.mode, HdrMode::auto_);
}

TEST(OutputConfig, PictureAdjustmentPreviewLeavesTheRecord) {
  IniFile ini("");
  (void)gfx::output_config();  // the first load publishes the record's constants
  gfx::PictureAdjustments p{3, -1, 0, 1};
  const gfx::PictureAdjustments clamped = gfx::clamp_picture_adjustments(p);
  EXPECT_EQ(p.contrast, 1.5);
  EXPECT_EQ(clamped.saturation, 0);
  gfx::apply_picture_adjustments({1, 1, 0, 1.4});
  EXPECT_TRUE(gfx::picture_constants().active);
  EXPECT_FLOAT_EQ(gfx::picture_constants().gamma, 1.4f);
  EXPECT_EQ(gfx::output_config().picture.gamma, 1);
  gfx::apply_picture_adjustments({1, 1, 0, 1});
  const gfx::PictureConstants id = gfx::picture_constants();
  EXPECT_FALSE(id.active);
  EXPECT_EQ(id.contrast, 1);
  EXPECT_EQ(id.black, 0);
}

// The upscaler library settings decide which native code gets loaded: only
// paths inside the upscaler folder beside the executable are taken.
TEST(OutputConfig, UpscalerLibrariesStayInsideTheUpscalerFolder) {
  const std::filesystem::path root = gfx::upscaler_root();
  ASSERT_FALSE(root.empty());
  ASSERT_EQ(root.filename(), "upscalers");
  const bool made_root = !std::filesystem::exists(root);
  std::filesystem::create_directories(root / "fsr3");
  TempDir outside;
  write_all(outside.file("evil.so"), "x");
  std::error_code ec;
  std::filesystem::remove(root / "escape", ec);
  std::filesystem::create_directory_symlink(outside.path(), root / "escape");

  const struct {
    std::string value;
    std::string kept;  // empty: dropped
  } cases[] = {
      {"fsr3/libffx.so", (root / "fsr3/libffx.so").string()},
      {(root / "streamline/").string(), (root / "streamline/").string()},
      {"fsr3\\libffx.so", (root / "fsr3/libffx.so").string()},
      {"../evil.so", ""},
      {"fsr3/../../evil.so", ""},
      {"..\\..\\evil.so", ""},
      {outside.file("evil.so"), ""},
      {"/usr/lib/libc.so.6", ""},
      {(root / "fsr3/../../evil.so").string(), ""},
      {root.string(), ""},
      {"escape/evil.so", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    vexa::testing::LogCapture log;
    const gfx::OutputConfig out = read_with("[upscale]\nfsr_dll = " + c.value + "\ndlss_dll = " + c.value + "\n");
    EXPECT_EQ(out.upscale.fsr_dll, c.kept);
    EXPECT_EQ(out.upscale.dlss_dll, c.kept);
    if (c.kept.empty()) {
      EXPECT_EQ(log.count("[upscale] fsr_dll"), 1);
      EXPECT_EQ(log.count("[upscale] dlss_dll"), 1);
      EXPECT_EQ(log.count("xess_dll"), 0);
    } else {
      EXPECT_EQ(log.count("[upscale]"), 0);
    }
  }
  // The environment is held to the same rule.
  setenv("VEXA_UPSCALE_XESS_DLL", "/tmp/libxess.so", 1);
  EXPECT_TRUE(gfx::read_output_config().upscale.xess_dll.empty());
  unsetenv("VEXA_UPSCALE_XESS_DLL");
  std::filesystem::remove(root / "escape", ec);
  if (made_root) std::filesystem::remove_all(root, ec);
}

}  // namespace
