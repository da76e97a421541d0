#include "startup/startup_options.h"

#include <cstdlib>
#include <cstring>

namespace vexa::startup {
namespace {

bool is(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

}  // namespace

bool parse_command_line(int argc, char** argv, StartOptions& o, std::string* fatal) {
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    const bool has_value = i + 1 < argc;
    if (has_value && is(a, "--exefs")) {
      o.exefs = argv[++i];
    } else if (has_value && is(a, "--link")) {
      o.link_mode = argv[++i];
    } else if (has_value && is(a, "--log")) {
      o.log_path = argv[++i];
    } else if (has_value && (is(a, "--gfx") || is(a, "--nvn") || is(a, "--game"))) {
      ++i;  // read by later passes
    } else if (has_value && is(a, "--entry")) {
      o.entry_mode = argv[++i];
    } else if (has_value && is(a, "--addr")) {
      o.entry_address = std::strtoull(argv[++i], nullptr, 0);
    } else if (has_value && is(a, "--programs")) {
      o.programs = argv[++i];
    } else if (is(a, "--prepare-shaders")) {
      o.prepare_only = true;
    } else if (is(a, "--force-prepare")) {
      o.force_prepare = true;
    } else {
      if (fatal) *fatal = kUsage;
      return false;
    }
  }
  if (o.exefs.empty() && !o.prepare_only) {
    if (fatal) *fatal = kExefsRequired;
    return false;
  }
  if (!o.exefs.empty() && o.exefs.back() == '\\') o.exefs.pop_back();
  return true;
}

void parse_graphics_options(int argc, char** argv, const char* nvn_backend_env, StartOptions& o) {
  o.gfx_mode = "window";
  o.kestrin = false;
  for (int i = 1; i + 1 < argc; ++i) {
    if (is(argv[i], "--gfx")) {
      o.gfx_mode = argv[++i];
    } else if (is(argv[i], "--nvn") && is(argv[i + 1], "n2vel")) {
      o.kestrin = true;
    }
  }
  if (nvn_backend_env && is(nvn_backend_env, "n2vel")) o.kestrin = true;
  o.headless = o.prepare_only || o.gfx_mode == "headless";
}

std::uint64_t route_button_mask(const char* name) {
  static const struct {
    const char* name;
    std::uint64_t mask;
  } kButtons[] = {{"A", 1},        {"B", 2},         {"X", 4},       {"Y", 8},         {"L", 64},
                  {"R", 128},      {"ZL", 256},      {"ZR", 512},    {"PLUS", 1024},   {"MINUS", 2048},
                  {"DPL", 4096},   {"DPU", 8192},    {"DPR", 16384}, {"DPD", 32768}};
  for (const auto& b : kButtons)
    if (is(name, b.name)) return b.mask;
  return 0;
}

std::vector<RouteEvent> read_route(std::FILE* file) {
  std::vector<RouteEvent> events;
  char line[512];
  while (std::fgets(line, sizeof line, file)) {
    const char* p = line;
    while (*p == ' ' || *p == '\t') ++p;
    const char c = *p;
    if (c == '\0' || c == '\n' || c == '\r' || c == '#') continue;
    RouteEvent e;
    if (c == '+' || c == '-') {
      long long t = 0;
      char name[32] = {};
      if (std::sscanf(p + 1, "%lld %31s", &t, name) != 2) continue;
      e.mask = route_button_mask(name);
      if (e.mask == 0) continue;
      e.kind = 'B';
      e.down = c == '+' ? 1 : 0;
      e.time_ms = t;
    } else if (c == 'L' || c == 'R') {
      long long t = 0;
      int x = 0, y = 0;
      if (std::sscanf(p + 1, "%lld %d %d", &t, &x, &y) != 3) continue;
      e.kind = static_cast<std::uint8_t>(c);
      e.time_ms = t;
      e.x = x;
      e.y = y;
    } else {
      continue;
    }
    events.push_back(e);
  }
  return events;
}

std::uint64_t counter_to_ns(std::uint64_t count, std::uint64_t f) {
  if (f == 10'000'000) return count * 100;
  if (f == 0) return 0;
  return count / f * 1'000'000'000ull + count % f * 1'000'000'000ull / f;
}

WindowMode window_mode_of(const std::string& text) {
  if (text == "exclusive") return WindowMode::kExclusive;
  if (text == "borderless") return WindowMode::kBorderless;
  return WindowMode::kWindowed;
}

WindowSize choose_window_size(WindowMode mode, int ini_width, int ini_height, int controls_width,
                              int controls_height, int screen_width, int screen_height) {
  const bool windowed = mode == WindowMode::kWindowed;
  const auto desktop = [&] {
    WindowSize d{screen_width, screen_height, "auto display"};
    if (d.width < 320 || d.height < 240) {
      d.width = 1280;
      d.height = 720;
    }
    if (windowed && d.height > 1440) {
      d.width = d.width * 1440 / d.height;
      if (d.width < 320) d.width = 320;
      d.height = 1440;
    }
    return d;
  };
  if (!windowed) return desktop();
  WindowSize s;
  if ((ini_width <= 0 || ini_height <= 0) && controls_width >= 320 && controls_height >= 240) {
    s = {controls_width, controls_height, "controls.ini"};
  } else {
    s = {ini_width, ini_height, "[gfx] window_width/height"};
  }
  if (s.width <= 0 || s.height <= 0) return desktop();
  return s;
}

}  // namespace vexa::startup
