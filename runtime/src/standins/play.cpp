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
std::string number_text(double v) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%g", v);
  return buffer;
}

std::atomic<bool> g_pointer_captured{false};
}  // namespace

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
  s += "\n[display]\nvsync = " + std::to_string(cfg.display.vsync) + "\n";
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
