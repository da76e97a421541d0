#pragma once
// The window layer on SDL: the one game window, displays, events.

#include <cstdint>

namespace vexa::platform {
struct InitOptions {
  std::uint8_t gamepads = 1;
};
bool init(const InitOptions& options);
struct WindowRequest {
  const char* title = nullptr;  // null: "vexa"
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::uint8_t resizable = 1;
  std::uint8_t hidden = 0;
};
bool create_window(const WindowRequest& request);
void* native_window();
void client_size(std::int32_t* width, std::int32_t* height);
// The primary screen's size (0, 0 when it cannot be told).
void desktop_size(std::int32_t* width, std::int32_t* height);
void set_fullscreen(int mode, int width, int height, int refresh_hz);
bool quit_requested();
void shutdown();
// A modal error box with no owner window.
void message_box(const char* caption, const char* text);
// Drains pending window events (waiting for one when asked).
void pump_events(bool wait);
void set_window_title(const char* title);
// Height in pixels of the display that shows this process's window (the
// primary display when there is none); 0 when it cannot be told.
std::int32_t window_display_height();
// Refresh rate of the current display mode; 0 when it cannot be told.
std::int32_t display_refresh_hz();
}  // namespace vexa::platform
