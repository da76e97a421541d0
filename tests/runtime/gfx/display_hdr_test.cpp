// Paper white and peak from the settings, the monitor and the game's own HDR
// declarations.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "config/settings.h"
#include "gfx/display_hdr.h"
#include "runtime/support/log_capture.h"

namespace gfx = vexa::gfx;

namespace {

gfx::OutputConfig hdr_config(double paper_white, double peak, double boost = 1) {
  gfx::OutputConfig c;
  c.hdr.paper_white_nits = paper_white;
  c.hdr.peak_nits = peak;
  c.hdr.highlight_boost = boost;
  return c;
}

TEST(LuminanceRule, PaperWhiteAndPeak) {
  const struct {
    double cfg_paper, cfg_peak;
    bool display_hdr;
    float display_peak, display_white;
    float paper, peak;
  } cases[] = {
      {0, 0, true, 0, 240, 240, 1000},        // SDR white of an HDR display
      {0, 0, true, 0, 600, 500, 1000},        // capped
      {0, 0, false, 0, 240, 203, 1000},       // HDR off: the default whatever the SDR white
      {0, 0, true, 0, 70, 203, 1000},         // SDR white below 80 is not believed
      {0, 0, true, 150, 80, 80, 1000},        // display peak below 200
      {0, 0, true, 1400, 80, 80, 1400},       //
      {0, 0, true, 12000, 80, 80, 10000},     // capped
      {300, 250, true, 1400, 80, 300, 300},   // the peak is at least the paper white
      {120, 4000, true, 1400, 240, 120, 4000},  // configured values win
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cfg_paper << " " << c.cfg_peak << " " << c.display_peak << " "
                                    << c.display_white);
    float paper = -1, peak = -1;
    hdr_config(c.cfg_paper, c.cfg_peak).resolve_hdr_nits(c.display_hdr, c.display_peak, c.display_white, &paper, &peak);
    EXPECT_EQ(paper, c.paper);
    EXPECT_EQ(peak, c.peak);
  }
  float only_peak = 0;
  hdr_config(0, 0).resolve_hdr_nits(false, 0, 0, nullptr, &only_peak);
  EXPECT_EQ(only_peak, 1000);
}

TEST(LuminanceRule, PeakRatioAndUiScale) {
  EXPECT_FLOAT_EQ(gfx::hdr_peak_ratio(1000, 200, 1), 5);
  EXPECT_FLOAT_EQ(gfx::hdr_peak_ratio(1000, 200, 0), 1);
  EXPECT_FLOAT_EQ(gfx::hdr_peak_ratio(1000, 200, 3), 9);
  EXPECT_FLOAT_EQ(gfx::hdr_peak_ratio(1015, 0, 1), 5);
  EXPECT_FLOAT_EQ(gfx::hdr_peak_ratio(100, 200, 1), 1);  // never below 1
  EXPECT_FLOAT_EQ(gfx::hdr_peak_ratio(1000, 200, std::numeric_limits<float>::quiet_NaN()), 5);

  EXPECT_EQ(gfx::hdr_ui_scale(false, 5, 200, 300), std::make_pair(false, 1.0f));
  EXPECT_EQ(gfx::hdr_ui_scale(true, 1, 200, 0), std::make_pair(false, 1.0f));
  EXPECT_EQ(gfx::hdr_ui_scale(true, 1.002f, 200, 0), std::make_pair(true, 1.0f));
  EXPECT_EQ(gfx::hdr_ui_scale(true, 1, 200, 300), std::make_pair(true, 1.5f));
}

TEST(MonitorQuery, HostAnswersWithTheDefaults) {
  EXPECT_FALSE(gfx::display_query_ccd(nullptr, nullptr));
  gfx::MonitorHdrInfo info;
  info.ok = info.hdr_on = true;
  info.sdr_white_nits = 300;
  EXPECT_FALSE(gfx::display_query_ccd(nullptr, &info));
  EXPECT_FALSE(info.ok);
  EXPECT_FALSE(info.hdr_on);
  EXPECT_EQ(info.sdr_white_nits, 80);
  EXPECT_EQ(info.max_luminance, 0);
  const std::size_t len = strnlen(info.status, sizeof info.status);
  EXPECT_GT(len, 0u);
  EXPECT_LT(len, 96u);
}

TEST(MonitorQuery, ProviderAnswersAreKeptConsistent) {
  static void* seen_window = nullptr;
  gfx::set_monitor_query([](void* window, gfx::MonitorHdrInfo* info) {
    seen_window = window;
    EXPECT_EQ(info->sdr_white_nits, 80);  // handed over reset
    info->ok = true;
    info->hdr_on = true;
    info->max_luminance = 1400;
    info->sdr_white_nits = 240;
    std::memset(info->status, 'x', sizeof info->status);  // unterminated
    std::memset(info->device_name, 'y', sizeof info->device_name);
    return true;
  });
  int window = 0;
  gfx::MonitorHdrInfo info;
  EXPECT_TRUE(gfx::display_query_ccd(&window, &info));
  EXPECT_EQ(seen_window, &window);
  EXPECT_TRUE(info.hdr_on);
  EXPECT_EQ(info.max_luminance, 1400);
  EXPECT_EQ(strnlen(info.status, sizeof info.status), 95u);
  EXPECT_EQ(strnlen(info.device_name, sizeof info.device_name), 63u);

  // A provider that fails cannot report HDR on.
  gfx::set_monitor_query([](void*, gfx::MonitorHdrInfo* info) {
    info->ok = true;
    info->hdr_on = true;
    return false;
  });
  EXPECT_FALSE(gfx::display_query_ccd(nullptr, &info));
  EXPECT_FALSE(info.ok);
  EXPECT_FALSE(info.hdr_on);
  gfx::set_monitor_query(nullptr);
  EXPECT_FALSE(gfx::display_query_ccd(nullptr, &info));
}

// An HDR10 output in native mode with nothing configured.
void native_hdr_output() {
  vexa::config::load_text("");
  gfx::OutputConfig c;
  c.hdr.mode = gfx::HdrMode::native;
  gfx::set_output_config(c);
  gfx::HdrState s;
  s.scene_hdr = true;
  s.output = gfx::OutputKind::hdr10;
  gfx::publish_hdr_state(s);
}

TEST(GameHdr, DisplayLayerLuminanceSetsPaperWhiteInNativeMode) {
  native_hdr_output();
  vexa::testing::LogCapture log;
  const struct {
    std::uint32_t nits;
    float paper;
  } cases[] = {{300, 300}, {60, 203}, {900, 500}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nits);
    gfx::note_vi_luminance(false, c.nits);
    const gfx::HdrState s = gfx::read_hdr_state();
    EXPECT_EQ(s.vi_luminance_standard, static_cast<float>(c.nits));
    EXPECT_EQ(s.paper_white_nits, c.paper);
    EXPECT_GE(s.peak_nits, c.paper);
    EXPECT_FLOAT_EQ(s.peak_ratio, gfx::hdr_peak_ratio(s.peak_nits, s.paper_white_nits, 1));
  }
  EXPECT_EQ(gfx::read_hdr_state().generation, 3u);
  // Outside native mode the game's luminance is recorded but not used.
  gfx::OutputConfig c = gfx::output_config();
  c.hdr.mode = gfx::HdrMode::on;
  gfx::set_output_config(c);
  gfx::note_vi_luminance(false, 300);
  EXPECT_EQ(gfx::read_hdr_state().paper_white_nits, 203);
}

TEST(GameHdr, RepeatsPublishAndLogNothing) {
  native_hdr_output();
  vexa::testing::LogCapture log;
  gfx::note_vi_luminance(false, 300);
  EXPECT_EQ(log.count("HDR native:"), 0);  // extended is still 0
  gfx::note_vi_luminance(true, 1000);
  EXPECT_EQ(log.count("HDR native:"), 1);
  EXPECT_NE(log.find("HDR native: game path on (vi layer luminance standard 300, extended 1000 nits; NVN window "
                     "colour space -1, content max 0), format A2B10G10R10, colour space HDR10_ST2084, peak 1000 "
                     "nits, paper white 300 nits"),
            "");
  const std::uint32_t generation = gfx::read_hdr_state().generation;
  const std::size_t lines = log.lines.size();
  gfx::note_vi_luminance(true, 1000);
  gfx::note_vi_luminance(false, 300);
  gfx::log_native_hdr();
  EXPECT_EQ(gfx::read_hdr_state().generation, generation);
  EXPECT_EQ(log.lines.size(), lines);
  // A changed line is logged again.
  gfx::note_vi_luminance(false, 250);
  EXPECT_EQ(log.count("HDR native:"), 2);
}

TEST(GameHdr, NvnWindowMetadataIsPublishedAndLogged) {
  native_hdr_output();
  vexa::testing::LogCapture log;
  const float display[10] = {0, 0, 0, 0, 0, 0, 0, 0, 1000, 0.01f};
  const float light[2] = {800, 400};
  gfx::note_game_hdr_metadata(2, display, light);
  gfx::HdrState s = gfx::read_hdr_state();
  EXPECT_EQ(s.game_colour_space, 2);
  EXPECT_EQ(s.game_display_max_nits, 1000);
  EXPECT_EQ(s.content_max_cll, 800);
  EXPECT_EQ(s.content_max_fall, 400);
  EXPECT_EQ(s.generation, 1u);
  EXPECT_EQ(log.count("NVN window HDR from the game: colour space 2, display max 1000 nits, content max CLL 800 / "
                      "FALL 400 nits"),
            1);
  // Unchanged values still publish; absent parts keep their values.
  gfx::note_game_hdr_metadata(-1, nullptr, nullptr);
  s = gfx::read_hdr_state();
  EXPECT_EQ(s.game_colour_space, 2);
  EXPECT_EQ(s.content_max_cll, 800);
  EXPECT_EQ(s.generation, 2u);
  EXPECT_EQ(log.count("NVN window HDR from the game"), 2);
  // Values the game cannot mean do not reach the published state.
  const float bad[2] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()};
  gfx::note_game_hdr_metadata(-5, nullptr, bad);
  s = gfx::read_hdr_state();
  EXPECT_EQ(s.content_max_cll, 0);
  EXPECT_EQ(s.content_max_fall, 0);
  EXPECT_EQ(s.game_colour_space, 2);
}

TEST(GameHdr, RefreshFollowsTheSettingsOnlyForHdrScenes) {
  vexa::config::load_text("");
  gfx::set_output_config(hdr_config(250, 0, 1));
  gfx::HdrState s;
  s.display_peak_nits = 1400;
  gfx::publish_hdr_state(s);
  gfx::refresh_hdr_nits();
  EXPECT_EQ(gfx::read_hdr_state().paper_white_nits, 203);  // SDR scene: untouched
  s.scene_hdr = true;
  s.output = gfx::OutputKind::scrgb;
  gfx::publish_hdr_state(s);
  gfx::refresh_hdr_nits();
  const gfx::HdrState r = gfx::read_hdr_state();
  EXPECT_EQ(r.paper_white_nits, 250);
  EXPECT_EQ(r.peak_nits, 1400);
  EXPECT_FLOAT_EQ(r.peak_ratio, 1400.0f / 250.0f);
  EXPECT_EQ(r.generation, 0u);  // a refresh is not a new declaration
  s.output = gfx::OutputKind::sdr8;
  gfx::publish_hdr_state(s);
  gfx::refresh_hdr_nits();
  EXPECT_EQ(gfx::read_hdr_state().peak_ratio, 1);
  EXPECT_FALSE(gfx::hdr_native_mode());
}

TEST(GameHdr, ApplyingNewSettingsRederivesTheLuminance) {
  vexa::config::load_text("");
  gfx::set_output_config(hdr_config(0, 0, 1));
  gfx::HdrState s;
  s.scene_hdr = true;
  s.output = gfx::OutputKind::hdr10;
  gfx::publish_hdr_state(s);
  gfx::apply_output_config();
  EXPECT_EQ(gfx::read_hdr_state().paper_white_nits, 203);
  gfx::set_output_config(hdr_config(400, 2000, 2));
  EXPECT_EQ(gfx::read_hdr_state().paper_white_nits, 203);  // not until applied
  gfx::apply_output_config();
  const gfx::HdrState r = gfx::read_hdr_state();
  EXPECT_EQ(r.paper_white_nits, 400);
  EXPECT_EQ(r.peak_nits, 2000);
  EXPECT_FLOAT_EQ(r.peak_ratio, 9);
}

}  // namespace
