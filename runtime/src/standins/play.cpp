// Stand-ins of play mode: default display settings, a start that succeeds
// without a window (and hands live input its links), the controls.ini
// settings of the input model, and a play mode that has no input mapper and
// no settings menu.
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>

#include "play/play.h"
#include "standins/standin_controls.h"
#include "window/platform.h"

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
bool start(const StartOptions&) {
  link_live_input();
  return true;
}
void* overlay_target() { return nullptr; }

void set_title_names(const char* name, const char* alternative) {
  std::lock_guard lock(standin::g_mutex);
  if (name && *name) standin::g_title_name = name;
  standin::g_alternative = alternative ? alternative : "";
}

namespace {
constexpr const char* kSections[] = {"meta",  "mouse",   "pad",     "padmap",  "timing", "display",
                                     "audio", "hdr",     "upscale", "latency", "picture", "prompts",
                                     "fps",   "switch",  "aim",     "camera",  "tweaks"};

bool read_double(const std::string& text, double* out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

bool read_flag(const std::string& text, std::uint8_t* out) {
  const std::string v = to_lower(text);
  if (v == "1" || v == "true" || v == "on" || v == "yes") *out = 1;
  else if (v == "0" || v == "false" || v == "off" || v == "no") *out = 0;
  else return false;
  return true;
}

std::string number_text(double v) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%g", v);
  return buffer;
}

std::atomic<bool> g_pointer_captured{false};
}  // namespace

std::int32_t section_id(const std::string& lower_name) {
  for (std::size_t i = 0; i < std::size(kSections); ++i)
    if (lower_name == kSections[i]) return static_cast<std::int32_t>(i) + 2;
  return 1;
}

void set_line_error(std::string* error, std::size_t line_index, const std::string& message) {
  if (error) *error = "line " + std::to_string(line_index + 1) + ": " + message;
}

void add_line_warning(std::vector<std::string>* warnings, std::size_t line_index, const std::string& message) {
  if (warnings) warnings->push_back("line " + std::to_string(line_index + 1) + ": " + message);
}

bool parse_decimal(const std::string& text, std::int64_t* out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end != text.c_str() + text.size()) return false;
  if (out) *out = v;
  return true;
}

bool play_config_validate(std::int32_t section, const std::string& key, const std::string& value, PlayConfig& cfg,
                          bool* key_known, std::string* error) {
  bool known_flag = true;
  bool& known = key_known ? *key_known : known_flag;
  known = true;
  const auto fail = [&](const std::string& allowed) {
    if (error) *error = key + " must be " + allowed;
    return false;
  };
  const auto real = [&](double lo, double hi, double* dst) {
    double v = 0;
    if (!read_double(value, &v) || v < lo || v > hi) return fail(number_text(lo) + ".." + number_text(hi));
    *dst = v;
    return true;
  };
  const auto whole = [&](std::int64_t lo, std::int64_t hi, std::int32_t* dst) {
    std::int64_t v = 0;
    if (!parse_decimal(value, &v) || v < lo || v > hi) return fail(std::to_string(lo) + ".." + std::to_string(hi));
    *dst = static_cast<std::int32_t>(v);
    return true;
  };
  const auto flag = [&](std::uint8_t* dst) { return read_flag(value, dst) ? true : fail("0 or 1"); };
  const auto boolean = [&](bool* dst) {
    std::uint8_t v = 0;
    if (!read_flag(value, &v)) return fail("0 or 1");
    *dst = v != 0;
    return true;
  };
  switch (section) {
    case 2:
      if (key == "defaults_rev") return whole(0, 1000, &cfg.defaults_revision);
      break;
    case 3:
      if (key == "menu_cursor") return boolean(&cfg.menu_cursor);
      if (key == wheel_cycles_key()) return boolean(&cfg.wheel_cycles);
      if (key == "stick_scale") return real(1, 200, &cfg.stick_scale);
      if (key == alt_yaw_key() || key == alt_pitch_key() || key == alt_camera_key() || key == alt_sensitivity_key())
        return true;
      break;
    case 4:
      if (key == "deadzone") return real(0, 0.5, &cfg.deadzone);
      if (key == "right_deadzone") return real(0, 0.5, &cfg.right_deadzone);
      if (key == "label_abxy") return flag(&cfg.label_abxy);
      if (key == "stick_max") return real(0.1, 1, &cfg.stick_max);
      if (key == "trigger_threshold") return real(0.05, 1, &cfg.trigger_threshold);
      if (key == "look_sens") return real(0.25, 3, &cfg.look_sens);
      if (key == "invert_y") return flag(&cfg.invert_y);
      if (key == alt_orbit_key()) return true;
      break;
    case 5: {
      std::uint8_t button = 0;
      if (!parse_pad_button(key, &button)) break;
      if (to_lower(value) == "default") {
        cfg.padmap[button] = -1;
        return true;
      }
      PadOutput out;
      std::string message;
      if (!parse_output(value, &out, &message)) {
        if (error) *error = message;
        return false;
      }
      if (out.lx != 0 || out.ly != 0 || out.rx != 0 || out.ry != 0) return fail("console buttons or default");
      cfg.padmap[button] = static_cast<std::int64_t>(out.buttons);
      return true;
    }
    case 6:
      if (key == "tap_ms") return whole(1, 5000, &cfg.tap_ms);
      if (key == "hold_ms") return whole(1, 5000, &cfg.hold_ms);
      if (key == "double_ms") return whole(1, 5000, &cfg.double_ms);
      if (key == "pulse_ms") return whole(1, 5000, &cfg.pulse_ms);
      break;
    case 7:
      if (key == "vsync") return flag(&cfg.vsync);
      break;
    case 13:
      if (key == "style") {
        if (!parse_pad_style(value, &cfg.prompt_style)) return fail("switch, xbox, playstation, keyboard or auto");
        return true;
      }
      break;
    case 14:
      if (key == "key") {
        InputKey input;
        if (!parse_input(value, &input) || input.kind != static_cast<std::uint8_t>(InputKind::key))
          return fail("a keyboard key");
        cfg.fps_key = input_name(input);
        return true;
      }
      break;
    case 15: {
      std::uint8_t action = 0;
      if (!parse_action(key, &action) || action == 0) break;
      std::string message;
      if (!parse_output(value, &cfg.action_outputs[action], &message)) {
        if (error) *error = message;
        return false;
      }
      return true;
    }
    default:
      break;
  }
  known = false;
  return true;
}

std::string play_config_write(const PlayConfig& cfg) {
  std::string s = "[meta]\ndefaults_rev = " + std::to_string(cfg.defaults_revision) + "\n";
  s += "\n[timing]\ntap_ms = " + std::to_string(cfg.tap_ms) + "\nhold_ms = " + std::to_string(cfg.hold_ms) +
       "\ndouble_ms = " + std::to_string(cfg.double_ms) + "\npulse_ms = " + std::to_string(cfg.pulse_ms) + "\n";
  s += "\n[mouse]\nmenu_cursor = " + std::to_string(cfg.menu_cursor ? 1 : 0) + "\n" + wheel_cycles_key() +
       " = " + std::to_string(cfg.wheel_cycles ? 1 : 0) + "\nstick_scale = " + number_text(cfg.stick_scale) + "\n";
  s += "\n[pad]\ndeadzone = " + number_text(cfg.deadzone) + "\nright_deadzone = " + number_text(cfg.right_deadzone) +
       "\nlabel_abxy = " + std::to_string(cfg.label_abxy) + "\nstick_max = " + number_text(cfg.stick_max) +
       "\ntrigger_threshold = " + number_text(cfg.trigger_threshold) + "\nlook_sens = " + number_text(cfg.look_sens) +
       "\ninvert_y = " + std::to_string(cfg.invert_y) + "\n";
  s += "\n[padmap]\n";
  for (std::uint8_t b = 0; b < kPadmapCount; ++b) {
    PadOutput out;
    out.buttons = static_cast<std::uint64_t>(cfg.padmap[b]);
    s += std::string(pad_button_name(b)) + " = " + (cfg.padmap[b] < 0 ? std::string("default") : format_output(out)) +
         "\n";
  }
  s += "\n[display]\nvsync = " + std::to_string(cfg.vsync) + "\n";
  s += "\n[prompts]\nstyle = " + std::string(pad_style_name(cfg.prompt_style < 5 ? cfg.prompt_style : 4)) + "\n";
  s += "\n[fps]\nkey = " + cfg.fps_key + "\n";
  for (std::uint8_t c = 0; c < kContextCount; ++c) {
    s += std::string("\n[bindings.") + context_name(c) + "]\n";
    for (const Binding& b : cfg.bindings) {
      if (b.context != c) continue;
      s += input_name(b.input) + " = " + action_info(b.action < kActionCount ? b.action : 0).name;
      if (b.trigger != kPress || b.ms != 0) s += std::string(" ") + (b.trigger < 5 ? trigger_name(b.trigger) : "press");
      if (b.ms != 0) s += " " + std::to_string(b.ms);
      s += "\n";
    }
  }
  s += "\n[switch]\n";
  for (std::uint8_t a = 1; a < kActionCount; ++a)
    s += std::string(action_info(a).name) + " = " + format_output(cfg.action_outputs[a]) + "\n";
  return s;
}

void upgrade_defaults(const ValueChangeRow* rows, std::size_t count, PlayConfig& cfg, std::int32_t old_revision,
                      std::string& notes) {
  for (std::size_t i = 0; rows && i < count; ++i) {
    const ValueChangeRow& row = rows[i];
    if (!row.section || !row.key || !row.old_value || !row.new_value) continue;
    const std::int32_t kind = section_id(to_lower(row.section));
    if (kind == 1 || row.revision <= old_revision) continue;
    PlayConfig old_copy = cfg;
    bool known = false;
    std::string error;
    if (!play_config_validate(kind, to_lower(row.key), row.old_value, old_copy, &known, &error) || !known) continue;
    if (play_config_write(old_copy) != play_config_write(cfg)) continue;
    PlayConfig new_copy = cfg;
    if (!play_config_validate(kind, to_lower(row.key), row.new_value, new_copy, &known, &error) || !known) continue;
    cfg = std::move(new_copy);
    if (!notes.empty()) notes += ", ";
    notes += std::string(row.key) + " = " + row.new_value + " in [" + row.section + "]";
  }
}

bool overlay_wants_input() { return false; }

void set_pointer_captured(bool on) {
  const bool was = g_pointer_captured.exchange(on);
  if (was && !on && platform::relative_mouse()) platform::set_relative_mouse(false);
}

void publish_left_stick(float, float) {}
void publish_right_stick(float, float) {}

bool evaluate_bindings(std::uint64_t, std::uint64_t*, float*, float*, float*, float*) { return false; }

void tuning_snapshot(TuningSnapshot* out) {
  if (out) *out = TuningSnapshot{};
}

std::uint64_t publish_live_pad(std::uint64_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t) { return 0; }

}  // namespace play
}  // namespace vexa
