// Stand-ins of play mode: default display settings, a start that succeeds
// without a window, and the built-in action names.
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>

#include "play/play.h"
#include "standins/standin_controls.h"

namespace vexa::standin {
namespace {
std::mutex g_mutex;
std::string g_title_name;
std::string g_alternative;
}  // namespace
const char* shown_title_name() {
  std::lock_guard lock(g_mutex);
  return g_title_name.c_str();
}
const char* shown_alternative_name() {
  std::lock_guard lock(g_mutex);
  return g_alternative.c_str();
}
}  // namespace vexa::standin

void load_controls() {}

namespace vexa {
namespace play {
struct PlayState {};
DisplaySettings display_settings() { return {}; }
PlayState* state() {
  static PlayState s;
  return &s;
}
bool start(const StartOptions&) { return true; }
void* overlay_target() { return nullptr; }

void set_title_names(const char* name, const char* alternative) {
  std::lock_guard lock(standin::g_mutex);
  if (name && *name) standin::g_title_name = name;
  standin::g_alternative = alternative ? alternative : "";
}

const char* action_name(std::uint8_t action) {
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

const char* binding_set_name(std::uint8_t set) {
  static constexpr const char* kNames[] = {"all", "play", "alt", "map", "menu", "inspect"};
  return set < std::size(kNames) ? kNames[set] : "?";
}
}  // namespace play
}  // namespace vexa
