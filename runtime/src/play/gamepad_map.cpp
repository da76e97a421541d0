// One host gamepad through the [pad] and [padmap] settings into a pad's
// buttons and sticks.
#include <algorithm>
#include <cmath>

#include "play/controls.h"

namespace vexa::play {
namespace {

// Console button bits.
constexpr std::uint64_t bit(unsigned n) { return 1ull << n; }
constexpr std::uint64_t kA = bit(0), kB = bit(1), kX = bit(2), kY = bit(3);

// Position-layout default of host buttons 0-15.
constexpr std::uint64_t kDefaults[kPadmapCount] = {
    kB,      kA,      kY,      kX,       bit(6),  bit(7),  bit(8),  bit(9),
    bit(10), bit(11), bit(4),  bit(5),   bit(13), bit(15), bit(12), bit(14)};

// SDL gamepad button of each host button that is a button (the triggers are axes).
constexpr int kSdlButton[kPadmapCount] = {0, 1, 2, 3, 9, 10, -1, -1, 6, 4, 7, 8, 11, 12, 13, 14};

std::int32_t to_stick(double v) {
  const double r = std::round(v * 32767.0);  // halves away from zero
  return static_cast<std::int32_t>(std::clamp(r, -32767.0, 32767.0));
}

void shape(double raw_x, double raw_y, double deadzone, double edge_setting, bool left, std::int32_t& out_x,
           std::int32_t& out_y) {
  const double x = std::clamp(raw_x / 32768.0, -1.0, 1.0);
  const double y = std::clamp(-(raw_y / 32768.0), -1.0, 1.0);
  const double k = std::sqrt(x * x + y * y);
  const double l = std::min(k, 1.0);
  const double d = std::clamp(std::isfinite(deadzone) ? deadzone : 0.0, 0.0, 0.9);
  if (l <= d) {
    out_x = out_y = 0;
    return;
  }
  const double max = left ? std::clamp(std::isfinite(edge_setting) ? edge_setting : 1.0, 0.5, 1.0) : 1.0;
  const double edge = std::max(d + 0.05, max);
  const double s = std::min((l - d) / (edge - d), 1.0);
  const double n = std::max(k, 1.0);
  // (x, y) / n has length l; scale it to length s.
  const double f = s / (n * l);
  out_x = to_stick(x * f);
  out_y = to_stick(y * f);
}

std::uint64_t host_button_mask(std::uint8_t button, const PlayConfig& settings, const platform::GamepadState& pad) {
  if (settings.padmap[button] != -1) return static_cast<std::uint64_t>(settings.padmap[button]);
  if (button < 4 && settings.label_abxy) {
    const std::uint8_t label = pad.labels[button];
    if (label < 4) return bit(label);
  }
  return kDefaults[button];
}

}  // namespace

std::uint64_t pad_button_bit(std::uint8_t button, bool label_layout) {
  if (button >= kPadmapCount) return 0;
  if (button < 4 && label_layout) return bit(button);
  return kDefaults[button];
}

void map_gamepad(const platform::GamepadState& snapshot, const PlayConfig& settings, hid::PadState& pad) {
  std::uint64_t buttons = 0;
  for (std::uint8_t b = 0; b < kPadmapCount; ++b) {
    bool held;
    if (b == 6 || b == 7) {
      const double travel = snapshot.axes[b == 6 ? 4 : 5] / 32767.0;
      held = travel >= settings.trigger_threshold;
    } else {
      held = (snapshot.buttons >> kSdlButton[b]) & 1u;
    }
    if (held) buttons |= host_button_mask(b, settings, snapshot);
  }
  pad.buttons = buttons;
  shape(snapshot.axes[0], snapshot.axes[1], settings.deadzone, settings.stick_max, true, pad.lx, pad.ly);
  shape(snapshot.axes[2], snapshot.axes[3], settings.right_deadzone, 1.0, false, pad.rx, pad.ry);
}

void scale_look_stick(std::int32_t x, std::int32_t y, const PlayConfig& settings, std::int32_t* out_x,
                      std::int32_t* out_y) {
  const double sensitivity = std::clamp(std::isfinite(settings.look_sens) ? settings.look_sens : 1.0, 0.25, 3.0);
  double fx = x / 32767.0 * sensitivity;
  double fy = y / 32767.0 * sensitivity;
  if (settings.invert_y) fy = -fy;
  const double length = std::sqrt(fx * fx + fy * fy);
  if (length > 1.0) {
    fx /= length;
    fy /= length;
  }
  if (out_x) *out_x = to_stick(fx);
  if (out_y) *out_y = to_stick(fy);
}

}  // namespace vexa::play
