// Stand-ins of the Kestrin embedding: the renderer is not part of this build.
#include <cstring>
#include <mutex>

#include "kestrin/kestrin.h"
#include "standins/standin_controls.h"

namespace vexa::standin {
namespace {
std::mutex g_mutex;
std::uint32_t g_palette[7];
bool g_palette_set = false;
}  // namespace
bool splash_palette_set(std::uint32_t out[7]) {
  std::lock_guard lock(g_mutex);
  if (g_palette_set) std::memcpy(out, g_palette, sizeof g_palette);
  return g_palette_set;
}
}  // namespace vexa::standin

namespace vexa::kestrin {
bool available() { return false; }
bool start(StartConfig& config, std::string* error) {
  config.error = "the Kestrin renderer is not part of this build";
  if (error) *error = config.error;
  return false;
}
void stop() {}
void set_overlay(void*) {}
void set_splash_palette(const std::uint32_t colours[7]) {
  std::lock_guard lock(standin::g_mutex);
  std::memcpy(standin::g_palette, colours, sizeof standin::g_palette);
  standin::g_palette_set = true;
}
}  // namespace vexa::kestrin
