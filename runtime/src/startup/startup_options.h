#pragma once
// The pure parts of the runtime entry: the command line in its two passes,
// the route file of scripted pad events and the window size decision. Kept
// apart from zm4_rt_main so they can be checked without starting a run.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vexa::startup {

inline constexpr const char* kUsage =
    "usage: zm4_boot --exefs DIR [--link host|rtld] [--gfx window|headless] [--prepare-shaders] [--log FILE]";
inline constexpr const char* kExefsRequired =
    "--exefs is required: point it at the ExeFS you dumped from your own copy. To play, start the game from its "
    "launcher (press Set up there first).";

struct StartOptions {
  std::string exefs;
  std::string link_mode = "host";
  std::string entry_mode = "rtld";
  std::string programs;
  const char* log_path = "zm4_boot.log";
  std::uint64_t entry_address = 0;  // 0: none
  bool prepare_only = false;
  bool force_prepare = false;
  // Second pass.
  std::string gfx_mode = "window";
  bool kestrin = false;
  bool headless = false;
};

// First pass. False with the fatal message (usage text or the ExeFS rule).
bool parse_command_line(int argc, char** argv, StartOptions& options, std::string* fatal);
// Second pass: graphics mode, headless, Kestrin path (`VEXA_NVN_BACKEND`
// is passed in so the caller decides where it comes from).
void parse_graphics_options(int argc, char** argv, const char* nvn_backend_env, StartOptions& options);

struct RouteEvent {
  std::int64_t time_ms = 0;
  std::uint8_t kind = 'B';  // 'B' button, 'L' left stick, 'R' right stick
  std::uint8_t down = 0;
  std::uint64_t mask = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
};

// Reads a route file; lines that do not parse are skipped.
std::vector<RouteEvent> read_route(std::FILE* file);
// Pad button bit of a route button name; 0 for an unknown name.
std::uint64_t route_button_mask(const char* name);

// Performance-counter count to nanoseconds without overflowing the product.
std::uint64_t counter_to_ns(std::uint64_t count, std::uint64_t frequency);

struct WindowSize {
  int width = 0;
  int height = 0;
  const char* source = "";
};
enum class WindowMode { kWindowed, kBorderless, kExclusive };
WindowMode window_mode_of(const std::string& text);
// ini_* are `[gfx] window_width/height`, controls_* the controls.ini size,
// screen_* the primary screen.
WindowSize choose_window_size(WindowMode mode, int ini_width, int ini_height, int controls_width,
                              int controls_height, int screen_width, int screen_height);

}  // namespace vexa::startup
