// Live input with the window and play mode replaced by injected state.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>

#include "hid/host_input.h"
#include "hid/input_source.h"
#include "hid/live_links.h"
#include "hid/players.h"
#include "runtime/support/log_capture.h"

namespace vexa::hid {
namespace {

struct FakeHost {
  bool window = true;
  bool focused = true;
  bool relative = false;
  std::map<std::uint32_t, platform::GamepadState> pads;
  bool left_down = false;
  std::int32_t cursor_x = 0, cursor_y = 0, client_w = 1280, client_h = 720;
} g_host;

struct FakePlay {
  bool menu = false;
  play::TuningSnapshot tuning;
  bool mapper = false;
  std::uint64_t keyboard_buttons = 0;
  float keyboard_rx = 0;
  std::uint64_t published = 0;
  std::int32_t published_lx = 0;
  int publishes = 0;
  std::uint64_t held_back = 0;
} g_play;

int g_window_token;

const HostLink kHost = {
    [] { return g_host.window ? static_cast<void*>(&g_window_token) : nullptr; },
    [] { return g_host.focused; },
    [](bool on) {
      g_host.relative = on;
      return true;
    },
    [](std::uint32_t id, platform::GamepadState* out) {
      const auto it = g_host.pads.find(id);
      if (it == g_host.pads.end()) return false;
      *out = it->second;
      return true;
    },
    [](std::int32_t) { return false; },
    [] { return g_host.left_down; },
    [](std::int32_t* x, std::int32_t* y) {
      *x = g_host.cursor_x;
      *y = g_host.cursor_y;
      return true;
    },
    [](std::int32_t* w, std::int32_t* h) {
      *w = g_host.client_w;
      *h = g_host.client_h;
      return true;
    },
    []() -> std::uint64_t { return 0; },
};

const PlayLink kPlay = {
    [] { return g_play.menu; },
    [](bool) {},
    [](float, float) {},
    [](float, float) {},
    [](std::uint64_t, std::uint64_t* b, float* lx, float* ly, float* rx, float* ry) {
      if (!g_play.mapper) return false;
      *b = g_play.keyboard_buttons;
      *lx = *ly = *ry = 0;
      *rx = g_play.keyboard_rx;
      return true;
    },
    [](play::TuningSnapshot* out) { *out = g_play.tuning; },
    [](std::uint64_t b, std::int32_t lx, std::int32_t, std::int32_t, std::int32_t) -> std::uint64_t {
      g_play.published = b;
      g_play.published_lx = lx;
      ++g_play.publishes;
      return g_play.held_back;
    },
};

constexpr std::uint64_t kA = 1, kB = 2, kZL = 1u << 8;

class Live : public ::testing::Test {
 protected:
  void SetUp() override {
    g_host = FakeHost{};
    g_play = FakePlay{};
    set_host_link(&kHost);
    set_play_link(&kPlay);
    detail::reset_live_input();
    detail::reset_players();
    set_players_enabled(false);
    platform::take_mouse_motion();
    std::lock_guard lock(live.mutex);
    live.frame.pads[0].connected = 1;
    live.frame.pads[9].connected = 1;
    live.frame.pads[9].style = 2;
  }
  void TearDown() override {
    for (const auto& [id, pad] : g_host.pads) platform::remove_gamepad(id);
    set_host_link(nullptr);
    set_play_link(nullptr);
    unsetenv("ZM4_NO_INPUT");
  }
  void add_pad(std::uint32_t id, const platform::GamepadState& state, const char* name = "Pad") {
    platform::GamepadInfo info;
    info.id = id;
    std::strcpy(info.name, name);
    platform::put_gamepad(info);
    g_host.pads[id] = state;
  }
  static platform::GamepadState stick(std::int16_t lx, std::int16_t ly = 0) {
    platform::GamepadState s;
    s.axes[0] = lx;
    s.axes[1] = ly;
    return s;
  }
  InputFrame poll() {
    InputFrame f;
    live.poll(f);
    return f;
  }
  LiveInput live;
};

TEST_F(Live, NoInputGivesExactlyTheManualFrame) {
  setenv("ZM4_NO_INPUT", "1", 1);
  detail::reset_live_input();
  add_pad(1, stick(30000));
  {
    std::lock_guard lock(live.mutex);
    live.frame.pads[0].buttons = kB;
  }
  const InputFrame f = poll();
  EXPECT_EQ(std::memcmp(&f, &live.frame, sizeof f), 0);
  EXPECT_EQ(g_play.publishes, 0);
}

TEST_F(Live, PadsOnOnePlayerTriggersAndDeadZones) {
  g_play.tuning.deadzone = 0;
  add_pad(1, stick(20000));
  add_pad(2, stick(-25000));
  EXPECT_EQ(poll().pads[0].lx, -25000);

  g_host.pads.clear();
  platform::remove_gamepad(2);
  g_play.tuning = play::TuningSnapshot{};
  add_pad(1, stick(3276));
  InputFrame f = poll();
  EXPECT_EQ(f.pads[0].lx, 0);
  g_host.pads[1] = stick(32767);
  EXPECT_EQ(poll().pads[0].lx, 32767);
  g_play.tuning.deadzone = 0.99f;
  EXPECT_EQ(poll().pads[0].lx, 0);

  platform::GamepadState t;
  t.axes[4] = 8001;
  g_host.pads[1] = t;
  EXPECT_EQ(poll().pads[0].buttons & kZL, kZL);
  g_host.pads[1].axes[4] = 8000;
  EXPECT_EQ(poll().pads[0].buttons & kZL, 0u);

  platform::GamepadState south;
  south.buttons = 1;
  g_host.pads[1] = south;
  EXPECT_EQ(poll().pads[0].buttons, kB);
  g_play.tuning.label_abxy = true;
  EXPECT_EQ(poll().pads[0].buttons, kA);
}

TEST_F(Live, MouseCameraFadesAndAddsToTheKeyboardStick) {
  poll();  // captures the pointer
  EXPECT_TRUE(g_host.relative);
  platform::add_mouse_motion(4, 0);
  EXPECT_EQ(poll().pads[0].rx, 16384);
  EXPECT_EQ(poll().pads[0].rx, 9011);

  g_play.mapper = true;
  g_play.keyboard_rx = 1.0f;
  platform::add_mouse_motion(8, 0);
  EXPECT_GT(poll().pads[0].rx, 32767) << "keyboard and mouse are not clamped here";

  g_host.focused = false;
  const InputFrame away = poll();
  EXPECT_FALSE(g_host.relative);
  EXPECT_EQ(away.pads[0].rx, 0);
}

TEST_F(Live, PlayersReachTheirPads) {
  set_players_enabled(true);
  platform::GamepadState a;
  a.buttons = 1u << 1;  // east: A
  add_pad(1, a);
  add_pad(2, a);
  add_pad(3, a);
  poll();  // all three join with input: none moves
  platform::GamepadState b;
  b.buttons = 1;  // south: B
  g_host.pads[1] = b;
  g_host.pads[2] = platform::GamepadState{};
  const InputFrame f = poll();
  EXPECT_EQ(f.pads[0].buttons, kB);
  EXPECT_EQ(f.pads[9].buttons, kB);
  EXPECT_EQ(f.pads[2].buttons, kA);
  EXPECT_EQ(f.pads[2].connected, 1);
  EXPECT_EQ(f.pads[2].style, 1);
  EXPECT_EQ(f.pads[1].buttons, 0u);
  EXPECT_EQ(f.pads[3].connected, 0);
}

TEST_F(Live, AnOpenMenuKeepsEverythingFromTheFrameButNotFromPlayMode) {
  add_pad(1, stick(30000));
  g_play.menu = true;
  const InputFrame f = poll();
  EXPECT_EQ(f.pads[0].lx, 0);
  EXPECT_GT(g_play.published_lx, 20000);
  g_play.menu = false;
  g_play.held_back = kB;
  platform::GamepadState south;
  south.buttons = 1;
  g_host.pads[1] = south;
  EXPECT_EQ(poll().pads[0].buttons, 0u);
  EXPECT_EQ(g_play.published, kB);
}

TEST_F(Live, LeftButtonTouchesTheScreen) {
  testing::LogCapture log(log::kInfo);
  g_host.left_down = true;
  g_host.cursor_x = 640;
  g_host.cursor_y = 360;
  InputFrame f = poll();
  ASSERT_EQ(f.touch_count, 1u);
  EXPECT_EQ(f.touches[0].x, 640u);
  EXPECT_EQ(f.touches[0].y, 360u);
  g_host.client_w = 1920;
  g_host.cursor_x = 1920;
  f = poll();
  EXPECT_EQ(f.touches[0].x, 1279u);
  EXPECT_EQ(log.count("touch: mouse -> touch at 640,360 (client 1280x720)"), 1);
  EXPECT_EQ(log.count("touch: mouse -> touch"), 1);
  g_host.left_down = false;
  EXPECT_EQ(poll().touch_count, 0u);
  g_host.left_down = true;
  g_host.client_w = 0;
  EXPECT_EQ(poll().touch_count, 0u);
}

TEST_F(Live, WithoutLinksOnlyTheManualFrame) {
  set_host_link(nullptr);
  set_play_link(nullptr);
  add_pad(1, stick(30000));
  const InputFrame f = poll();
  EXPECT_EQ(f.pads[0].lx, 0);
  EXPECT_EQ(f.pads[0].connected, 1);
}

}  // namespace
}  // namespace vexa::hid
