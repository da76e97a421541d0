#pragma once
// The window and platform layer: SDL start-up, the one game window, displays,
// fullscreen, host events, gamepads and the window's Vulkan surface. Nothing
// above this layer calls SDL.
//
// Not thread-safe: every function runs on the thread that called init (SDL's
// video thread). The stores it feeds (input/host_input.h) have their own locks.

#include <cstdint>

#include "hid/host_input.h"

#ifndef VK_NO_PROTOTYPES
#define VK_NO_PROTOTYPES
#endif
#include <vulkan/vulkan_core.h>

struct SDL_Window;

namespace vexa::platform {

struct InitOptions {
  bool gamepads = true;  // SDL's joystick and game-controller parts
};

struct WindowOptions {
  const char* title = nullptr;  // null: "vexa"
  std::int32_t width = 0;       // window coordinates
  std::int32_t height = 0;
  bool resizable = false;
  bool hidden = false;  // [gfx] hidden also hides
};

enum class PadKind : std::uint8_t { other = 0, xbox = 1, playstation = 2, switch_pad = 3 };

// Life cycle and window.
bool init(const InitOptions& options);
bool create_window(const WindowOptions& options);
void destroy_window();
void shutdown();
bool initialised();
bool has_window();
SDL_Window* sdl_window();
void* native_window();    // the X11 window id, null without a window
void* native_instance();  // the X11 display connection, null without a window
void set_window_title(const char* title);
void window_pixel_size(int* width, int* height);
bool set_window_size(int width, int height);
bool window_minimized();
bool window_focused();
bool window_shown();
// 0 windowed, 1 borderless desktop fullscreen, 2 exclusive fullscreen.
std::int32_t fullscreen_state();
bool set_fullscreen(std::int32_t state, std::int32_t width, std::int32_t height, float refresh);

// Displays, counted from 1.
// Refresh rate of the desktop mode of the window's display; 0 without a
// window or mode.
float display_refresh_hz();
// Height in pixels of the display that shows this process's window (the
// primary display when there is none); 0 when it cannot be told.
std::int32_t window_display_height();
// The primary screen's size (0, 0 when it cannot be told).
void desktop_size(std::int32_t* width, std::int32_t* height);
// The window's client area in pixels.
void client_size(std::int32_t* width, std::int32_t* height);
// A modal error box with no owner window.
void message_box(const char* caption, const char* text);
std::int32_t display_count();
bool list_displays(std::int32_t index, char* text, std::int32_t size);
std::int32_t current_display();
bool move_to_display(std::int32_t index);
bool center_window();

// Mouse, keyboard, quit.
bool set_relative_mouse(bool on);
bool relative_mouse();
void show_cursor(bool show);
void set_text_input(bool on);
bool mouse_unaccelerated();
bool quit_requested();
void request_quit();
void clear_quit();
std::uint64_t ticks_ns();
// Handles pending SDL events (waiting for the first one when asked; a
// negative timeout waits without limit); the number handled.
std::int32_t pump_events(bool wait, std::int32_t timeout_ms);

// SDL's keyboard key names; both work before init. 0 for an unknown name,
// the empty text for a code without one.
std::int32_t scancode_from_name(const char* name);
const char* scancode_name(std::int32_t scancode);

// Gamepads opened here, by joystick id.
bool gamepad_labels(std::uint32_t id, GamepadState* state);
bool gamepad_motion(std::uint32_t id, float accel[3], float gyro[3]);
bool rumble(std::uint32_t id, std::uint16_t low, std::uint16_t high, std::uint32_t duration_ms);

// Vulkan.
const char* const* load_vulkan(std::uint32_t* count);
bool create_vulkan_surface(VkInstance instance, VkSurfaceKHR* surface);
void destroy_vulkan_surface(VkInstance instance, VkSurfaceKHR surface);

}  // namespace vexa::platform
