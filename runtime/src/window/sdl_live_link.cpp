// What live input reads of the window: focus, keys and mouse buttons as the
// pump saw them, the cursor, the client size and the gamepads.
#include <SDL2/SDL.h>

#include <atomic>

#include "hid/live_links.h"
#include "window/platform.h"
#include "window/platform_internal.h"

namespace vexa::platform {
namespace detail {
namespace {

// Filled by the pump; read from the threads that poll input.
std::atomic<std::uint64_t> g_keys[SDL_NUM_SCANCODES / 64];
std::atomic<std::uint32_t> g_mouse_buttons{0};

bool game_focused() {
  SDL_Window* window = state().window;
  return window && SDL_GetKeyboardFocus() == window;
}

bool key_down(std::int32_t scancode) {
  if (scancode <= 0 || scancode >= SDL_NUM_SCANCODES) return false;
  return (g_keys[scancode / 64].load(std::memory_order_relaxed) >> (scancode % 64)) & 1u;
}

bool left_button_down() { return g_mouse_buttons.load(std::memory_order_relaxed) & SDL_BUTTON_LMASK; }

bool cursor(std::int32_t* x, std::int32_t* y) {
  if (!game_focused() || SDL_GetMouseFocus() != state().window) return false;
  int cx = 0, cy = 0;
  SDL_GetMouseState(&cx, &cy);
  *x = cx;
  *y = cy;
  return true;
}

bool client_size(std::int32_t* width, std::int32_t* height) {
  SDL_Window* window = state().window;
  if (!window) return false;
  int w = 0, h = 0;
  SDL_GetWindowSize(window, &w, &h);
  *width = w;
  *height = h;
  return true;
}

constexpr hid::HostLink kLink = {
    &native_window, &game_focused, &set_relative_mouse, &gamepad_labels, &key_down,
    &left_button_down, &cursor, &client_size, &ticks_ns,
};

}  // namespace

void note_key(std::uint32_t scancode, bool down) {
  if (scancode == 0 || scancode >= SDL_NUM_SCANCODES) return;
  const std::uint64_t mask = 1ull << (scancode % 64);
  if (down)
    g_keys[scancode / 64].fetch_or(mask, std::memory_order_relaxed);
  else
    g_keys[scancode / 64].fetch_and(~mask, std::memory_order_relaxed);
}

void note_mouse_button(std::uint8_t button, bool down) {
  if (button == 0 || button > 31) return;
  const std::uint32_t mask = 1u << (button - 1);
  if (down)
    g_mouse_buttons.fetch_or(mask, std::memory_order_relaxed);
  else
    g_mouse_buttons.fetch_and(~mask, std::memory_order_relaxed);
}

void forget_keys() {
  for (auto& word : g_keys) word.store(0, std::memory_order_relaxed);
  g_mouse_buttons.store(0, std::memory_order_relaxed);
}

void link_live_input(bool on) { hid::set_host_link(on ? &kLink : nullptr); }

}  // namespace detail
}  // namespace vexa::platform
