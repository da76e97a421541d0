// The words of controls.ini against SDL's own key names.
#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "play/controls.h"

namespace {

using namespace vexa::play;

TEST(ControlsVocabulary, NamesParseInAnyCaseWithBlanksAndDashes) {
  std::uint8_t v = 0;
  EXPECT_TRUE(parse_trigger(" Double-Tap ", &v));
  EXPECT_EQ(v, 4);
  EXPECT_TRUE(parse_trigger("double_tap", &v));
  EXPECT_EQ(v, 4);
  EXPECT_TRUE(parse_pad_style("Keyboard-Mouse", &v));
  EXPECT_EQ(v, 3);
  EXPECT_TRUE(parse_pad_style("DualSense", &v));
  EXPECT_EQ(v, 2);
  EXPECT_TRUE(parse_action("Set-A-Next", &v));
  EXPECT_EQ(v, 31);
  EXPECT_TRUE(parse_action("none", &v));
  EXPECT_EQ(v, 0);
  EXPECT_TRUE(parse_context("  MENU", &v));
  EXPECT_EQ(v, 4);
  EXPECT_TRUE(parse_pad_button("Right-Shoulder", &v));
  EXPECT_EQ(v, 5);
  EXPECT_TRUE(parse_corner("BOTTOM-left", &v));
  EXPECT_EQ(v, 2);
  // The lock mode alone is neither trimmed nor dash-folded.
  EXPECT_TRUE(parse_lock_mode("FREE", &v));
  EXPECT_EQ(v, 1);
  EXPECT_FALSE(parse_lock_mode(" free", &v));

  v = 77;
  EXPECT_FALSE(parse_action("jump!", &v));
  EXPECT_FALSE(parse_trigger("", &v));
  EXPECT_FALSE(parse_context("everywhere", &v));
  EXPECT_EQ(v, 77) << "a failed parse stores nothing";
}

TEST(ControlsVocabulary, InputNames) {
  const std::int32_t left_ctrl = SDL_GetScancodeFromName("Left Ctrl");
  ASSERT_NE(left_ctrl, 0);
  struct Case {
    const char* text;
    bool ok;
    std::uint8_t kind;
    std::int32_t code;
  } cases[] = {
      {"Mouse6", false, 0, 0},   {"Mouse0", false, 0, 0},        {"Mouse 1", false, 0, 0},
      {"MOUSE3", true, 2, 3},    {"WHEELDOWN", true, 3, -1},     {" WheelUp ", true, 3, 1},
      {"LeftCtrl", true, 1, left_ctrl}, {"left ctrl", true, 1, left_ctrl}, {"Left Ctrl", true, 1, left_ctrl},
      {"W", true, 1, SDL_SCANCODE_W}, {"Return", true, 1, SDL_SCANCODE_RETURN}, {"", false, 0, 0},
      {"NoSuchKey", false, 0, 0},
  };
  for (const Case& c : cases) {
    InputKey key{9, 9};
    EXPECT_EQ(parse_input(c.text, &key), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(key.kind, c.kind) << c.text;
      EXPECT_EQ(key.code, c.code) << c.text;
    } else {
      EXPECT_EQ(key.kind, 9) << c.text;
    }
  }
  EXPECT_EQ(input_name({2, 1}), "Mouse1");
  EXPECT_EQ(input_name({3, 1}), "WheelUp");
  EXPECT_EQ(input_name({3, -1}), "WheelDown");
  EXPECT_EQ(input_name({1, left_ctrl}), "Left Ctrl");
  EXPECT_EQ(input_name({0, 0}), "");
}

TEST(ControlsVocabulary, OutputsParseAndPrint) {
  PadOutput out;
  std::string error;
  ASSERT_TRUE(parse_output("a + b + ls_up", &out, &error));
  EXPECT_EQ(out.buttons, 0b11u);
  EXPECT_EQ(out.ly, 1.0f);
  EXPECT_EQ(format_output(out), "A+B+LS_UP");

  ASSERT_TRUE(parse_output("LS_UP+LS_DOWN", &out, &error));
  EXPECT_EQ(format_output(out), "none");
  ASSERT_TRUE(parse_output("none", &out, &error));
  EXPECT_EQ(out.buttons, 0u);
  ASSERT_TRUE(parse_output("rs_left+RS_LEFT+zr+lstick", &out, &error));
  EXPECT_EQ(out.rx, -1.0f);
  EXPECT_EQ(format_output(out), "ZR+LSTICK+RS_LEFT");

  PadOutput untouched;
  untouched.buttons = 42;
  EXPECT_FALSE(parse_output(" A++B ", &untouched, &error));
  EXPECT_EQ(error, "empty term in output 'A++B'");
  EXPECT_EQ(untouched.buttons, 42u);
  EXPECT_FALSE(parse_output("+A", &untouched, nullptr));
  EXPECT_FALSE(parse_output("A+ LS-UP", &untouched, &error));
  EXPECT_EQ(error, "unknown output term 'LS-UP'");
}

TEST(ControlsVocabulary, ActionTableMatchesItsOutputs) {
  EXPECT_STREQ(action_info(31).name, "set_a_next");
  EXPECT_STREQ(action_info(44).default_output, "RSTICK");
  for (std::uint8_t a = 0; a < kActionCount; ++a) {
    EXPECT_EQ(action_info(a).number, a);
    PadOutput out;
    EXPECT_TRUE(parse_output(action_info(a).default_output, &out, nullptr)) << int(a);
  }
  EXPECT_STREQ(lock_mode_name(7), "classic");
  EXPECT_STREQ(alt_orbit_key(), "alt_orbit");
}

TEST(ControlsVocabulary, MenuLanguageFollowsTheHostLanguage) {
  setenv("LC_ALL", "zh_CN.UTF-8", 1);
  EXPECT_EQ(PlayConfig{}.menu_language, "zh");
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  EXPECT_EQ(default_menu_language(), "en");
  unsetenv("LC_ALL");
}

}  // namespace
