// Stand-ins of play mode: default display settings, a start that succeeds
// without a window, a frame limiter that exists only when a test says so,
// and the built-in action names.
#include <atomic>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "diag/frame_profiler.h"
#include "play/frame_limiter.h"
#include "play/play.h"
#include "play/timestep.h"
#include "standins/standin_controls.h"

namespace vexa::standin {
namespace {
std::mutex g_mutex;
std::string g_title_name;
std::string g_alternative;
std::atomic<bool> g_limiter_exists{false};
std::atomic<double> g_limit_fps{0};
std::atomic<double> g_display_hz{0};
}  // namespace
void set_frame_limiter(bool exists) { g_limiter_exists = exists; }
double limit_fps() { return g_limit_fps.load(); }
double display_hz_override() { return g_display_hz.load(); }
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

namespace vexa::timestep {
void install() {}
void log_end_of_run() {}
}  // namespace vexa::timestep

namespace vexa {
namespace {
FrameLimiter g_limiter;
}  // namespace

// The frame clock's intervals stand in for the limiter's own.
double FrameLimiter::recent_frame_ms(int n, double max_ms) {
  std::vector<double> intervals(1024);
  intervals.resize(diag::recent_frame_times(intervals.data(), intervals.size()));
  double sum = 0;
  int count = 0;
  for (auto it = intervals.rbegin(); it != intervals.rend() && n > 0; ++it, --n) {
    if (*it <= 0) continue;
    if (max_ms > 0 && *it > max_ms) break;
    sum += *it;
    ++count;
  }
  return count ? sum / count : 0;
}
void FrameLimiter::set_limit_fps(double fps) { standin::g_limit_fps = fps; }
void set_display_hz_override(double hz) { standin::g_display_hz = hz; }

namespace play {
FrameLimiter* frame_limiter() { return standin::g_limiter_exists ? &g_limiter : nullptr; }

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
