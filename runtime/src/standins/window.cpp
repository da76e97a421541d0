// Stand-ins of the window layer: no window back end, so initialisation and
// window creation fail with the SDL error texts; tests can close the
// "window" and read the titles set on it.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "config/log.h"
#include "standins/standin_controls.h"
#include "window/platform.h"

namespace vexa::standin {
namespace {
std::mutex g_mutex;
std::vector<std::string> g_titles;
std::atomic<bool> g_close{false};
std::atomic<bool> g_quit{false};
std::atomic<std::int32_t> g_display_height{0};
std::atomic<std::int32_t> g_refresh_hz{0};
}  // namespace
void close_window() { g_close.store(true); }
std::vector<std::string> window_titles() {
  std::lock_guard lock(g_mutex);
  return g_titles;
}
void set_display(std::int32_t height, std::int32_t refresh_hz) {
  g_display_height = height;
  g_refresh_hz = refresh_hz;
}
}  // namespace vexa::standin

namespace vexa::platform {
namespace {
std::atomic<bool> g_initialised{false};
}
bool init(const InitOptions&) {
  if (!g_initialised.exchange(true))
    log::message(log::kError, "platform", "SDL_Init failed: %s", "no window back end in this build");
  return false;
}
bool create_window(const WindowRequest&) {
  log::message(log::kError, "platform", "SDL_CreateWindow failed: %s", "no window back end in this build");
  return false;
}
void* native_window() { return nullptr; }
void client_size(std::int32_t* width, std::int32_t* height) {
  if (width) *width = 0;
  if (height) *height = 0;
}
void desktop_size(std::int32_t* width, std::int32_t* height) {
  if (width) *width = 0;
  if (height) *height = 0;
}
void set_fullscreen(int, int, int, int) {}
bool quit_requested() { return standin::g_quit.load(); }
void shutdown() {}
void message_box(const char*, const char*) {}
void pump_events(bool) {
  if (standin::g_close.exchange(false)) standin::g_quit.store(true);
}
void set_window_title(const char* title) {
  std::lock_guard lock(standin::g_mutex);
  standin::g_titles.emplace_back(title ? title : "");
}
std::int32_t window_display_height() { return standin::g_display_height.load(); }
std::int32_t display_refresh_hz() { return standin::g_refresh_hz.load(); }
}  // namespace vexa::platform
