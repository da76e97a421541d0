// controls.ini values: the value kinds, the game options, the key table and
// the line rules of the reader, checked through the real reader.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "play/controls.h"
#include "play/controls_values.h"
#include "play/play.h"
#include "title/game_profile.h"

namespace {

using namespace vexa;
using namespace vexa::play;

// Applies one key line to a built-in record; the error text, or "" when stored.
std::string apply(PlayConfig& cfg, const char* section, const std::string& key, const std::string& value,
                  bool* handled = nullptr) {
  std::string error;
  bool known = false;
  const bool ok = play_config_validate(section_id(section), key, value, cfg, &known, &error);
  if (handled) *handled = known;
  if (ok) {
    EXPECT_TRUE(error.empty()) << key;
  }
  return ok ? std::string() : error;
}

TEST(ControlsValues, WholeNumbersNumbersFlagsAndSizes) {
  std::int32_t w = 7;
  std::string e;
  EXPECT_TRUE(check_whole_number("k", "+5", 0, 10, &w, &e));
  EXPECT_EQ(w, 5);
  for (const char* bad : {"5.0", "0x10", "5 x", "", "nine", "99999999999999999999"}) {
    EXPECT_FALSE(check_whole_number("k", bad, 1, 4, &w, &e)) << bad;
    EXPECT_EQ(e, std::string("k must be a whole number, got '") + bad + "'");
    EXPECT_EQ(w, 5) << "a rejected value leaves the field";
  }
  EXPECT_FALSE(check_whole_number("k", "9", 1, 4, &w, &e));
  EXPECT_EQ(e, "k must be 1..4, got 9");

  double d = 0;
  EXPECT_TRUE(check_number("k", "1e3", &d, &e));
  EXPECT_EQ(d, 1000);
  EXPECT_TRUE(check_number("k", "0x1p4", &d, &e));
  EXPECT_EQ(d, 16);
  for (const char* bad : {"inf", "nan", "-INF", "1e999", "", "1,5"}) {
    EXPECT_FALSE(check_number("k", bad, &d, &e)) << bad;
    EXPECT_EQ(e, std::string("k must be a number, got '") + bad + "'");
  }
  EXPECT_FALSE(check_number_range("sharpness", "1.5", 0.1, 1, &d, &e));
  EXPECT_EQ(e, "sharpness must be 0.1..1, got 1.5");

  PlayConfig cfg;
  EXPECT_EQ(apply(cfg, "hdr", "peak_nits", "200"), "");
  EXPECT_EQ(cfg.hdr.peak_nits, 200);
  EXPECT_EQ(apply(cfg, "hdr", "peak_nits", "0"), "");
  EXPECT_EQ(cfg.hdr.peak_nits, 0);
  EXPECT_EQ(apply(cfg, "hdr", "peak_nits", "100"), "peak_nits must be 0 (auto) or 200..10000, got 100");

  for (const char* on : {"TRUE", "Yes", "ON", "1"}) {
    cfg.display.vsync = 0;
    EXPECT_EQ(apply(cfg, "display", "vsync", on), "") << on;
    EXPECT_EQ(cfg.display.vsync, 1) << on;
  }
  EXPECT_EQ(apply(cfg, "display", "vsync", "off"), "");
  EXPECT_EQ(cfg.display.vsync, 0);
  for (const char* bad : {"2", "y", ""})
    EXPECT_EQ(apply(cfg, "display", "vsync", bad),
              std::string("vsync must be 1/0 (or true/false, yes/no, on/off), got '") + bad + "'");

  for (const char* good : {"0", "320", "16384"}) {
    EXPECT_EQ(apply(cfg, "display", "width", good), "") << good;
    EXPECT_EQ(cfg.display.width, std::atoi(good));
  }
  for (const char* bad : {"319", "16385", "-1"})
    EXPECT_EQ(apply(cfg, "display", "width", bad), std::string("width must be 0 or 320..16384, got ") + bad);
  EXPECT_EQ(apply(cfg, "display", "width", "wide"), "width must be a whole number, got 'wide'");
  EXPECT_EQ(cfg.display.width, 16384);
}

TEST(ControlsValues, AspectChoicesAndColours) {
  PlayConfig cfg;
  cfg.display.aspect = 3;
  EXPECT_EQ(apply(cfg, "display", "aspect", "AUTO"), "");
  EXPECT_EQ(cfg.display.aspect, 0);
  EXPECT_EQ(apply(cfg, "display", "aspect", "21:9"), "");
  EXPECT_DOUBLE_EQ(cfg.display.aspect, 21.0 / 9.0);
  EXPECT_EQ(apply(cfg, "display", "aspect", "2.39"), "");
  EXPECT_EQ(cfg.display.aspect, 2.39);
  EXPECT_EQ(apply(cfg, "display", "aspect", "0"), "");
  EXPECT_EQ(cfg.display.aspect, 0);
  for (const char* bad : {"16:", ":9", "0:5", "wide"})
    EXPECT_EQ(apply(cfg, "display", "aspect", bad), std::string("aspect must be auto, W:H or a number, got '") + bad + "'");
  for (const char* bad : {"6", "9:16"})
    EXPECT_EQ(apply(cfg, "display", "aspect", bad), std::string("aspect must be 0 (auto) or 1.0..5.0, got ") + bad);

  EXPECT_EQ(apply(cfg, "upscale", "quality", "Balanced"), "");
  EXPECT_EQ(cfg.upscale.quality, 2);
  EXPECT_EQ(apply(cfg, "latency", "mode", "fast"), "mode must be off, auto, on or boost, got 'fast'");
  EXPECT_EQ(apply(cfg, "hdr", "format", "HDR10"), "");
  EXPECT_EQ(cfg.hdr.format, 1);
  PlayConfig fsr1 = cfg;
  EXPECT_EQ(apply(cfg, "upscale", "mode", "spatial"), "");
  EXPECT_EQ(apply(fsr1, "upscale", "mode", "fsr1"), "");
  EXPECT_EQ(cfg.upscale.mode, 1);
  EXPECT_EQ(fsr1.upscale.mode, cfg.upscale.mode);
  EXPECT_EQ(apply(cfg, "upscale", "mode", "DLAA"), "");
  EXPECT_EQ(cfg.upscale.mode, 6);

  PlayConfig hex, dec;
  EXPECT_EQ(apply(hex, "tweaks", "suit_color", "#FF8800"), "");
  EXPECT_EQ(apply(dec, "tweaks", "suit_color", "255, 136, 0"), "");
  for (const PlayConfig* c : {&hex, &dec}) {
    const ColourSetting& s = c->colours[kSuitColor];
    EXPECT_EQ(s.state, 1);
    EXPECT_EQ(s.red, 255);
    EXPECT_EQ(s.green, 136);
    EXPECT_EQ(s.blue, 0);
  }
  for (const char* bad : {"256,0,0", "1,2", "1,2,3,4", "#ff880", "1;2;3", "+1,2,3", "1000,0,0", "1,2,3 x"}) {
    EXPECT_EQ(apply(hex, "tweaks", "suit_color", bad),
              std::string("suit_color must be off or R,G,B (0..255 each), got '") + bad + "'");
    EXPECT_EQ(hex.colours[kSuitColor].green, 136) << "a rejected colour leaves its bytes";
  }
  EXPECT_EQ(apply(hex, "tweaks", "suit_color", "none"), "");
  EXPECT_EQ(hex.colours[kSuitColor].state, 0);
  EXPECT_EQ(hex.colours[kSuitColor].red, 255) << "off keeps the bytes";

  EXPECT_EQ(apply(cfg, "tweaks", "glow_color", "1,2,3"), "");
  EXPECT_EQ(cfg.colours[kGlowColor].state, 1);
  EXPECT_EQ(apply(cfg, "tweaks", "glow_color", "none"), "");
  EXPECT_EQ(cfg.colours[kGlowColor].state, 0);
  EXPECT_EQ(apply(cfg, "tweaks", "gun_glow", "none"), "gun_glow must be auto, off or R,G,B (0..255 each), got 'none'");
  EXPECT_EQ(apply(cfg, "tweaks", "gun_glow", "Off"), "");
  EXPECT_EQ(cfg.colours[kGunGlow].state, 1);
  EXPECT_EQ(apply(cfg, "tweaks", "gun_glow", "#0a0B0c"), "");
  EXPECT_EQ(cfg.colours[kGunGlow].state, 2);
  EXPECT_EQ(cfg.colours[kGunGlow].blue, 12);
  EXPECT_EQ(apply(cfg, "tweaks", "gun_glow", ""), "");
  EXPECT_EQ(cfg.colours[kGunGlow].state, 0);
}

TEST(ControlsValues, GameOptionBlock) {
  PlayConfig cfg;
  for (const char* bad : {"0", "5", "fast", ""})
    EXPECT_EQ(apply(cfg, "tweaks", "menu_speed", bad), std::string("menu_speed must be 1..4, got '") + bad + "'");
  EXPECT_EQ(cfg.game_options.menu_speed, 2);
  EXPECT_EQ(apply(cfg, "tweaks", "menu_speed", "4"), "");
  EXPECT_EQ(cfg.game_options.menu_speed, 4);
  EXPECT_EQ(apply(cfg, "tweaks", "fast_menus", "yes"), "");
  EXPECT_EQ(cfg.game_options.fast_menus, 1);
  EXPECT_EQ(apply(cfg, "tweaks", "fast_menus", "2"), "fast_menus must be 0 or 1, got '2'");
  EXPECT_EQ(apply(cfg, "tweaks", "language", "Français"), "");
  EXPECT_EQ(cfg.game_options.language, "Français");
  EXPECT_EQ(apply(cfg, "tweaks", "language", "AUTO"), "");
  EXPECT_EQ(cfg.game_options.language, "");

  bool handled = true;
  std::string error;
  EXPECT_TRUE(parse_game_options("glow_color", "1,2,3", cfg.game_options, &handled, &error));
  EXPECT_FALSE(handled) << "not the block's own";
  EXPECT_EQ(apply(cfg, "tweaks", "glow_color", "1,2,3", &handled), "");
  EXPECT_TRUE(handled) << "reaches the colour keys";
  EXPECT_EQ(apply(cfg, "tweaks", "sparkle", "1", &handled), "");
  EXPECT_FALSE(handled);

  GameOptions options;
  options.menu_speed = 7;
  options.skip_intro = 1;
  std::string text;
  write_game_options(options, text);
  EXPECT_EQ(text, "skip_intro = 1\nskip_boot_logos = 0\nfast_menus = 0\nmenu_speed = 4\nlanguage = auto\n");
}

TEST(ControlsKeys, KeyTable) {
  title::prepare_run_profile();
  PlayConfig cfg;
  cfg.display.fps_limit = 30;
  EXPECT_EQ(apply(cfg, "display", "fps_limit", "AUTO"), "");
  EXPECT_EQ(cfg.display.fps_limit, -1);
  cfg.display.fps_limit = 30;
  EXPECT_EQ(apply(cfg, "display", "fps_cap", "auto"), "");
  EXPECT_EQ(cfg.display.fps_limit, -1);
  EXPECT_EQ(apply(cfg, "display", "fps_limit", "1001"), "fps_limit must be 0..1000, got 1001");
  EXPECT_EQ(apply(cfg, "display", "anisotropy", "3"), "anisotropy must be 0, 2, 4, 8 or 16, got 3");
  EXPECT_EQ(apply(cfg, "display", "anisotropy", "-2"), "anisotropy must be 0, 2, 4, 8 or 16, got -2");
  EXPECT_EQ(apply(cfg, "display", "anisotropy", "4x"), "anisotropy must be a whole number, got '4x'");
  EXPECT_EQ(apply(cfg, "display", "anisotropy", "16"), "");
  EXPECT_EQ(cfg.display.anisotropy, 16);
  EXPECT_EQ(apply(cfg, "display", "render_scale", "Auto"), "");
  EXPECT_EQ(cfg.display.render_scale, 0);
  EXPECT_EQ(apply(cfg, "display", "window_mode", "Borderless"), "");
  EXPECT_EQ(cfg.display.window_mode, "borderless");
  EXPECT_EQ(apply(cfg, "display", "astc_quality", "best"), "astc_quality must be fast, high or uncompressed, got best");

  for (const char* bad : {"fast", "0.5", "201"})
    EXPECT_EQ(apply(cfg, "mouse", "stick_scale", bad), "stick_scale must be 1..200 (mouse counts for a full stick)");
  EXPECT_EQ(apply(cfg, "mouse", "alt_sensitivity", "2"), "");
  EXPECT_EQ(cfg.alt_yaw, 0.0007679448708775049);
  EXPECT_EQ(cfg.alt_pitch, 0.0007679448708775049);
  EXPECT_EQ(apply(cfg, "mouse", "alt_pitch", "0.001"), "");
  EXPECT_EQ(cfg.alt_pitch, 0.001);
  EXPECT_EQ(cfg.alt_yaw, 0.0007679448708775049) << "a later alt_pitch overrides the vertical rate only";
  EXPECT_EQ(apply(cfg, "mouse", "yaw_source", "2"), "");
  EXPECT_EQ(cfg.yaw, 0.0007679448708775049);
  bool handled = false;
  EXPECT_EQ(apply(cfg, "mouse", "menu_touch", "whatever", &handled), "");
  EXPECT_TRUE(handled);

  EXPECT_EQ(apply(cfg, "picture", "preset", "Vivid"), "");
  EXPECT_EQ(cfg.picture.contrast, 1.1);
  EXPECT_EQ(cfg.picture.saturation, 1.15);
  EXPECT_EQ(cfg.picture.black, -0.03);
  EXPECT_EQ(cfg.picture.gamma, 1);
  EXPECT_EQ(apply(cfg, "picture", "preset", "loud"), "preset must be neutral or vivid");
  EXPECT_EQ(apply(cfg, "picture", "preset", ""), "");
  EXPECT_EQ(cfg.picture.contrast, 1);

  EXPECT_EQ(apply(cfg, "fps", "menu_lang", "Deutsch"), "");
  EXPECT_EQ(cfg.menu_language, "zh");
  EXPECT_EQ(apply(cfg, "fps", "menu_lang", "English"), "");
  EXPECT_EQ(cfg.menu_language, "en");
  EXPECT_EQ(apply(cfg, "fps", "key", "Mouse1"), "key must be a keyboard key name (F2, Tab, Left Ctrl ...), got 'Mouse1'");
  EXPECT_EQ(apply(cfg, "fps", "corner", "Bottom-Right"), "");
  EXPECT_EQ(cfg.fps_corner, 3);
  EXPECT_EQ(apply(cfg, "aim", "lock_mode", "loose"), "lock_mode must be classic or free, got 'loose'");
  EXPECT_EQ(apply(cfg, "prompts", "style", "DualSense"), "");
  EXPECT_EQ(cfg.prompt_style, 2);

  EXPECT_EQ(apply(cfg, "padmap", "south", "A+B"), "");
  EXPECT_EQ(cfg.padmap[0], 0x3);
  EXPECT_EQ(apply(cfg, "padmap", "south", "LS_UP"),
            "south can press Switch buttons only (no stick directions), got 'LS_UP'");
  EXPECT_EQ(cfg.padmap[0], 0x3);
  EXPECT_EQ(apply(cfg, "padmap", "south", "Default"), "");
  EXPECT_EQ(cfg.padmap[0], -1);
  EXPECT_EQ(apply(cfg, "padmap", "south", "Q"), "unknown output term 'Q'");

  EXPECT_EQ(apply(cfg, "audio", "device", ""), "");
  EXPECT_EQ(cfg.audio.device, "default");
  EXPECT_EQ(apply(cfg, "audio", "device", "Speakers (USB)"), "");
  EXPECT_EQ(cfg.audio.device, "Speakers (USB)");

  EXPECT_EQ(apply(cfg, "display", "colour_depth", "3", &handled), "");
  EXPECT_FALSE(handled);
  EXPECT_EQ(apply(cfg, "switch", "none", "A", &handled), "");
  EXPECT_FALSE(handled);
  EXPECT_EQ(apply(cfg, "meta", "defaults_rev", "1001"), "defaults_rev must be 0..1000, got 1001");
  EXPECT_TRUE(play_config_validate(0, "vsync", "1", cfg, &handled, nullptr));
  EXPECT_FALSE(handled) << "outside any section";
}

TEST(ControlsKeys, LineHelpers) {
  std::int64_t v = 0;
  for (const auto& [text, value] : std::vector<std::pair<const char*, std::int64_t>>{{"42", 42}, {"+42", 42}, {"-7", -7}}) {
    EXPECT_TRUE(parse_decimal(text, &v)) << text;
    EXPECT_EQ(v, value);
  }
  for (const char* bad : {"", "4 2", "42ms", "0x2A", "99999999999999999999"}) EXPECT_FALSE(parse_decimal(bad, &v)) << bad;
  EXPECT_EQ(section_id("Meta"), 1);
  EXPECT_EQ(section_id("bindings.all"), 1);
  EXPECT_EQ(section_id(""), 1);
  EXPECT_EQ(section_id("meta"), 2);
  EXPECT_EQ(section_id("tweaks"), 18);
  EXPECT_EQ(trim_copy("\t a b \r\v\f\n"), "a b");
  EXPECT_EQ(trim_copy("\xa0x\xa0"), "\xa0x\xa0") << "high bytes are never trimmed";
  add_line_warning(nullptr, 3, "nothing happens");
  set_line_error(nullptr, 3, "nothing happens");
}

class ControlsLines : public ::testing::Test {
 protected:
  void SetUp() override { title::prepare_run_profile(); }
  static std::string failure(const std::string& text) {
    PlayConfig cfg;
    std::string error;
    EXPECT_FALSE(parse_controls(text, &cfg, &error, nullptr)) << text;
    return error;
  }
  static PlayConfig parsed(const std::string& text, std::vector<std::string>* warnings = nullptr) {
    PlayConfig cfg;
    std::string error;
    EXPECT_TRUE(parse_controls(text, &cfg, &error, warnings)) << error;
    return cfg;
  }
};

TEST_F(ControlsLines, FatalAndWarningLines) {
  EXPECT_EQ(failure("; head\n\n# note\n[display]\n\n; x\nvsync = 2\nwidth = 1\n"),
            "line 7: vsync must be 1/0 (or true/false, yes/no, on/off), got '2'");
  std::vector<std::string> warnings;
  parsed("[display]\n\nsparkle = 1\n[bindings.all]\n\n\n\n\n[Colour_Depth]\nnot a key line\n", &warnings);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], "line 3: unknown key 'sparkle' in [display]");
  EXPECT_EQ(warnings[1], "line 9: unknown section '[Colour_Depth]'");
  warnings.clear();
  parsed("k = 1\n[display]\ncolour_depth = 3\n", &warnings);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], "line 1: 'k' is outside any section");
  EXPECT_EQ(warnings[1], "line 3: unknown key 'colour_depth' in [display]");
  EXPECT_EQ(failure("[display\n"), "line 1: section header without ']'");
  EXPECT_EQ(failure("[display]\nvsync\n"), "line 2: expected 'key = value', got 'vsync'");
  EXPECT_EQ(failure("[bindings.all]\nE = btn_a tap 10 x\n"), "line 2: expected '<action> [trigger [ms]]', got 'btn_a tap 10 x'");
  EXPECT_EQ(failure("[bindings.all]\nE = btn_a tap 0\n"), "line 2: ms must be 1..5000, got '0'");
  EXPECT_EQ(failure("[bindings.all]\nE = btn_a tap 5001\n"), "line 2: ms must be 1..5000, got '5001'");
}

TEST_F(ControlsLines, ValuesAndSections) {
  PlayConfig cfg = parsed("[Display]\nVsync = 1 ; comment\n[audio]\ndevice = a;b\n[pad]\ndeadzone = 0.3\n");
  EXPECT_EQ(cfg.display.vsync, 1);
  EXPECT_EQ(cfg.audio.device, "a;b");
  EXPECT_EQ(cfg.right_deadzone, 0.3) << "deadzone alone reaches the right stick";
  cfg = parsed("[pad]\ndeadzone = 0.3\nright_deadzone = 0.2\n");
  EXPECT_EQ(cfg.right_deadzone, 0.2);
  cfg = parsed("[meta]\ndefaults_rev = 12\n[bindings.all]\n; = btn_a\n# = btn_b\n; just a comment = btn_x\n");
  InputKey semicolon, hash;
  ASSERT_TRUE(parse_input(";", &semicolon));
  ASSERT_TRUE(parse_input("#", &hash));
  ASSERT_EQ(cfg.bindings.size(), 2u);
  EXPECT_EQ(cfg.bindings[0].input, semicolon);
  EXPECT_EQ(cfg.bindings[1].input, hash);
  cfg = parsed("[tweaks]\nmenu_speed = 3\nglow_color = 16, 32,48\n[hdr]\nmode = Native\n");
  EXPECT_EQ(cfg.game_options.menu_speed, 3);
  EXPECT_EQ(cfg.colours[kGlowColor].green, 0x20);
  EXPECT_EQ(cfg.hdr.mode, 3);
}

// The built-in menu language is taken from the process environment once, so
// each case runs in a child of its own.
TEST(ControlsMenuLanguage, FollowsTheFirstSetLanguageVariable) {
  struct Case {
    const char* name;
    const char* value;
    const char* expect;
  };
  for (const Case& c : {Case{"LANG", "zh_CN.UTF-8", "zh"}, Case{"LANGUAGE", "zh_TW", "zh"},
                        Case{"LANG", "de_DE.UTF-8", "en"}, Case{"LANGUAGE", "en_GB:zh_CN", "en"}}) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (const char* n : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) unsetenv(n);
      if (std::string(c.name) == "LANGUAGE") setenv("LANG", "zh_CN.UTF-8", 1);
      setenv(c.name, c.value, 1);
      _exit(PlayConfig{}.menu_language == c.expect ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name << "=" << c.value;
  }
}

}  // namespace
