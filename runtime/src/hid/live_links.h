#pragma once
// What live input needs of the two areas that use this one: the window layer
// (focus, keys, cursor, relative mouse, gamepad reads) and play mode (key
// bindings, stick tuning, its settings menu). Each registers its table here;
// until it does, live input sees no window and play mode not running.

#include <cstdint>

#include "hid/host_input.h"

namespace vexa::play {
// Play mode's stick tuning as live input reads it on every poll.
struct TuningSnapshot {
  bool label_abxy = false;
  float deadzone = 0.1f;
  float right_deadzone = 0.1f;
  float look_sens = 1.0f;
  float stick_scale = 8.0f;
  std::int32_t ls_center_x = 0, ls_center_y = 0;
  float left_x = 0, left_y = 0;
  std::int32_t rs_center_x = 0, rs_center_y = 0;
  float right_x = 0, right_y = 0;
  bool invert_y = false;
  bool rumble = true;
  float rumble_scale = 1.0f;
};
}  // namespace vexa::play

namespace vexa::hid {

struct HostLink {
  void* (*native_window)();
  bool (*game_focused)();  // the game window has the keyboard focus
  bool (*set_relative_mouse)(bool on);
  bool (*gamepad_labels)(std::uint32_t id, platform::GamepadState* out);
  bool (*key_down)(std::int32_t scancode);  // down now
  bool (*left_button_down)();
  // Cursor in client coordinates and the client size, in the same units.
  bool (*cursor)(std::int32_t* x, std::int32_t* y);
  bool (*client_size)(std::int32_t* width, std::int32_t* height);
  std::uint64_t (*ticks_ns)();
};

struct PlayLink {
  bool (*overlay_wants_input)();
  void (*set_pointer_captured)(bool on);
  void (*publish_left_stick)(float x, float y);
  void (*publish_right_stick)(float x, float y);
  bool (*evaluate_bindings)(std::uint64_t now_ns, std::uint64_t* buttons, float* lx, float* ly, float* rx, float* ry);
  void (*tuning_snapshot)(play::TuningSnapshot* out);
  std::uint64_t (*publish_live_pad)(std::uint64_t buttons, std::int32_t lx, std::int32_t ly, std::int32_t rx,
                                    std::int32_t ry);
};

// The table must outlive its registration; null removes it. Every member
// must be set.
void set_host_link(const HostLink* link);
void set_play_link(const PlayLink* link);

}  // namespace vexa::hid
