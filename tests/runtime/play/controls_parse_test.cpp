// The controls text with the title's factory record.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "play/controls.h"
#include "title/controls_defaults.h"
#include "title/game_profile.h"

namespace {

using namespace vexa;
using namespace vexa::play;

class ControlsParse : public ::testing::Test {
 protected:
  void SetUp() override { title::prepare_run_profile(); }

  static PlayConfig parsed(const std::string& text) {
    PlayConfig cfg;
    std::string error;
    EXPECT_TRUE(parse_controls(text, &cfg, &error, nullptr)) << error;
    return cfg;
  }
  static std::string failure(const std::string& text) {
    PlayConfig cfg;
    cfg.tap_ms = 123;
    std::string error;
    EXPECT_FALSE(parse_controls(text, &cfg, &error, nullptr)) << text;
    EXPECT_EQ(cfg.tap_ms, 123) << "a failed parse leaves the caller's settings";
    return error;
  }
  static int count(const PlayConfig& cfg, const std::string& input) {
    InputKey key;
    EXPECT_TRUE(parse_input(input, &key));
    return static_cast<int>(std::count_if(cfg.bindings.begin(), cfg.bindings.end(),
                                          [&](const Binding& b) { return b.input == key; }));
  }
};

TEST_F(ControlsParse, WithoutBindingsTheFactoryBindingsAndNotTheirSettings) {
  const PlayConfig cfg = parsed("[timing]\ntap_ms = 150\n");
  EXPECT_EQ(cfg.bindings.size(), 32u);
  EXPECT_EQ(cfg.tap_ms, 150);
  EXPECT_TRUE(cfg.menu_cursor) << "the factory text's menu_cursor = 0 is not taken";
  EXPECT_EQ(cfg.defaults_revision, 12);
  EXPECT_EQ(count(cfg, "Left Ctrl"), 1);

  PlayConfig factory;
  factory_config(factory);
  EXPECT_EQ(factory.bindings.size(), 32u);
  EXPECT_FALSE(factory.menu_cursor);
  EXPECT_EQ(factory.upgraded, 0);
}

TEST_F(ControlsParse, OwnBindingsReplaceTheFactoryOnesAndOldTextsAreUpgraded) {
  const PlayConfig current = parsed("[meta]\ndefaults_rev = 12\n[bindings.play]\n");
  EXPECT_TRUE(current.bindings.empty());
  EXPECT_EQ(current.upgraded, 0);

  const PlayConfig old = parsed("[bindings.play]\n");
  EXPECT_EQ(old.bindings.size(), 33u);
  EXPECT_EQ(count(old, "M"), 1);
  InputKey m;
  parse_input("M", &m);
  const auto it = std::find_if(old.bindings.begin(), old.bindings.end(), [&](const Binding& b) { return b.input == m; });
  EXPECT_STREQ(action_info(it->action).name, "btn_lstick");
  EXPECT_EQ(old.upgraded, 1);
  EXPECT_EQ(old.defaults_revision, 12);
  EXPECT_FALSE(old.menu_cursor) << old.upgrade_notes;
  EXPECT_NE(old.upgrade_notes.find("M = btn_lstick in [bindings.all]"), std::string::npos) << old.upgrade_notes;
  EXPECT_NE(old.upgrade_notes.find("menu_cursor = 0 in [mouse]"), std::string::npos) << old.upgrade_notes;

  // Revision 8 gains the number row and the wheel, not what it binds itself.
  const PlayConfig rev8 = parsed("[meta]\ndefaults_rev = 8\n[bindings.all]\n1 = btn_x\nM = map\n");
  EXPECT_EQ(count(rev8, "1"), 1);
  EXPECT_EQ(count(rev8, "2"), 1);
  EXPECT_EQ(count(rev8, "WheelUp"), 1);
  EXPECT_EQ(count(rev8, "M"), 1);
  EXPECT_EQ(count(rev8, "W"), 0);
}

TEST_F(ControlsParse, LinesSectionsAndComments) {
  const std::string text =
      "[meta]\r\ndefaults_rev = 12\r\n[pad]\r\ndeadzone = 0.2 ; a remark\r\n[BINDINGS.Menu]\r\nLeftCtrl = btn_a hold 250\r\n"
      "# comment = btn_a\r\nE = btn_b  # remark\r\n; = btn_x\r\n[bindings.nowhere]\r\nZ = btn_a\r\n"
      "[mystery]\r\nanything\r\n[switch]\r\nbtn_a = A+B";
  PlayConfig crlf = parsed(text);
  std::string lf = text;
  lf.erase(std::remove(lf.begin(), lf.end(), '\r'), lf.end());
  PlayConfig plain = parsed(lf);
  for (const PlayConfig* cfg : {&crlf, &plain}) {
    EXPECT_DOUBLE_EQ(cfg->deadzone, 0.2);
    EXPECT_DOUBLE_EQ(cfg->right_deadzone, 0.2);
    ASSERT_EQ(cfg->bindings.size(), 3u);
    EXPECT_EQ(cfg->bindings[0].context, 4);
    EXPECT_EQ(cfg->bindings[0].trigger, kHold);
    EXPECT_EQ(cfg->bindings[0].ms, 250);
    EXPECT_STREQ(action_info(cfg->bindings[1].action).name, "btn_b");
    EXPECT_EQ(cfg->action_outputs[33].buttons, 3u);
  }
  EXPECT_EQ(parsed("[pad]\nright_deadzone = 0.3\ndeadzone = 0.2\n").right_deadzone, 0.3);

  std::vector<std::string> warnings;
  PlayConfig cfg;
  ASSERT_TRUE(parse_controls("tap_ms = 5\n[nowhere]\n[pad]\nshine = 1\n", &cfg, nullptr, &warnings));
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[0], "line 1: 'tap_ms' is outside any section");
  EXPECT_EQ(warnings[1], "line 2: unknown section '[nowhere]'");
  EXPECT_EQ(warnings[2], "line 4: unknown key 'shine' in [pad]");
}

TEST_F(ControlsParse, FatalLinesNameTheirLine) {
  EXPECT_EQ(failure("\n[pad\n"), "line 2: section header without ']'");
  EXPECT_EQ(failure("[bindings.all]\nE = btn_a tap 0\n"), "line 2: ms must be 1..5000, got '0'");
  EXPECT_EQ(failure("[bindings.all]\nE = btn_a tap 5001\n"), "line 2: ms must be 1..5000, got '5001'");
  EXPECT_EQ(failure("[bindings.all]\nE = btn_a tap 12ms\n"), "line 2: ms must be 1..5000, got '12ms'");
  EXPECT_EQ(failure("[bindings.all]\nE = btn_a tap 1 2\n"), "line 2: expected '<action> [trigger [ms]]', got 'btn_a tap 1 2'");
  EXPECT_EQ(failure("[bindings.all]\nE =\n"), "line 2: expected '<action> [trigger [ms]]', got ''");
  EXPECT_EQ(failure("[bindings.all]\nNope = btn_a\n"), "line 2: unknown input 'Nope'");
  EXPECT_EQ(failure("[bindings.all]\nE = btn_a;x\n"), "line 2: unknown action 'btn_a;x'");
  EXPECT_EQ(failure("[bindings.all]\nE = btn_a often\n"), "line 2: unknown trigger 'often'");
  EXPECT_EQ(failure("[bindings.all]\nE btn_a\n"), "line 2: expected 'key = value', got 'E btn_a'");
  EXPECT_EQ(failure("[pad]\ndeadzone = 0.7\n"), "line 2: deadzone must be 0..0.5, got 0.7");
  EXPECT_EQ(failure("[switch]\nbtn_a = A++B\n"), "line 2: empty term in output 'A++B'");
  const PlayConfig edges = parsed("[bindings.all]\nE = btn_a tap 1\nF = btn_a tap 5000\n");
  EXPECT_EQ(edges.bindings[1].ms, 5000);
}

TEST_F(ControlsParse, BrokenFactoryTextIsAnInternalError) {
  static ControlsDefaults broken = controls_defaults();
  broken.factory_text = "[bindings.all]\nW = fly\n";
  const ControlsDefaults* before = game_profile_copy()->input_record;
  game_profile_copy()->input_record = &broken;
  use_profile_copy();
  PlayConfig cfg;
  std::string error;
  EXPECT_FALSE(parse_controls("[pad]\n", &cfg, &error, nullptr));
  EXPECT_EQ(error, "internal: factory bindings do not parse: line 2: unknown action 'fly'");
  factory_config(cfg);
  EXPECT_TRUE(cfg.bindings.empty());
  EXPECT_EQ(cfg.defaults_revision, 12);
  EXPECT_EQ(cfg.action_outputs[1].ly, 1.0f);
  game_profile_copy()->input_record = before;
}

}  // namespace
