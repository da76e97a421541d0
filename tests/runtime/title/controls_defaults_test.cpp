#include "play/controls_upgrade.h"

#include <gtest/gtest.h>

#include <sstream>

#include "config/settings.h"

namespace {

using namespace vexa;

struct Section {
  std::string name;
  std::vector<std::string> lines;  // key lines as written, comments and blanks left out
};

std::vector<Section> sections_of(const std::string& text) {
  std::vector<Section> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      out.push_back({line, {}});
      continue;
    }
    if (out.empty()) out.push_back({"", {}});
    out.back().lines.push_back(line);
  }
  return out;
}

TEST(ControlsDefaults, FactoryTextHasTheThreeSectionsInOrder) {
  const ControlsDefaults& r = controls_defaults();
  const std::string text = r.factory_text;
  const auto sections = sections_of(text);
  ASSERT_EQ(sections.size(), 3u);
  EXPECT_EQ(sections[0].name, "[meta]");
  EXPECT_EQ(sections[0].lines, std::vector<std::string>{"defaults_rev = 12"});
  EXPECT_EQ(sections[1].name, "[bindings.all]");
  const std::vector<std::string> bindings = {
      "W = move_forward", "S = move_back",   "A = move_left",     "D = move_right",   "Up = move_forward",
      "Down = move_back", "Left = move_left", "Right = move_right", "I = look_up",      "K = look_down",
      "J = look_left",    "L = look_right",  "E = btn_a",         "Mouse1 = btn_a",   "Return = btn_a",
      "Space = btn_b",    "Backspace = btn_b", "Escape = btn_b",  "Mouse3 = btn_r",   "1 = btn_y",
      "2 = btn_a",        "3 = btn_b",       "4 = btn_x",         "Q = btn_zl",       "R = btn_zr",
      "F = btn_l",        "G = btn_r",       "Tab = btn_plus",    "M = btn_lstick",   "WheelUp = dpad_up",
      "WheelDown = dpad_down", "Left Ctrl = btn_rstick",
  };
  EXPECT_EQ(sections[1].lines, bindings);
  EXPECT_EQ(sections[2].name, "[mouse]");
  EXPECT_EQ(sections[2].lines, std::vector<std::string>{"menu_cursor = 0"});
  // Each section is preceded by an empty line.
  for (const char* header : {"\n\n[meta]\n", "\n\n[bindings.all]\n", "\n\n[mouse]\n"})
    EXPECT_NE(text.find(header), std::string::npos) << header;

  // The settings parser reads the same text.
  const auto values = config::parse_settings_text(text);
  EXPECT_EQ(values.at(config::make_key("meta", "defaults_rev")), "12");
  EXPECT_EQ(values.at(config::make_key("bindings.all", "Left Ctrl")), "btn_rstick");
  EXPECT_EQ(values.at(config::make_key("mouse", "menu_cursor")), "0");
}

TEST(ControlsDefaults, RecordShapeAndLabels) {
  const ControlsDefaults& r = controls_defaults();
  EXPECT_EQ(r.revision, 12);
  EXPECT_EQ(r.binding_history_count, 34);
  EXPECT_EQ(r.value_change_count, 1);
  ASSERT_NE(r.vocabulary, nullptr);
  EXPECT_EQ(r.vocabulary->label_count, 24);
  EXPECT_EQ(r.vocabulary->action_table, nullptr);
  EXPECT_EQ(r.vocabulary->set_names, nullptr);
  EXPECT_EQ(r.vocabulary->alt_sensitivity, nullptr);
  EXPECT_STREQ(action_label(r, 33, true), "Confirm / attack (A)");
  EXPECT_STREQ(action_label(r, 33, false), "确认 / 攻击 (A)");
  EXPECT_STREQ(action_label(r, 22, true), "D-pad right");
  EXPECT_STREQ(action_label(r, 9, true), nullptr);  // no row: the action table's name shows
  // Every binding the factory text has is in the history, so no upgrade
  // ever misses one.
  const auto factory = config::parse_settings_text(r.factory_text);
  for (std::int32_t i = 0; i < r.binding_history_count; ++i) {
    const BindingHistoryRow& row = r.binding_history[i];
    EXPECT_EQ(row.set, 0);
    EXPECT_TRUE(factory.count(config::make_key("bindings.all", row.key)) || std::string(row.key) == "V")
        << row.key;
  }
}

TEST(ControlsDefaults, UpgradesBringOlderFilesToTheCurrentRevision) {
  using Values = std::unordered_map<std::string, std::string>;
  const auto bind = [](const char* key) { return config::make_key("bindings.all", key); };
  const ControlsDefaults& r = controls_defaults();

  {  // revision 6 without M and V: M keeps the first row's action, V gains its own
    Values v = config::parse_settings_text("[bindings.all]\nW = move_forward\n[mouse]\nmenu_cursor = 1\n");
    const ControlsUpgrade u = upgrade_controls(v, 6, r);
    EXPECT_EQ(u.revision, 12);
    EXPECT_EQ(v.at(bind("M")), "btn_lstick");
    EXPECT_EQ(v.at(bind("V")), "btn_lstick");
    EXPECT_EQ(v.at(bind("W")), "move_forward");
    EXPECT_EQ(v.at(bind("Left Ctrl")), "btn_rstick");
    EXPECT_EQ(v.at(config::make_key("mouse", "menu_cursor")), "0");
    // 34 rows minus W and the second M row, plus the value change.
    EXPECT_EQ(u.changes.size(), 33u);
    EXPECT_EQ(u.changes.front(), "S = move_back in [bindings.all]");
    EXPECT_NE(u.change_list().find("M = btn_lstick in [bindings.all], WheelUp = dpad_up in [bindings.all]"),
              std::string::npos);
  }
  {  // revision 10 without M, menu cursor still at the old default
    Values v = config::parse_settings_text("[mouse]\nmenu_cursor = 1\n");
    const ControlsUpgrade u = upgrade_controls(v, 10, r);
    EXPECT_EQ(u.changes, (std::vector<std::string>{"M = btn_lstick in [bindings.all]", "menu_cursor = 0 in [mouse]"}));
    EXPECT_EQ(u.change_list(), "M = btn_lstick in [bindings.all], menu_cursor = 0 in [mouse]");
    EXPECT_EQ(v.size(), 2u);
  }
  {  // revision 10 with the player's own menu cursor choice
    Values v = config::parse_settings_text("[mouse]\nmenu_cursor = 2\n[bindings.all]\nm = btn_y\n");
    const ControlsUpgrade u = upgrade_controls(v, 10, r);
    EXPECT_TRUE(u.changes.empty());
    EXPECT_EQ(v.at(config::make_key("mouse", "menu_cursor")), "2");
    EXPECT_EQ(v.at(bind("M")), "btn_y");
    EXPECT_EQ(u.revision, 12);
  }
  {  // revision 12: left as it is
    Values v = config::parse_settings_text("[mouse]\nmenu_cursor = 1\n");
    const Values before = v;
    const ControlsUpgrade u = upgrade_controls(v, 12, r);
    EXPECT_EQ(u.revision, 12);
    EXPECT_TRUE(u.changes.empty());
    EXPECT_EQ(v, before);
  }
  {  // revision 9 with M on the map button keeps it; the wheel arrives
    Values v = config::parse_settings_text("[bindings.all]\nM = btn_minus\n");
    const ControlsUpgrade u = upgrade_controls(v, 9, r);
    EXPECT_EQ(v.at(bind("M")), "btn_minus");
    EXPECT_EQ(u.changes, (std::vector<std::string>{"WheelUp = dpad_up in [bindings.all]",
                                                   "WheelDown = dpad_down in [bindings.all]"}));
  }
}

}  // namespace
