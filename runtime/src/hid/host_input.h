#pragma once
// The stores that carry host input from the window's event pump to the code
// that turns it into game input: the host event ring, the relative mouse
// motion accumulator and the table of open gamepads. Each has its own mutex;
// records are copied in and out, so no caller holds a pointer into a store.

#include <cstddef>
#include <cstdint>

namespace vexa::platform {

enum class HostEventKind : std::uint8_t {
  quit = 1,
  key_down = 2,
  key_up = 3,
  text = 4,
  mouse_motion = 5,
  mouse_button_down = 6,
  mouse_button_up = 7,
  mouse_wheel = 8,
  gamepad_added = 9,
  gamepad_removed = 10,
  gamepad_button_down = 11,
  gamepad_button_up = 12,
  gamepad_axis = 13,
  pixel_size_changed = 14,
  focus_gained = 15,
  focus_lost = 16,
  minimized = 17,
  restored = 18,
  fullscreen_changed = 19,
};

// One host event. Payload members a kind does not list carry no meaning.
struct HostEvent {
  std::uint8_t kind = 0;
  std::uint8_t flag = 0;
  std::uint16_t modifiers = 0;
  std::uint64_t timestamp_ns = 0;
  union Payload {
    std::uint8_t bytes[16];
    struct {
      std::uint32_t scancode;
      std::uint32_t keycode;
    } key;
    char text[16];  // NUL-terminated UTF-8
    struct {
      float dx, dy;  // relative motion as SDL reports it
      float x, y;    // position in pixels
    } motion;
    struct {
      std::uint8_t button;
      std::uint8_t clicks;
      float x, y;
    } button;
    struct {
      float x, y;
    } wheel;
    struct {
      std::uint32_t id;
    } gamepad;
    struct {
      std::uint32_t id;
      std::uint8_t button;
    } gamepad_button;
    struct {
      std::uint32_t id;
      std::uint8_t axis;
      std::int16_t value;
    } gamepad_axis;
    struct {
      std::int32_t width, height;
    } size;
  } payload{};
};
static_assert(sizeof(HostEvent) == 32, "host events are 32-byte records");

struct MouseMotion {
  double dx = 0;
  double dy = 0;
  std::uint64_t events = 0;
};

struct GamepadInfo {
  std::uint32_t id = 0;  // SDL joystick instance id
  char name[64] = {};    // "unknown" when SDL has none
  std::uint8_t rumble = 0;
  std::uint8_t gyro = 0;
  std::uint8_t family = 0;  // 1 Xbox, 2 PlayStation, 3 the console's own pads, 0 other
};

// One gamepad as the window layer reads it.
struct GamepadState {
  std::uint32_t buttons = 0;  // bit i: SDL controller button i down
  std::int16_t axes[6] = {};  // left x, left y, right x, right y, left trigger, right trigger
  std::uint8_t labels[4] = {};  // south, east, west, north: 0 A, 1 B, 2 X, 3 Y
  std::uint32_t raw_buttons = 0;  // the underlying joystick's first 32 buttons
};

inline constexpr std::size_t kHostEventRingSize = 4096;

// Event ring. A full ring drops its oldest record.
void push_event(const HostEvent& event);
std::size_t take_events(HostEvent* out, std::size_t capacity);
bool pop_event(HostEvent* out);
std::size_t event_count();
std::uint64_t dropped_event_count();
std::uint64_t pushed_event_count();
void clear_events();

// Relative mouse motion.
void add_mouse_motion(double dx, double dy);
MouseMotion take_mouse_motion();
MouseMotion peek_mouse_motion();

// Gamepad table, in insertion order.
void put_gamepad(const GamepadInfo& info);
void remove_gamepad(std::uint32_t id);
std::size_t gamepad_count();
std::size_t copy_gamepads(GamepadInfo* out, std::size_t capacity);
std::uint8_t gamepad_kind(std::uint32_t id);

}  // namespace vexa::platform
