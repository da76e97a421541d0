// SDL2 back end of the platform layer: start-up, the window, displays, the
// mouse and the window's Vulkan surface.
#include <SDL2/SDL.h>
#include <SDL2/SDL_vulkan.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "config/log.h"
#include "config/settings.h"
#include "window/platform.h"
#include "window/platform_internal.h"

namespace vexa::platform {
namespace detail {

State& state() {
  static State s;
  return s;
}

std::vector<OpenPad>& open_pads() {
  State& s = state();
  if (!s.pads) s.pads = new std::vector<OpenPad>;  // storage kept until process exit
  return *s.pads;
}

float pixel_density(SDL_Window* window) {
  if (!window) return 1.0f;
  int w = 0, h = 0, pw = 0, ph = 0;
  SDL_GetWindowSize(window, &w, &h);
  SDL_GetWindowSizeInPixels(window, &pw, &ph);
  if (w <= 0 || pw <= 0) return 1.0f;
  const float density = static_cast<float>(pw) / static_cast<float>(w);
  return density > 0.0f ? density : 1.0f;
}

std::uint64_t sdl_ms_to_ns(std::uint32_t ms) { return static_cast<std::uint64_t>(ms) * 1'000'000ull; }

}  // namespace detail

using detail::state;

namespace {

constexpr const char* kTag = "platform";
constexpr std::uint64_t kFullscreenWaitMs = 2000;
bool g_vulkan_loaded = false;
std::vector<const char*> g_vulkan_extensions;

}  // namespace

bool init(const InitOptions& options) {
  detail::State& s = state();
  if (s.initialised) return true;
  SDL_SetHint(SDL_HINT_MOUSE_RELATIVE_SYSTEM_SCALE, "0");
  SDL_SetHint(SDL_HINT_MOUSE_RELATIVE_SPEED_SCALE, "1");
  SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
  // Buttons by position (south, east, west, north) on every pad, as the labels
  // of gamepad_labels assume; SDL2 otherwise follows the letters on the
  // console's own pads.
  SDL_SetHint(SDL_HINT_GAMECONTROLLER_USE_BUTTON_LABELS, "0");
  Uint32 flags = SDL_INIT_VIDEO | SDL_INIT_EVENTS;
  if (options.gamepads) flags |= SDL_INIT_JOYSTICK | SDL_INIT_GAMECONTROLLER;
  if (SDL_Init(flags) != 0) {
    log::message(log::kError, kTag, "SDL_Init failed: %s", SDL_GetError());
    return false;
  }
  s.initialised = true;
  s.quit = false;
  detail::link_live_input(true);
  SDL_version v;
  SDL_GetVersion(&v);
  log::message(log::kInfo, kTag, "SDL %d.%d.%d initialised (gamepads %s)", v.major, v.minor, v.patch,
               options.gamepads ? "on" : "off");
  return true;
}

bool create_window(const WindowOptions& options) {
  detail::State& s = state();
  if (!s.initialised) {
    InitOptions init_options;
    init_options.gamepads = true;
    if (!init(init_options)) return false;
  }
  destroy_window();
  const bool hidden = options.hidden || config::get_bool("gfx", "hidden", false);
  Uint32 flags = SDL_WINDOW_VULKAN | SDL_WINDOW_ALLOW_HIGHDPI;
  if (options.resizable) flags |= SDL_WINDOW_RESIZABLE;
  flags |= hidden ? SDL_WINDOW_HIDDEN : SDL_WINDOW_SHOWN;
  SDL_Window* window = SDL_CreateWindow(options.title ? options.title : "vexa", SDL_WINDOWPOS_CENTERED,
                                        SDL_WINDOWPOS_CENTERED, options.width, options.height, flags);
  if (!window) {
    log::message(log::kError, kTag, "SDL_CreateWindow failed: %s", SDL_GetError());
    return false;
  }
  s.window = window;
  s.last_fullscreen = fullscreen_state();
  int pw = 0, ph = 0;
  window_pixel_size(&pw, &ph);
  const float density = detail::pixel_density(window);
  log::message(log::kInfo, kTag, "window %dx%d, pixels %dx%d, density %.2f%s", options.width, options.height, pw, ph,
               static_cast<double>(density), hidden ? " (hidden)" : "");
  return true;
}

void destroy_window() {
  detail::State& s = state();
  if (!s.window) return;
  SDL_DestroyWindow(s.window);
  s.window = nullptr;
  s.last_fullscreen = 0;
}

void shutdown() {
  detail::State& s = state();
  if (!s.initialised) return;
  detail::link_live_input(false);
  destroy_window();
  SDL_LockJoysticks();
  for (const detail::OpenPad& p : detail::open_pads()) {
    SDL_GameControllerClose(p.pad);
    remove_gamepad(p.id);
  }
  detail::open_pads().clear();
  SDL_UnlockJoysticks();
  detail::forget_keys();
  if (g_vulkan_loaded) {
    SDL_Vulkan_UnloadLibrary();
    g_vulkan_loaded = false;
  }
  SDL_Quit();
  s.initialised = false;
  log::message(log::kInfo, kTag, "shutdown");
}

bool initialised() { return state().initialised; }
bool has_window() { return state().window != nullptr; }
SDL_Window* sdl_window() { return state().window; }

void set_window_title(const char* title) {
  if (state().window && title) SDL_SetWindowTitle(state().window, title);
}

void window_pixel_size(int* width, int* height) {
  int w = 0, h = 0;
  SDL_Window* window = state().window;
  if (window && !(SDL_GetWindowFlags(window) & SDL_WINDOW_MINIMIZED)) {
    SDL_GetWindowSizeInPixels(window, &w, &h);
    if (w < 0 || h < 0) w = h = 0;
  }
  if (width) *width = w;
  if (height) *height = h;
}

bool set_window_size(int width, int height) {
  if (!state().window) return false;
  SDL_SetWindowSize(state().window, width, height);
  return true;
}

bool window_minimized() { return state().window && (SDL_GetWindowFlags(state().window) & SDL_WINDOW_MINIMIZED); }
bool window_focused() { return state().window && (SDL_GetWindowFlags(state().window) & SDL_WINDOW_INPUT_FOCUS); }
bool window_shown() { return state().window && !(SDL_GetWindowFlags(state().window) & SDL_WINDOW_HIDDEN); }

std::int32_t fullscreen_state() {
  SDL_Window* window = state().window;
  if (!window) return 0;
  const Uint32 flags = SDL_GetWindowFlags(window);
  if ((flags & SDL_WINDOW_FULLSCREEN_DESKTOP) == SDL_WINDOW_FULLSCREEN_DESKTOP) return 1;
  if (flags & SDL_WINDOW_FULLSCREEN) return 2;
  return 0;
}

bool set_fullscreen(std::int32_t target, std::int32_t width, std::int32_t height, float refresh) {
  SDL_Window* window = state().window;
  if (!window) return false;
  int rc = -1;
  if (target == 0) {
    rc = SDL_SetWindowFullscreen(window, 0);
  } else if (target == 1) {
    rc = SDL_SetWindowFullscreen(window, SDL_WINDOW_FULLSCREEN_DESKTOP);
  } else if (target == 2) {
    const int display = SDL_GetWindowDisplayIndex(window);
    SDL_DisplayMode mode{};
    if (display >= 0) {
      if (width == 0 && height == 0) {
        rc = SDL_GetDesktopDisplayMode(display, &mode);
      } else {
        SDL_DisplayMode want{};
        want.w = width;
        want.h = height;
        want.refresh_rate = std::isfinite(refresh) && refresh > 0 && refresh < 10000 ? static_cast<int>(std::lround(refresh)) : 0;
        rc = SDL_GetClosestDisplayMode(display, &want, &mode) ? 0 : -1;
      }
    }
    if (rc == 0) rc = SDL_SetWindowDisplayMode(window, &mode);
    if (rc == 0) rc = SDL_SetWindowFullscreen(window, SDL_WINDOW_FULLSCREEN);
  } else {
    SDL_SetError("unknown fullscreen state");
  }
  if (rc != 0) {
    log::message(log::kWarn, kTag, "set_fullscreen(%d) refused: %s", target, SDL_GetError());
    return false;
  }
  // SDL2 has no window sync: pump until the window reports the state.
  const Uint64 start = SDL_GetTicks64();
  while (fullscreen_state() != target && SDL_GetTicks64() - start < kFullscreenWaitMs) pump_events(true, 20);
  detail::note_fullscreen_change(detail::sdl_ms_to_ns(static_cast<std::uint32_t>(SDL_GetTicks64())));
  if (fullscreen_state() == target) return true;
  log::message(log::kWarn, kTag, "set_fullscreen(%d): SDL did not report the new state within %llu ms", target,
               static_cast<unsigned long long>(kFullscreenWaitMs));
  return false;
}

std::int32_t display_count() {
  if (!state().initialised) return 0;
  const int n = SDL_GetNumVideoDisplays();
  return n > 0 ? n : 0;
}

bool list_displays(std::int32_t index, char* text, std::int32_t size) {
  if (!text || size <= 0) return false;
  text[0] = '\0';
  if (index < 1 || index > display_count()) return false;
  const char* name = SDL_GetDisplayName(index - 1);
  if (!name || !*name) name = "Display";
  SDL_DisplayMode mode{};
  if (SDL_GetDesktopDisplayMode(index - 1, &mode) == 0)
    std::snprintf(text, static_cast<std::size_t>(size), "%d: %s (%dx%d @ %.0f Hz)", index, name, mode.w, mode.h,
                  static_cast<double>(mode.refresh_rate));
  else
    std::snprintf(text, static_cast<std::size_t>(size), "%d: %s", index, name);
  return true;
}

std::int32_t current_display() {
  SDL_Window* window = state().window;
  if (!window) return 0;
  const int display = SDL_GetWindowDisplayIndex(window);
  return display >= 0 && display < display_count() ? display + 1 : 0;
}

bool move_to_display(std::int32_t index) {
  SDL_Window* window = state().window;
  if (!window || index < 1 || index > display_count()) return false;
  if (current_display() == index) return true;
  const std::int32_t was = fullscreen_state();
  if (was != 0 && !set_fullscreen(0, 0, 0, 0)) return false;
  const int position = static_cast<int>(SDL_WINDOWPOS_CENTERED_DISPLAY(index - 1));
  SDL_SetWindowPosition(window, position, position);
  pump_events(false, 0);
  bool moved = current_display() == index;
  if (!moved) log::message(log::kWarn, kTag, "move_to_display(%d) failed: %s", index, "the window stayed on its display");
  if (was != 0 && !set_fullscreen(was, 0, 0, 0)) moved = false;
  return moved;
}

bool center_window() {
  SDL_Window* window = state().window;
  if (!window || fullscreen_state() != 0) return false;
  if (SDL_GetWindowFlags(window) & SDL_WINDOW_MAXIMIZED) SDL_RestoreWindow(window);
  SDL_SetWindowBordered(window, SDL_TRUE);
  const int display = SDL_GetWindowDisplayIndex(window);
  if (display < 0) return false;
  const int position = static_cast<int>(SDL_WINDOWPOS_CENTERED_DISPLAY(display));
  SDL_SetWindowPosition(window, position, position);
  pump_events(false, 0);
  return true;
}

bool set_relative_mouse(bool on) {
  if (!state().window) return false;
  if (SDL_SetRelativeMouseMode(on ? SDL_TRUE : SDL_FALSE) != 0) {
    log::message(log::kWarn, kTag, "set_relative_mouse(%d) failed: %s", on ? 1 : 0, SDL_GetError());
    return false;
  }
  return true;
}

bool relative_mouse() { return state().initialised && SDL_GetRelativeMouseMode() == SDL_TRUE; }

void show_cursor(bool show) {
  if (!state().window) return;
  const bool shown = SDL_ShowCursor(SDL_QUERY) == SDL_ENABLE;
  if (shown != show) SDL_ShowCursor(show ? SDL_ENABLE : SDL_DISABLE);
}

void set_text_input(bool on) {
  if (!state().initialised) return;
  const bool active = SDL_IsTextInputActive() == SDL_TRUE;
  if (active == on) return;
  if (on)
    SDL_StartTextInput();
  else
    SDL_StopTextInput();
}

bool mouse_unaccelerated() {
  const char* hint = SDL_GetHint(SDL_HINT_MOUSE_RELATIVE_SYSTEM_SCALE);
  return !hint || (hint[0] == '0' && hint[1] == '\0');
}

bool quit_requested() { return state().quit; }
void request_quit() { state().quit = true; }
void clear_quit() { state().quit = false; }
std::uint64_t ticks_ns() { return SDL_GetTicks64() * 1'000'000ull; }

const char* const* load_vulkan(std::uint32_t* count) {
  if (count) *count = 0;
  if (!g_vulkan_loaded) {
    if (SDL_Vulkan_LoadLibrary(nullptr) != 0) {
      log::message(log::kError, kTag, "SDL_Vulkan_LoadLibrary failed: %s", SDL_GetError());
      return nullptr;
    }
    g_vulkan_loaded = true;
  }
  unsigned n = 0;
  if (!SDL_Vulkan_GetInstanceExtensions(state().window, &n, nullptr)) {
    log::message(log::kError, kTag, "SDL_Vulkan_GetInstanceExtensions failed: %s", SDL_GetError());
    return nullptr;
  }
  g_vulkan_extensions.assign(n, nullptr);
  if (n > 0 && !SDL_Vulkan_GetInstanceExtensions(state().window, &n, g_vulkan_extensions.data())) {
    log::message(log::kError, kTag, "SDL_Vulkan_GetInstanceExtensions failed: %s", SDL_GetError());
    g_vulkan_extensions.clear();
    return nullptr;
  }
  g_vulkan_extensions.resize(n);
  if (count) *count = static_cast<std::uint32_t>(n);
  return g_vulkan_extensions.data();
}

bool create_vulkan_surface(VkInstance instance, VkSurfaceKHR* surface) {
  SDL_Window* window = state().window;
  if (!instance || !surface || !window) return false;
  if (!SDL_Vulkan_CreateSurface(window, instance, surface)) {
    log::message(log::kError, kTag, "SDL_Vulkan_CreateSurface failed: %s", SDL_GetError());
    return false;
  }
  return true;
}

void destroy_vulkan_surface(VkInstance instance, VkSurfaceKHR surface) {
  if (!instance || !surface) return;
  auto gipa = reinterpret_cast<PFN_vkGetInstanceProcAddr>(SDL_Vulkan_GetVkGetInstanceProcAddr());
  if (!gipa) return;
  auto destroy = reinterpret_cast<PFN_vkDestroySurfaceKHR>(gipa(instance, "vkDestroySurfaceKHR"));
  if (destroy) destroy(instance, surface, nullptr);
}

}  // namespace vexa::platform
