// The host event ring, the mouse motion accumulator and the gamepad table.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "hid/host_input.h"

namespace vexa::platform {
namespace {

HostEvent numbered(std::uint64_t n) {
  HostEvent e;
  e.kind = static_cast<std::uint8_t>(HostEventKind::key_down);
  e.timestamp_ns = n;
  return e;
}

TEST(HostEventRing, AFullRingDropsItsOldestRecord) {
  clear_events();
  for (std::uint64_t n = 1; n <= 4097; ++n) push_event(numbered(n));
  EXPECT_EQ(event_count(), 4096u);
  EXPECT_EQ(dropped_event_count(), 1u);
  EXPECT_EQ(pushed_event_count(), 4097u);
  std::vector<HostEvent> out(5000);
  EXPECT_EQ(take_events(nullptr, 10), 0u);
  EXPECT_EQ(take_events(out.data(), 0), 0u);
  EXPECT_EQ(event_count(), 4096u);
  ASSERT_EQ(take_events(out.data(), out.size()), 4096u);
  for (std::size_t i = 0; i < 4096; ++i) ASSERT_EQ(out[i].timestamp_ns, i + 2);
  EXPECT_EQ(event_count(), 0u);
  EXPECT_FALSE(pop_event(nullptr));
}

TEST(HostEventRing, HeadWrapsAndKeepsPushOrder) {
  clear_events();
  std::uint64_t next_in = 1, next_out = 1;
  HostEvent batch[64];
  while (next_in <= 5000) {
    for (int k = 0; k < 37 && next_in <= 5000; ++k) push_event(numbered(next_in++));
    const std::size_t n = take_events(batch, 64);
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(batch[i].timestamp_ns, next_out++);
  }
  HostEvent e;
  while (pop_event(&e)) ASSERT_EQ(e.timestamp_ns, next_out++);
  EXPECT_EQ(next_out, 5001u);
  EXPECT_EQ(dropped_event_count(), 0u);
}

TEST(MouseMotion, TakeResetsPeekDoesNot) {
  take_mouse_motion();
  add_mouse_motion(1.5, -2);
  add_mouse_motion(0.5, 1);
  EXPECT_EQ(peek_mouse_motion().events, 2u);
  const MouseMotion m = take_mouse_motion();
  EXPECT_DOUBLE_EQ(m.dx, 2.0);
  EXPECT_DOUBLE_EQ(m.dy, -1.0);
  const MouseMotion again = take_mouse_motion();
  EXPECT_EQ(again.events, 0u);
  EXPECT_EQ(again.dx, 0.0);
}

TEST(GamepadTable, ReplacesInPlaceRemovesAndCopiesInOrder) {
  for (std::uint32_t id = 1; id <= 20; ++id) {
    GamepadInfo g;
    g.id = id;
    g.family = static_cast<std::uint8_t>(id % 4);
    put_gamepad(g);
  }
  GamepadInfo renamed;
  renamed.id = 3;
  std::strcpy(renamed.name, "renamed");
  renamed.family = 2;
  put_gamepad(renamed);
  remove_gamepad(999);
  EXPECT_EQ(gamepad_count(), 20u);
  GamepadInfo out[16];
  EXPECT_EQ(copy_gamepads(nullptr, 16), 0u);
  ASSERT_EQ(copy_gamepads(out, 16), 16u);
  for (std::uint32_t i = 0; i < 16; ++i) EXPECT_EQ(out[i].id, i + 1);
  EXPECT_STREQ(out[2].name, "renamed");
  EXPECT_EQ(gamepad_kind(3), 2);
  EXPECT_EQ(gamepad_kind(999), 0);
  remove_gamepad(3);
  ASSERT_EQ(copy_gamepads(out, 16), 16u);
  EXPECT_EQ(out[2].id, 4u);
  for (std::uint32_t id = 1; id <= 20; ++id) remove_gamepad(id);
  EXPECT_EQ(gamepad_count(), 0u);
}

}  // namespace
}  // namespace vexa::platform
