// One host gamepad through the pad settings.
#include <gtest/gtest.h>

#include <cmath>

#include "play/controls.h"

namespace {

using namespace vexa;
using namespace vexa::play;

constexpr std::uint32_t kSouth = 1u << 0;

hid::PadState mapped(const platform::GamepadState& s, const PlayConfig& cfg) {
  hid::PadState pad;
  pad.connected = 7;
  map_gamepad(s, cfg, pad);
  EXPECT_EQ(pad.connected, 7) << "only buttons and sticks are written";
  return pad;
}

TEST(GamepadMap, FaceButtonsPadmapAndTriggers) {
  PlayConfig cfg;
  platform::GamepadState s;
  s.buttons = kSouth;
  s.labels[0] = 0;  // an Xbox pad: A on the south button
  EXPECT_EQ(mapped(s, cfg).buttons, 1u << 1) << "position layout: B";
  cfg.label_abxy = 1;
  EXPECT_EQ(mapped(s, cfg).buttons, 1u << 0);
  s.labels[0] = 9;
  EXPECT_EQ(mapped(s, cfg).buttons, 1u << 1) << "an unknown label falls back to the position";
  cfg.padmap[0] = 0b11;
  EXPECT_EQ(mapped(s, cfg).buttons, 0b11u);
  cfg.padmap[0] = 0;
  EXPECT_EQ(mapped(s, cfg).buttons, 0u);

  PlayConfig plain;
  platform::GamepadState t;
  t.axes[4] = 11469;
  EXPECT_EQ(mapped(t, plain).buttons, 1u << 8);
  t.axes[4] = 11468;
  EXPECT_EQ(mapped(t, plain).buttons, 0u);
  t.buttons = 1u << 9 | 1u << 14;  // left shoulder, d-pad right
  EXPECT_EQ(mapped(t, plain).buttons, (1u << 6) | (1u << 14));
  EXPECT_EQ(pad_button_bit(0, false), 2u);
  EXPECT_EQ(pad_button_bit(3, true), 8u);
  EXPECT_EQ(pad_button_bit(16, true), 0u);
}

TEST(GamepadMap, SticksDeadZoneEdgeAndDiagonal) {
  PlayConfig cfg;
  platform::GamepadState s;
  s.axes[0] = static_cast<std::int16_t>(0.1 * 32768);
  EXPECT_EQ(mapped(s, cfg).lx, 0) << "at the dead zone";
  s.axes[0] = static_cast<std::int16_t>(0.11 * 32768) + 1;
  const hid::PadState small = mapped(s, cfg);
  EXPECT_GT(small.lx, 0);
  EXPECT_LT(small.lx, 400);

  cfg.stick_max = 0.8;
  s.axes[0] = 26215;  // 80 % of the travel
  EXPECT_EQ(mapped(s, cfg).lx, 32767);
  s.axes[0] = static_cast<std::int16_t>(0.7 * 32768);
  EXPECT_LT(mapped(s, cfg).lx, 32767);
  s.axes[2] = static_cast<std::int16_t>(0.8 * 32768);
  EXPECT_LT(mapped(s, cfg).rx, 32767) << "stick_max does not apply to the right stick";

  PlayConfig plain;
  platform::GamepadState d;
  d.axes[0] = 32767;
  d.axes[1] = -32768;
  const hid::PadState pad = mapped(d, plain);
  EXPECT_GT(pad.lx, 0);
  EXPECT_GT(pad.ly, 0) << "up is positive";
  EXPECT_NEAR(std::hypot(pad.lx, pad.ly), 32767.0, 1.5);
}

TEST(GamepadMap, LookStickScaling) {
  PlayConfig cfg;
  cfg.look_sens = 3;
  std::int32_t x = 0, y = 0;
  scale_look_stick(20000, 20000, cfg, &x, &y);
  EXPECT_NEAR(std::hypot(x, y), 32767.0, 1.5);
  cfg.look_sens = 1;
  cfg.invert_y = 1;
  scale_look_stick(0, 1000, cfg, &x, &y);
  EXPECT_EQ(y, -1000);
}

}  // namespace
