// Live input: the host keyboard (through play mode's bindings), the mouse
// camera, up to 16 gamepads on up to 8 players and mouse-to-touch, on top of
// the manual frame.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "config/log.h"
#include "config/settings.h"
#include "hid/host_input.h"
#include "hid/input_source.h"
#include "hid/live_links.h"
#include "hid/players.h"
#include "platform/process_clock.h"
#include "title/game_profile.h"

namespace vexa::hid {
namespace {

constexpr const char* kTag = "input";
constexpr std::int32_t kStickMax = 32767;
constexpr std::uint64_t kDebugRepeatNs = 3'000'000'000ull;
constexpr int kDebugLineLimit = 400;

// Console button bits.
constexpr std::uint64_t bit(unsigned n) { return 1ull << n; }
constexpr std::uint64_t kA = bit(0), kB = bit(1), kX = bit(2), kY = bit(3), kStickL = bit(4), kStickR = bit(5),
                        kL = bit(6), kR = bit(7), kZL = bit(8), kZR = bit(9), kPlus = bit(10), kMinus = bit(11),
                        kLeft = bit(12), kUp = bit(13), kRight = bit(14), kDown = bit(15);

// SDL scancodes of the keys that tell the keyboard reaches the process.
constexpr std::int32_t kSeenKeys[] = {26 /* W */, 44 /* Space */, 40 /* Return */, 41 /* Escape */, 4 /* A */};

std::atomic<const HostLink*> g_host{nullptr};
std::atomic<const PlayLink*> g_play{nullptr};

struct Switches {
  bool no_input = false;
  bool no_touch = false;
  bool pad_debug = false;
  bool pad_all = false;
  bool pad_swap = false;
  bool capture_allowed = false;
  bool invert_mouse_y = false;
};

Switches read_switches() {
  Switches s;
  s.no_input = std::getenv("ZM4_NO_INPUT") != nullptr;
  s.no_touch = std::getenv("ZM4_NO_TOUCH") != nullptr;
  s.pad_debug = std::getenv("ZM4_PAD_DEBUG") != nullptr;
  s.pad_all = std::getenv("ZM4_PAD_ALL") != nullptr;
  s.pad_swap = std::getenv("ZM4_PAD_SWAP") != nullptr;
  const char* key = profile_or_fallback().key;
  const bool tsr = key && std::strcmp(key, "tsr") == 0;
  s.capture_allowed = config::get_bool("zm4", "mouse_capture", !tsr) && config::get_bool("play", "capture_mouse", true);
  s.invert_mouse_y = config::get_bool("zm4", "mouse_invert_y", false);
  return s;
}

// Process-wide, kept across polls; guarded by the polling object's live lock
// (one LiveInput per run) and by this mutex for the reset.
struct LiveState {
  std::mutex mutex;
  bool loaded = false;
  Switches switches;
  bool captured = false;
  double camera_x = 0, camera_y = 0;
  bool keyboard_logged = false;
  bool touch_logged = false;
  std::uint32_t debug_mask = 0;
  std::uint64_t debug_time = 0;
  int debug_lines = 0;
};

LiveState& live_state() {
  static LiveState s;
  return s;
}

struct Stick4 {
  std::uint64_t buttons = 0;
  std::int32_t lx = 0, ly = 0, rx = 0, ry = 0;
};

std::int32_t clamp_stick(double v) { return static_cast<std::int32_t>(std::clamp(v, -32767.0, 32767.0)); }
std::int32_t round_stick(double v) { return clamp_stick(std::round(v)); }

// A camera value: beyond +-1 saturates, else scaled and rounded.
std::int32_t camera_value(double v) {
  if (v < -1.0) return -kStickMax;
  if (v > 1.0) return kStickMax;
  return static_cast<std::int32_t>(std::round(v * kStickMax));
}

void dead_zone(std::int32_t& sx, std::int32_t& sy, double d) {
  if (!(d < 0.99)) {
    sx = sy = 0;
    return;
  }
  const double x = sx / 32767.0, y = sy / 32767.0;
  const double m = std::sqrt(x * x + y * y);
  if (m <= d) {
    sx = sy = 0;
    return;
  }
  const double k = std::min((m - d) / (1.0 - d), 1.0) / m;
  sx = round_stick(x * k * kStickMax);
  sy = round_stick(y * k * kStickMax);
}

std::uint64_t face_button(unsigned position, bool label_abxy) {
  static constexpr std::uint64_t kByPosition[4] = {kB, kA, kY, kX};
  static constexpr std::uint64_t kByLabel[4] = {kA, kB, kX, kY};
  return label_abxy ? kByLabel[position] : kByPosition[position];
}

std::uint64_t gamepad_buttons(std::uint32_t sdl, bool label_abxy) {
  static constexpr std::uint64_t kTable[15] = {0, 0, 0, 0, kMinus, 0, kPlus, kStickL, kStickR,
                                               kL, kR, kUp, kDown, kLeft, kRight};
  std::uint64_t out = 0;
  for (unsigned b = 0; b < 15; ++b) {
    if (!((sdl >> b) & 1u)) continue;
    out |= b < 4 ? face_button(b, label_abxy) : kTable[b];
  }
  return out;
}

std::uint64_t raw_buttons(std::uint32_t raw, bool label_abxy) {
  static constexpr std::uint64_t kTable[15] = {0,      0,      0, 0,   kL,    kR,     kMinus, kPlus,
                                               kStickL, kStickR, 0, kUp, kDown, kLeft, kRight};
  std::uint64_t out = 0;
  for (unsigned b = 0; b < 15; ++b) {
    if (!((raw >> b) & 1u)) continue;
    out |= b < 4 ? face_button(b, label_abxy) : kTable[b];
  }
  return out;
}

std::int64_t square(std::int64_t v) { return v * v; }

void take_larger(std::int32_t& have, std::int32_t offer) {
  if (square(offer) > square(have)) have = offer;
}

// Defaults while play mode has not registered: not running, no menu.
bool no_overlay() { return false; }
void no_capture(bool) {}
void no_stick(float, float) {}
bool no_bindings(std::uint64_t, std::uint64_t*, float*, float*, float*, float*) { return false; }
void default_tuning(play::TuningSnapshot* out) { *out = play::TuningSnapshot{}; }
std::uint64_t no_publish(std::uint64_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t) { return 0; }
constexpr PlayLink kNoPlay = {&no_overlay, &no_capture, &no_stick, &no_stick, &no_bindings, &default_tuning, &no_publish};

}  // namespace

void set_host_link(const HostLink* link) { g_host.store(link); }
void set_play_link(const PlayLink* link) { g_play.store(link); }

namespace detail {
void reset_live_input() {
  LiveState& s = live_state();
  std::lock_guard lock(s.mutex);
  s.loaded = false;
  s.captured = false;
  s.camera_x = s.camera_y = 0;
  s.keyboard_logged = s.touch_logged = false;
  s.debug_mask = 0;
  s.debug_time = 0;
  s.debug_lines = 0;
}
}  // namespace detail

void LiveInput::poll(InputFrame& out) {
  {
    std::lock_guard lock(mutex);
    out = frame;
  }
  LiveState& st = live_state();
  std::lock_guard live_lock(live_mutex_);
  std::lock_guard state_lock(st.mutex);
  if (!st.loaded) {
    st.switches = read_switches();
    st.loaded = true;
  }
  const Switches& sw = st.switches;
  if (sw.no_input) return;

  const HostLink* host = g_host.load();
  const PlayLink* play = g_play.load();
  if (!play) play = &kNoPlay;

  // Focus and menu.
  void* window = host ? host->native_window() : nullptr;
  const bool focused = window && host->game_focused();
  const bool menu = play->overlay_wants_input();
  play::TuningSnapshot tuning;
  play->tuning_snapshot(&tuning);

  // Pointer capture.
  const bool want_capture = focused && !menu && sw.capture_allowed;
  if (want_capture != st.captured) {
    st.captured = want_capture;
    play->set_pointer_captured(want_capture);
    if (host) host->set_relative_mouse(want_capture);
    if (want_capture) platform::take_mouse_motion();
    log::message(log::kInfo, kTag, "mouse camera %s", want_capture ? "on (pointer captured)" : "off");
  }

  // Keyboard report, once.
  if (!st.keyboard_logged && window) {
    const bool any = std::any_of(std::begin(kSeenKeys), std::end(kSeenKeys), [&](std::int32_t k) { return host->key_down(k); });
    if (any) {
      st.keyboard_logged = true;
      log::message(log::kInfo, kTag, "keyboard seen: window %p, foreground %p (%s)", window, focused ? window : nullptr,
                   focused ? "keys go to the game" : "the game does not have the focus: keys are ignored");
    }
  }

  // Keyboard and mouse camera.
  Stick4 keyboard;
  if (focused && !menu) {
    std::uint64_t buttons = 0;
    float v[4] = {};
    if (play->evaluate_bindings(qpc_now_ns(), &buttons, &v[0], &v[1], &v[2], &v[3])) {
      keyboard.buttons = buttons;
      keyboard.lx = round_stick(v[0] * 32767.0);
      keyboard.ly = round_stick(v[1] * 32767.0);
      keyboard.rx = round_stick(v[2] * 32767.0);
      keyboard.ry = round_stick(v[3] * 32767.0);
    }
    if (st.captured) {
      const platform::MouseMotion m = platform::take_mouse_motion();
      st.camera_x += m.dx;
      st.camera_y += m.dy;
      const double scale = std::max(static_cast<double>(tuning.stick_scale), 1.0);
      if (st.camera_x != 0 || st.camera_y != 0) {
        const double x = st.camera_x / scale;
        const double y = sw.invert_mouse_y ? st.camera_y / scale : -(st.camera_y / scale);
        keyboard.rx += camera_value(x);
        keyboard.ry += camera_value(y);
      }
      st.camera_x *= 0.55;
      st.camera_y *= 0.55;
    }
  }

  // Mouse to touch.
  if (focused && !menu && !sw.no_touch) {
    std::int32_t cx = 0, cy = 0, w = 0, h = 0;
    if (host->cursor(&cx, &cy) && host->client_size(&w, &h) && w > 0 && h > 0 && host->left_button_down()) {
      const std::int64_t tx = std::clamp<std::int64_t>(static_cast<std::int64_t>(cx) * 1280 / w, 0, 1279);
      const std::int64_t ty = std::clamp<std::int64_t>(static_cast<std::int64_t>(cy) * 720 / h, 0, 719);
      out.touch_count = 1;
      out.touches[0].finger_id = 0;
      out.touches[0].x = static_cast<std::uint32_t>(tx);
      out.touches[0].y = static_cast<std::uint32_t>(ty);
      if (!st.touch_logged) {
        st.touch_logged = true;
        log::message(log::kInfo, kTag, "touch: mouse -> touch at %d,%d (client %dx%d)", static_cast<int>(tx),
                     static_cast<int>(ty), w, h);
      }
    }
  }

  // Gamepads.
  platform::GamepadInfo infos[kMaxGamepads];
  const std::size_t count = platform::gamepad_count() ? platform::copy_gamepads(infos, kMaxGamepads) : 0;
  GamepadEntry entries[kMaxGamepads];
  bool valid[kMaxGamepads] = {};
  bool active[kMaxGamepads] = {};
  Stick4 pads[kMaxGamepads];
  std::uint32_t raw_mask = 0, unmapped_mask = 0;
  for (std::size_t i = 0; i < count; ++i) {
    entries[i].id = static_cast<std::int32_t>(infos[i].id);
    entries[i].name.assign(infos[i].name, strnlen(infos[i].name, sizeof infos[i].name));
    platform::GamepadState s;
    if (!host || !host->gamepad_labels(infos[i].id, &s)) continue;
    valid[i] = true;
    Stick4& p = pads[i];
    if (s.buttons == 0 && s.raw_buttons != 0) {
      p.buttons = raw_buttons(s.raw_buttons, tuning.label_abxy);
      raw_mask |= s.raw_buttons;
    } else {
      p.buttons = gamepad_buttons(s.buttons, tuning.label_abxy);
      raw_mask |= s.buttons;
    }
    unmapped_mask |= s.raw_buttons;
    if (s.axes[4] >= 8001) p.buttons |= kZL;
    if (s.axes[5] >= 8001) p.buttons |= kZR;
    p.lx = s.axes[0];
    p.ly = -static_cast<std::int32_t>(s.axes[1]);
    p.rx = s.axes[2];
    p.ry = -static_cast<std::int32_t>(s.axes[3]);
    constexpr std::int64_t kPushed = 256'000'000;
    active[i] = p.buttons != 0 || square(p.lx) + square(p.ly) > kPushed || square(p.rx) + square(p.ry) > kPushed;
  }

  // Players.
  PlayerAssignment seats;
  assign_players(entries, static_cast<std::int32_t>(count), active, &seats);
  Stick4 players[kPlayerSlots];
  bool driven[kPlayerSlots] = {};
  for (std::size_t i = 0; i < count; ++i) {
    const std::int32_t slot = seats.slots[i];
    if (!valid[i] || slot < 0 || slot >= kPlayerSlots) continue;
    driven[slot] = true;
    Stick4& pl = players[slot];
    pl.buttons |= pads[i].buttons;
    take_larger(pl.lx, pads[i].lx);
    take_larger(pl.ly, pads[i].ly);
    take_larger(pl.rx, pads[i].rx);
    take_larger(pl.ry, pads[i].ry);
  }
  play->publish_left_stick(static_cast<float>(players[0].lx / 32767.0), static_cast<float>(players[0].ly / 32767.0));
  play->publish_right_stick(static_cast<float>(players[0].rx / 32767.0), static_cast<float>(players[0].ry / 32767.0));

  // Stick shaping.
  for (int p = 0; p < kPlayerSlots; ++p) {
    Stick4& pl = players[p];
    if (p == 0 && driven[0]) {
      pl.lx -= tuning.ls_center_x;
      pl.ly -= tuning.ls_center_y;
      pl.rx -= tuning.rs_center_x;
      pl.ry -= tuning.rs_center_y;
    }
    pl.lx = clamp_stick(pl.lx);
    pl.ly = clamp_stick(pl.ly);
    pl.rx = clamp_stick(pl.rx);
    pl.ry = clamp_stick(pl.ry);
    dead_zone(pl.lx, pl.ly, tuning.deadzone);
    dead_zone(pl.rx, pl.ry, tuning.right_deadzone);
    if (pl.rx != 0 || pl.ry != 0) {
      pl.rx = round_stick(pl.rx * static_cast<double>(tuning.look_sens));
      pl.ry = round_stick(pl.ry * static_cast<double>(tuning.look_sens));
      if (tuning.invert_y) pl.ry = -pl.ry;
    }
  }

  // Connected players.
  for (int p = 1; p < kPlayerSlots; ++p)
    if (driven[p] || (seats.multi && seats.keyboard_slot == p)) {
      out.pads[p].connected = 1;
      out.pads[p].style = 1;
    }

  // Pad debugging.
  if (sw.pad_debug && count > 0 && st.debug_lines < kDebugLineLimit) {
    const std::uint64_t now = host ? host->ticks_ns() : 0;
    bool moving = false;
    for (const Stick4& pl : players) moving = moving || pl.lx || pl.ly || pl.rx || pl.ry;
    if (raw_mask != st.debug_mask || (moving && now - st.debug_time > kDebugRepeatNs)) {
      st.debug_mask = raw_mask;
      st.debug_time = now;
      for (int p = 0; p < kPlayerSlots && st.debug_lines < kDebugLineLimit; ++p) {
        if (p != 0 && !driven[p]) continue;
        const Stick4& pl = players[p];
        log::message(log::kInfo, kTag,
                     "pad raw: mask=0x%x (unmapped 0x%x) pads=%zu player %d mapped=0x%llx sticks %d,%d %d,%d", raw_mask,
                     unmapped_mask, count, p + 1, static_cast<unsigned long long>(pl.buttons), pl.lx, pl.ly, pl.rx,
                     pl.ry);
        ++st.debug_lines;
      }
    }
  }

  // Debugging switches.
  for (Stick4& pl : players) {
    if (!(pl.buttons & (kA | kB | kX | kY))) continue;
    const std::uint64_t face = pl.buttons;
    if (sw.pad_all) pl.buttons |= 0xFFFFFFull;
    if (sw.pad_swap) {
      if (face & kA) pl.buttons |= kUp;
      if (face & kB) pl.buttons |= kDown;
      if (face & kX) pl.buttons |= kLeft;
      if (face & kY) pl.buttons |= kRight;
    }
  }

  // Keyboard merge.
  const std::int32_t keyboard_slot = seats.keyboard_slot;
  if (keyboard_slot >= 0 && keyboard_slot < kPlayerSlots) {
    Stick4& pl = players[keyboard_slot];
    pl.buttons |= keyboard.buttons;
    if (keyboard.lx) pl.lx = keyboard.lx;
    if (keyboard.ly) pl.ly = keyboard.ly;
    if (keyboard.rx) pl.rx = keyboard.rx;
    if (keyboard.ry) pl.ry = keyboard.ry;
  }

  // Hand-over.
  std::uint64_t all_buttons = 0;
  std::int32_t left[2] = {0, 0}, right[2] = {0, 0};
  bool left_set = false, right_set = false;
  for (const Stick4& pl : players) {
    all_buttons |= pl.buttons;
    if (!left_set && (pl.lx || pl.ly)) {
      left[0] = pl.lx;
      left[1] = pl.ly;
      left_set = true;
    }
    if (!right_set && (pl.rx || pl.ry)) {
      right[0] = pl.rx;
      right[1] = pl.ry;
      right_set = true;
    }
  }
  const std::uint64_t held_back = play->publish_live_pad(all_buttons, left[0], left[1], right[0], right[1]);
  if (menu) return;
  for (int p = 0; p < kPlayerSlots; ++p) {
    const Stick4& pl = players[p];
    const std::uint64_t buttons = pl.buttons & ~held_back;
    if (!buttons && !pl.lx && !pl.ly && !pl.rx && !pl.ry) continue;
    const auto apply = [&](PadState& pad) {
      pad.buttons |= buttons;
      if (pl.lx || pl.ly) {
        pad.lx = pl.lx;
        pad.ly = pl.ly;
      }
      if (pl.rx || pl.ry) {
        pad.rx = pl.rx;
        pad.ry = pl.ry;
      }
    };
    apply(out.pads[p]);
    if (p == 0) apply(out.pads[9]);
  }
}

}  // namespace vexa::hid
