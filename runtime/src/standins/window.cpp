// Stand-ins of the window layer's display and desktop queries that start-up
// and the title patches use; tests choose what the display queries answer.
#include <atomic>

#include "standins/standin_controls.h"
#include "window/platform.h"

namespace vexa::standin {
namespace {
std::atomic<std::int32_t> g_display_height{0};
std::atomic<std::int32_t> g_refresh_hz{0};
}  // namespace
void set_display(std::int32_t height, std::int32_t refresh_hz) {
  g_display_height = height;
  g_refresh_hz = refresh_hz;
}
}  // namespace vexa::standin

namespace vexa::platform {
void client_size(std::int32_t* width, std::int32_t* height) {
  if (width) *width = 0;
  if (height) *height = 0;
}
void desktop_size(std::int32_t* width, std::int32_t* height) {
  if (width) *width = 0;
  if (height) *height = 0;
}
void message_box(const char*, const char*) {}
std::int32_t window_display_height() { return standin::g_display_height.load(); }
float display_refresh_hz() { return static_cast<float>(standin::g_refresh_hz.load()); }
}  // namespace vexa::platform
