#pragma once
// Where host input comes from and where rumble goes: the input frame every
// consumer polls, the one active input source, and the rumble sink.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vexa::hid {

struct PadState {
  std::uint8_t connected = 0;
  std::uint8_t style = 1;  // 1 full key, 2 handheld, 3 joy dual, 4 joy left, 5 joy right; else none
  std::uint64_t buttons = 0;
  std::int32_t lx = 0, ly = 0;
  std::int32_t rx = 0, ry = 0;
  float acceleration[3] = {0.0f, 0.0f, -1.0f};
  float angular_velocity[3] = {0.0f, 0.0f, 0.0f};
  float angle[3] = {0.0f, 0.0f, 0.0f};
  float direction[9] = {1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f};
  std::uint8_t at_rest = 1;
  std::uint32_t body_color = 0xFF323232;
  std::uint32_t button_color = 0xFFFFFFFF;
};

struct TouchPoint {
  std::uint32_t finger_id = 0;
  std::uint32_t x = 0, y = 0;  // screen space 1280 x 720
  std::uint32_t diameter_x = 15, diameter_y = 15;
  std::uint32_t rotation_angle = 0;
};

struct KeyboardState {
  std::uint64_t keys[4] = {};
  std::uint32_t modifiers = 0;
};

struct MouseState {
  std::int32_t x = 0, y = 0;
  std::int32_t delta_x = 0, delta_y = 0;
  std::int32_t wheel_delta_x = 0, wheel_delta_y = 0;
  std::uint32_t buttons = 0;
  std::uint8_t connected = 0;
};

// Pad index: 0-7 players 1-8, 8 the other controller (npad id 0x10), 9
// handheld (npad id 0x20). Stick values may exceed +-32767: consumers clamp.
inline constexpr unsigned kPadCount = 10;
inline constexpr unsigned kMaxTouches = 16;

struct InputFrame {
  PadState pads[kPadCount];
  std::uint32_t touch_count = 0;
  TouchPoint touches[kMaxTouches];
  KeyboardState keyboard;
  MouseState mouse;
};

// Polled concurrently from several threads; poll never fails.
class InputSource {
 public:
  virtual ~InputSource() = default;
  virtual void poll(InputFrame& frame) = 0;
};

// A frame that other code edits in place under `mutex`.
class ManualInputSource : public InputSource {
 public:
  void poll(InputFrame& frame) override;

  std::mutex mutex;
  InputFrame frame;
};

// The previous source is released under the holder's lock, so a source's
// destructor must not call back into the holder.
void set_input_source(std::shared_ptr<InputSource> source);
// Empty when no source is active.
std::shared_ptr<InputSource> active_input_source();

// value: four 32-bit floats (low-band amplitude, low-band frequency,
// high-band amplitude, high-band frequency).
using RumbleSink = void (*)(unsigned pad, unsigned device, const void* value, void* user);
// A null function removes the sink; returns only after a running call ends.
// A sink must not call it.
void set_rumble_sink(RumbleSink sink, void* user);
void send_rumble(unsigned pad, unsigned device, const void* value);

// The source of a normal run: the manual frame (which scripts and the route
// player edit under `mutex`) with the host keyboard, mouse camera, gamepads
// routed to players and mouse-to-touch on top. Start-up sets the manual
// frame before installing it.
class LiveInput : public ManualInputSource {
 public:
  void poll(InputFrame& frame) override;

  // Screenshot and frame-trace hotkeys.
  std::uint32_t shot_counter = 0;
  std::int32_t burst_remaining = 0;
  std::vector<std::uint8_t> raw_frame;
  std::uint32_t raw_width = 0, raw_height = 0;
  bool raw_pending = false;
  std::uint32_t raw_counter = 0;
  bool shot_key_down = false;
  bool trace_key_down = false;

 private:
  // Serialises the live part of polls; never held with `mutex`.
  std::mutex live_mutex_;
};

namespace detail {
// Reads the switches again and forgets capture, camera motion and the
// once-only messages.
void reset_live_input();
}  // namespace detail

struct ScriptRequest {
  std::shared_ptr<LiveInput> source;
  std::string script;
};
// Thread body; frees its request.
void scripted_input_thread(ScriptRequest* request);

}  // namespace vexa::hid
