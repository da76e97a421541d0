// Player seats against a real vexa.ini in a temporary folder.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/settings.h"
#include "hid/players.h"
#include "runtime/support/log_capture.h"

namespace vexa::hid {
namespace {

namespace fs = std::filesystem;

class Players : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("players_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    ini_ = dir_ / "vexa.ini";
  }
  void TearDown() override {
    config::clear();
    detail::reset_players();
    set_players_enabled(false);
    fs::remove_all(dir_);
  }
  void use_ini(const std::string& text) {
    std::ofstream(ini_) << text;
    ASSERT_TRUE(config::load(ini_.c_str()));
    detail::reset_players();
    set_players_enabled(true);
  }
  std::string ini_text() const {
    std::ifstream f(ini_);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  static PlayerAssignment assign(std::initializer_list<GamepadEntry> pads, std::initializer_list<bool> input = {}) {
    std::vector<GamepadEntry> list(pads);
    bool flags[kMaxGamepads] = {};
    int i = 0;
    for (bool b : input) flags[i++] = b;
    PlayerAssignment out;
    assign_players(list.data(), static_cast<std::int32_t>(list.size()), flags, &out);
    return out;
  }
  fs::path dir_, ini_;
};

TEST_F(Players, IdlePadsJoinInOrderAndAnActiveOneMovesUpOnce) {
  use_ini("[players]\n");
  testing::LogCapture log(log::kInfo);
  assign({{10, "Pad"}});
  assign({{10, "Pad"}, {11, "Pad"}});
  const PlayerAssignment three = assign({{10, "Pad"}, {11, "Pad"}, {12, "Other"}});
  EXPECT_EQ(three.slots[0], 0);
  EXPECT_EQ(three.slots[1], 1);
  EXPECT_EQ(three.slots[2], 2);
  EXPECT_EQ(log.count("joined as player"), 3);
  EXPECT_EQ(log.count("players: Pad #2 joined as player 2"), 1);

  const PlayerAssignment moved = assign({{10, "Pad"}, {11, "Pad"}, {12, "Other"}}, {false, true, false});
  EXPECT_EQ(moved.slots[1], 0);
  EXPECT_EQ(moved.slots[0], 1);
  EXPECT_EQ(log.count("players: Pad #2 has input and moves up to player 1 (an idle gamepad held that seat)"), 1);
  assign({{10, "Pad"}, {11, "Pad"}, {12, "Other"}}, {true, true, true});
  const PlayerAssignment after = assign({{10, "Pad"}, {11, "Pad"}, {12, "Other"}}, {true, true, true});
  EXPECT_EQ(after.slots[1], 0);
  EXPECT_EQ(after.slots[0], 1);
  EXPECT_EQ(log.count("moves up"), 1);
  EXPECT_EQ(player_of_gamepad(11), 0);
  EXPECT_EQ(player_of_gamepad(99), -1);
  EXPECT_EQ(log.count("joined as player"), 3) << "kept seats do not join again";
}

TEST_F(Players, KeyboardSettingAndModes) {
  struct Case {
    const char* value;
    std::int32_t slot;
  } cases[] = {{"3", 2}, {"12", 8 - 1}, {"off", -1}, {"none", -1}, {"0", -1}, {"x", 0}, {"", 0}};
  for (const Case& c : cases) {
    use_ini(std::string("[players]\nkeyboard = ") + c.value + "\n");
    EXPECT_EQ(assign({}).keyboard_slot, c.slot) << c.value;
  }
  use_ini("[players]\nmode = single\nkeyboard = 3\n");
  const PlayerAssignment single = assign({{1, "A"}, {2, "B"}});
  EXPECT_EQ(single.multi, 0);
  EXPECT_EQ(single.keyboard_slot, 0);
  EXPECT_EQ(single.slots[1], 0);
}

TEST_F(Players, ReservedSlotsAndANinthPad) {
  use_ini("[players]\np1 = none\np2 = Wheel\n");
  const PlayerAssignment a = assign({{1, "Pad"}, {2, "Wheel"}});
  EXPECT_EQ(a.slots[1], 1) << "p2 names it";
  EXPECT_EQ(a.slots[0], 2) << "p1 kept free, p2 reserved";
  EXPECT_EQ(a.occupied[0], 0);

  use_ini("[players]\n");
  std::vector<GamepadEntry> nine;
  for (int i = 0; i < 9; ++i) nine.push_back({100 + i, "Pad"});
  PlayerAssignment out;
  assign_players(nine.data(), 9, nullptr, &out);
  EXPECT_EQ(out.slots[7], 7);
  EXPECT_EQ(out.slots[8], -1);
}

TEST_F(Players, DeviceSettingsAreSavedInOrderAndNeverInjectLines) {
  use_ini("[players]\np4 = Stick\n[fs]\nmods = 1\n");
  testing::LogCapture log(log::kInfo);
  set_player_device(1, "Stick");
  const auto lines = log.matching({"[players] p4 -> auto saved to vexa.ini", "[players] p2 -> Stick saved to vexa.ini"});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[players] p4 -> auto saved to vexa.ini");
  PlayersView view;
  players_view(&view);
  EXPECT_STREQ(view.slots[1].setting, "Stick");
  EXPECT_STREQ(view.slots[3].setting, "auto");

  const std::string before = ini_text();
  set_player_device(2, "Evil\n[fs]\nmods = 0");
  EXPECT_EQ(ini_text(), before);
  EXPECT_EQ(log.count("cannot save [players] p3 to vexa.ini"), 1);
  set_keyboard_player(0);
  EXPECT_NE(ini_text().find("keyboard = off"), std::string::npos);
  set_players_mode(false);
  EXPECT_EQ(assign({{1, "A"}}).multi, 0);
}

}  // namespace
}  // namespace vexa::hid
