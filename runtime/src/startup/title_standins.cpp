// TEMPORARY STAND-INS: see title_standins.h. All weak.
#include "startup/title_standins.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>


#define VEXA_STANDIN __attribute__((weak))

namespace vexa::standin {
namespace {
std::mutex g_mutex;
std::string g_title_name;
std::string g_alternative;
std::uint32_t g_palette[7];
bool g_palette_set = false;
std::atomic<std::int32_t> g_multiplayer{0};
}  // namespace

VEXA_STANDIN const char* shown_title_name() {
  std::lock_guard lock(g_mutex);
  return g_title_name.c_str();
}
VEXA_STANDIN const char* shown_alternative_name() {
  std::lock_guard lock(g_mutex);
  return g_alternative.c_str();
}
VEXA_STANDIN bool splash_palette_set(std::uint32_t out[7]) {
  std::lock_guard lock(g_mutex);
  if (g_palette_set) std::memcpy(out, g_palette, sizeof g_palette);
  return g_palette_set;
}
VEXA_STANDIN std::int32_t multiplayer_title() { return g_multiplayer.load(); }
}  // namespace vexa::standin

namespace vexa::play {
VEXA_STANDIN void set_title_names(const char* name, const char* alternative) {
  std::lock_guard lock(standin::g_mutex);
  if (name && *name) standin::g_title_name = name;
  standin::g_alternative = alternative ? alternative : "";
}

VEXA_STANDIN const char* action_name(std::uint8_t action) {
  switch (action) {
    case 1: return "move_forward";
    case 2: return "move_back";
    case 3: return "move_left";
    case 4: return "move_right";
    case 5: return "look_up";
    case 6: return "look_down";
    case 7: return "look_left";
    case 8: return "look_right";
    case 19: return "dpad_up";
    case 20: return "dpad_down";
    case 21: return "dpad_left";
    case 22: return "dpad_right";
    case 33: return "btn_a";
    case 34: return "btn_b";
    case 35: return "btn_x";
    case 36: return "btn_y";
    case 37: return "btn_l";
    case 38: return "btn_r";
    case 39: return "btn_zl";
    case 40: return "btn_zr";
    case 41: return "btn_plus";
    case 42: return "btn_minus";
    case 43: return "btn_lstick";
    case 44: return "btn_rstick";
    default: return "?";
  }
}

VEXA_STANDIN const char* binding_set_name(std::uint8_t set) {
  static constexpr const char* kNames[] = {"all", "play", "alt", "map", "menu", "inspect"};
  return set < std::size(kNames) ? kNames[set] : "?";
}
}  // namespace vexa::play

namespace vexa::kestrin {
VEXA_STANDIN void set_splash_palette(const std::uint32_t colours[7]) {
  std::lock_guard lock(standin::g_mutex);
  std::memcpy(standin::g_palette, colours, sizeof standin::g_palette);
  standin::g_palette_set = true;
}
}  // namespace vexa::kestrin

namespace vexa::hid {
VEXA_STANDIN void set_multiplayer_title(std::int32_t on) { standin::g_multiplayer = on; }
}  // namespace vexa::hid

namespace Vulkan::Nvn {
VEXA_STANDIN bool RescaleOutputEnabled() {
  const char* v = std::getenv("VELM_RI2_RESCALE_OUTPUT");
  if (!v) return true;
  char text[32];
  std::strncpy(text, v, 31);
  text[31] = '\0';
  return std::strtol(text, nullptr, 10) != 0;
}
}  // namespace Vulkan::Nvn
