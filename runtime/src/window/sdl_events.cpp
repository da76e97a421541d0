// SDL2 back end of the platform layer: the event pump and the gamepads.
#include <SDL2/SDL.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "config/log.h"
#include "window/platform.h"
#include "window/platform_internal.h"

namespace vexa::platform {
namespace detail {

std::size_t text_cut(const char* text, std::size_t length, std::size_t limit) {
  if (!text || length <= limit) return text ? length : 0;
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

PadKind pad_kind_of(int controller_type) {
  switch (controller_type) {
    case SDL_CONTROLLER_TYPE_XBOX360:
    case SDL_CONTROLLER_TYPE_XBOXONE:
      return PadKind::xbox;
    case SDL_CONTROLLER_TYPE_PS3:
    case SDL_CONTROLLER_TYPE_PS4:
    case SDL_CONTROLLER_TYPE_PS5:
      return PadKind::playstation;
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_PRO:
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_LEFT:
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_RIGHT:
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_PAIR:
      return PadKind::switch_pad;
    default:
      return PadKind::other;
  }
}

const char* pad_kind_name(PadKind kind) {
  switch (kind) {
    case PadKind::xbox:
      return "Xbox";
    case PadKind::playstation:
      return "PlayStation";
    case PadKind::switch_pad:
      return "Switch";
    default:
      return "other";
  }
}

void face_labels(PadKind kind, std::uint8_t labels[4]) {
  static constexpr std::uint8_t kPositional[4] = {0, 1, 2, 3};  // A/Cross, B/Circle, X/Square, Y/Triangle
  static constexpr std::uint8_t kSwapped[4] = {1, 0, 3, 2};     // B south, A east, Y west, X north
  std::memcpy(labels, kind == PadKind::switch_pad ? kSwapped : kPositional, 4);
}

void note_fullscreen_change(std::uint64_t timestamp_ns) {
  State& s = state();
  if (!s.window) return;
  const std::int32_t now = fullscreen_state();
  if ((now != 0) == (s.last_fullscreen != 0)) {
    s.last_fullscreen = now;
    return;
  }
  s.last_fullscreen = now;
  HostEvent event;
  event.kind = static_cast<std::uint8_t>(HostEventKind::fullscreen_changed);
  event.flag = now != 0 ? 1 : 0;
  event.timestamp_ns = timestamp_ns;
  int w = 0, h = 0;
  window_pixel_size(&w, &h);
  event.payload.size.width = w;
  event.payload.size.height = h;
  push_event(event);
}

}  // namespace detail

using detail::OpenPad;
using detail::state;

namespace {

constexpr const char* kTag = "platform";

OpenPad* find_pad(std::uint32_t id) {
  for (OpenPad& p : detail::open_pads())
    if (p.id == id) return &p;
  return nullptr;
}

HostEvent make_event(HostEventKind kind, std::uint32_t sdl_timestamp_ms) {
  HostEvent event;
  event.kind = static_cast<std::uint8_t>(kind);
  event.timestamp_ns = detail::sdl_ms_to_ns(sdl_timestamp_ms);
  return event;
}

// Pixel coordinates that fit a float and carry no NaN from a foreign event.
float scaled(float value, float density) {
  const float v = value * density;
  return std::isfinite(v) ? v : 0.0f;
}

void gamepad_added(const SDL_ControllerDeviceEvent& e) {
  const SDL_JoystickID joystick = SDL_JoystickGetDeviceInstanceID(e.which);
  if (joystick < 0) return;
  const auto id = static_cast<std::uint32_t>(joystick);
  if (find_pad(id)) return;
  SDL_GameController* pad = SDL_GameControllerOpen(e.which);
  if (!pad) {
    log::message(log::kWarn, kTag, "gamepad %u: open failed: %s", id, SDL_GetError());
    return;
  }
  // The device index may have moved on to another pad by the time the event is handled.
  SDL_Joystick* opened = SDL_GameControllerGetJoystick(pad);
  if (!opened || SDL_JoystickInstanceID(opened) != joystick) {
    SDL_GameControllerClose(pad);
    return;
  }
  OpenPad entry;
  entry.id = id;
  entry.pad = pad;
  entry.kind = detail::pad_kind_of(SDL_GameControllerGetType(pad));
  // Live input reads the open pads from the threads that poll it.
  SDL_LockJoysticks();
  detail::open_pads().push_back(entry);
  SDL_UnlockJoysticks();

  GamepadInfo info;
  info.id = id;
  const char* name = SDL_GameControllerName(pad);
  if (!name || !*name) name = "unknown";
  const std::size_t n = detail::text_cut(name, std::strlen(name), sizeof info.name - 1);
  std::memcpy(info.name, name, n);
  info.name[n] = '\0';
  info.rumble = SDL_GameControllerHasRumble(pad) == SDL_TRUE ? 1 : 0;
  info.gyro = SDL_GameControllerHasSensor(pad, SDL_SENSOR_GYRO) == SDL_TRUE ? 1 : 0;
  info.family = static_cast<std::uint8_t>(entry.kind);
  put_gamepad(info);
  log::message(log::kInfo, kTag, "gamepad %u added: \"%s\" kind=%s rumble=%d gyro=%d", id, info.name,
               detail::pad_kind_name(entry.kind), info.rumble, info.gyro);

  const bool accel_on = SDL_GameControllerHasSensor(pad, SDL_SENSOR_ACCEL) == SDL_TRUE &&
                        SDL_GameControllerSetSensorEnabled(pad, SDL_SENSOR_ACCEL, SDL_TRUE) == 0;
  const bool gyro_on =
      info.gyro && SDL_GameControllerSetSensorEnabled(pad, SDL_SENSOR_GYRO, SDL_TRUE) == 0;
  std::uint8_t labels[4];
  detail::face_labels(entry.kind, labels);
  log::message(log::kInfo, kTag, "gamepad %u sensors: accel=%d gyro=%d labels=%d%d%d%d", id, accel_on ? 1 : 0,
               gyro_on ? 1 : 0, labels[0], labels[1], labels[2], labels[3]);

  HostEvent event = make_event(HostEventKind::gamepad_added, e.timestamp);
  event.payload.gamepad.id = id;
  push_event(event);
}

void gamepad_removed(const SDL_ControllerDeviceEvent& e) {
  if (e.which < 0) return;
  const auto id = static_cast<std::uint32_t>(e.which);
  auto& pads = detail::open_pads();
  const auto it = std::find_if(pads.begin(), pads.end(), [&](const OpenPad& p) { return p.id == id; });
  if (it == pads.end()) return;
  SDL_LockJoysticks();
  SDL_GameControllerClose(it->pad);
  pads.erase(it);
  SDL_UnlockJoysticks();
  remove_gamepad(id);
  log::message(log::kInfo, kTag, "gamepad %u removed", id);
  HostEvent event = make_event(HostEventKind::gamepad_removed, e.timestamp);
  event.payload.gamepad.id = id;
  push_event(event);
}

void window_event(const SDL_WindowEvent& e) {
  detail::State& s = state();
  const auto simple = [&](HostEventKind kind) { push_event(make_event(kind, e.timestamp)); };
  switch (e.event) {
    case SDL_WINDOWEVENT_CLOSE:
      s.quit = true;
      simple(HostEventKind::quit);
      break;
    case SDL_WINDOWEVENT_SIZE_CHANGED: {
      // SDL2 gives window coordinates; the record carries pixels.
      const float density = detail::pixel_density(s.window);
      HostEvent event = make_event(HostEventKind::pixel_size_changed, e.timestamp);
      event.payload.size.width = static_cast<std::int32_t>(std::lround(static_cast<double>(e.data1) * density));
      event.payload.size.height = static_cast<std::int32_t>(std::lround(static_cast<double>(e.data2) * density));
      push_event(event);
      break;
    }
    case SDL_WINDOWEVENT_FOCUS_GAINED:
      simple(HostEventKind::focus_gained);
      break;
    case SDL_WINDOWEVENT_FOCUS_LOST:
      detail::forget_keys();
      simple(HostEventKind::focus_lost);
      break;
    case SDL_WINDOWEVENT_MINIMIZED:
      simple(HostEventKind::minimized);
      break;
    case SDL_WINDOWEVENT_RESTORED:
      simple(HostEventKind::restored);
      break;
    default:
      break;
  }
  detail::note_fullscreen_change(detail::sdl_ms_to_ns(e.timestamp));
}

void handle(const SDL_Event& e) {
  detail::State& s = state();
  switch (e.type) {
    case SDL_QUIT:
      s.quit = true;
      push_event(make_event(HostEventKind::quit, e.quit.timestamp));
      break;
    case SDL_WINDOWEVENT:
      window_event(e.window);
      break;
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
      HostEvent event = make_event(e.type == SDL_KEYDOWN ? HostEventKind::key_down : HostEventKind::key_up,
                                   e.key.timestamp);
      event.flag = e.key.repeat ? 1 : 0;
      event.modifiers = e.key.keysym.mod;
      // Read as a number: a pushed event may carry a value outside SDL_Scancode.
      std::uint32_t scancode = 0;
      std::memcpy(&scancode, &e.key.keysym.scancode, sizeof scancode);
      event.payload.key.scancode = scancode;
      event.payload.key.keycode = static_cast<std::uint32_t>(e.key.keysym.sym);
      detail::note_key(scancode, e.type == SDL_KEYDOWN);
      push_event(event);
      break;
    }
    case SDL_TEXTINPUT: {
      HostEvent event = make_event(HostEventKind::text, e.text.timestamp);
      const std::size_t length = strnlen(e.text.text, sizeof e.text.text);
      const std::size_t n = detail::text_cut(e.text.text, length, sizeof event.payload.text - 1);
      std::memcpy(event.payload.text, e.text.text, n);
      event.payload.text[n] = '\0';
      push_event(event);
      break;
    }
    case SDL_MOUSEMOTION: {
      const float density = detail::pixel_density(s.window);
      const bool relative = SDL_GetRelativeMouseMode() == SDL_TRUE;
      HostEvent event = make_event(HostEventKind::mouse_motion, e.motion.timestamp);
      event.flag = relative ? 1 : 0;
      event.payload.motion.dx = static_cast<float>(e.motion.xrel);
      event.payload.motion.dy = static_cast<float>(e.motion.yrel);
      event.payload.motion.x = scaled(static_cast<float>(e.motion.x), density);
      event.payload.motion.y = scaled(static_cast<float>(e.motion.y), density);
      push_event(event);
      if (relative) add_mouse_motion(e.motion.xrel, e.motion.yrel);
      break;
    }
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
      const float density = detail::pixel_density(s.window);
      HostEvent event = make_event(
          e.type == SDL_MOUSEBUTTONDOWN ? HostEventKind::mouse_button_down : HostEventKind::mouse_button_up,
          e.button.timestamp);
      event.modifiers = static_cast<std::uint16_t>(SDL_GetModState());
      event.payload.button.button = e.button.button;
      event.payload.button.clicks = e.button.clicks;
      event.payload.button.x = scaled(static_cast<float>(e.button.x), density);
      event.payload.button.y = scaled(static_cast<float>(e.button.y), density);
      detail::note_mouse_button(e.button.button, e.type == SDL_MOUSEBUTTONDOWN);
      push_event(event);
      break;
    }
    case SDL_MOUSEWHEEL: {
      HostEvent event = make_event(HostEventKind::mouse_wheel, e.wheel.timestamp);
      event.payload.wheel.x = e.wheel.preciseX;
      event.payload.wheel.y = e.wheel.preciseY;
      push_event(event);
      break;
    }
    case SDL_CONTROLLERDEVICEADDED:
      gamepad_added(e.cdevice);
      break;
    case SDL_CONTROLLERDEVICEREMOVED:
      gamepad_removed(e.cdevice);
      break;
    case SDL_CONTROLLERBUTTONDOWN:
    case SDL_CONTROLLERBUTTONUP: {
      HostEvent event = make_event(
          e.type == SDL_CONTROLLERBUTTONDOWN ? HostEventKind::gamepad_button_down : HostEventKind::gamepad_button_up,
          e.cbutton.timestamp);
      event.payload.gamepad_button.id = static_cast<std::uint32_t>(e.cbutton.which);
      event.payload.gamepad_button.button = e.cbutton.button;
      push_event(event);
      break;
    }
    case SDL_CONTROLLERAXISMOTION: {
      HostEvent event = make_event(HostEventKind::gamepad_axis, e.caxis.timestamp);
      event.payload.gamepad_axis.id = static_cast<std::uint32_t>(e.caxis.which);
      event.payload.gamepad_axis.axis = e.caxis.axis;
      event.payload.gamepad_axis.value = e.caxis.value;
      push_event(event);
      break;
    }
    default:
      break;
  }
}

}  // namespace

std::int32_t pump_events(bool wait, std::int32_t timeout_ms) {
  if (!state().initialised) return 0;
  SDL_Event event;
  int got = 0;
  if (!wait)
    got = SDL_PollEvent(&event);
  else if (timeout_ms < 0)
    got = SDL_WaitEvent(&event);
  else
    got = SDL_WaitEventTimeout(&event, timeout_ms);
  if (!got) return 0;
  std::int32_t handled = 0;
  do {
    handle(event);
    ++handled;
  } while (SDL_PollEvent(&event));
  return handled;
}

std::int32_t scancode_from_name(const char* name) { return name ? SDL_GetScancodeFromName(name) : 0; }

const char* scancode_name(std::int32_t scancode) {
  if (scancode <= 0 || scancode >= SDL_NUM_SCANCODES) return "";
  return SDL_GetScancodeName(static_cast<SDL_Scancode>(scancode));
}

bool gamepad_labels(std::uint32_t id, GamepadState* out) {
  if (!out || !state().initialised) return false;
  SDL_LockJoysticks();
  struct Unlock {
    ~Unlock() { SDL_UnlockJoysticks(); }
  } unlock;
  const OpenPad* p = find_pad(id);
  if (!p) return false;
  GamepadState s;
  for (int b = 0; b < SDL_CONTROLLER_BUTTON_MAX && b < 26; ++b)
    if (SDL_GameControllerGetButton(p->pad, static_cast<SDL_GameControllerButton>(b))) s.buttons |= 1u << b;
  for (int a = 0; a < 6; ++a) s.axes[a] = SDL_GameControllerGetAxis(p->pad, static_cast<SDL_GameControllerAxis>(a));
  detail::face_labels(p->kind, s.labels);
  if (SDL_Joystick* joystick = SDL_GameControllerGetJoystick(p->pad)) {
    const int buttons = std::min(SDL_JoystickNumButtons(joystick), 32);
    for (int b = 0; b < buttons; ++b)
      if (SDL_JoystickGetButton(joystick, b)) s.raw_buttons |= 1u << b;
  }
  *out = s;
  return true;
}

bool gamepad_motion(std::uint32_t id, float accel[3], float gyro[3]) {
  const OpenPad* p = find_pad(id);
  if (!p || !accel || !gyro) return false;
  for (SDL_SensorType type : {SDL_SENSOR_ACCEL, SDL_SENSOR_GYRO})
    if (!SDL_GameControllerHasSensor(p->pad, type) || !SDL_GameControllerIsSensorEnabled(p->pad, type)) return false;
  return SDL_GameControllerGetSensorData(p->pad, SDL_SENSOR_ACCEL, accel, 3) == 0 &&
         SDL_GameControllerGetSensorData(p->pad, SDL_SENSOR_GYRO, gyro, 3) == 0;
}

bool rumble(std::uint32_t id, std::uint16_t low, std::uint16_t high, std::uint32_t duration_ms) {
  const OpenPad* p = find_pad(id);
  if (!p) return false;
  return SDL_GameControllerRumble(p->pad, low, high, duration_ms) == 0;
}

}  // namespace vexa::platform
