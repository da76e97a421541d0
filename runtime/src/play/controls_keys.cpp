// The key table of controls.ini: one key = value line checked and stored,
// and the helpers the line reader shares with it.
#include <algorithm>
#include <iterator>

#include "play/controls_values.h"
#include "play/play.h"

namespace vexa::play {
namespace {

constexpr const char* kSectionNames[] = {"meta",    "mouse",   "pad",     "padmap", "timing", "display",
                                         "audio",   "hdr",     "upscale", "latency", "picture", "prompts",
                                         "fps",     "switch",  "aim",     "camera",  "tweaks"};

// 0.022 degrees in radians: one unit of the game's own mouse scale.
constexpr double kDegreeUnit = 0.00038397243543875244;
constexpr double kAltTurnMin = 0.000038397243543875244;
constexpr double kAltTurnMax = 0.007679448708775049;

struct Apply {
  const std::string& key;
  const std::string& value;
  std::string* error;

  bool fail(std::string message) const {
    if (error) *error = std::move(message);
    return false;
  }
  bool whole(std::int64_t lo, std::int64_t hi, std::int32_t* dst) const {
    return check_whole_number(key, value, lo, hi, dst, error);
  }
  bool number(double* dst) const { return check_number(key, value, dst, error); }
  bool range(double lo, double hi, double* dst) const { return check_number_range(key, value, lo, hi, dst, error); }
  bool or_auto(double lo, double hi, double* dst) const {
    return check_number_or_auto(key, value, lo, hi, dst, error);
  }
  bool flag(std::uint8_t* dst) const { return check_flag(key, value, dst, error); }
  bool flag(bool* dst) const {
    std::uint8_t v = 0;
    if (!check_flag(key, value, &v, error)) return false;
    *dst = v != 0;
    return true;
  }
  bool choice(const ChoiceList& list, std::uint8_t* dst) const {
    std::int32_t index = 0;
    if (!check_choice(key, value, list, &index, error)) return false;
    *dst = static_cast<std::uint8_t>(index);
    return true;
  }
  // "auto" in any case stores auto_value, else a whole number in range.
  bool whole_or_auto_word(std::int32_t auto_value, std::int64_t lo, std::int64_t hi, std::int32_t* dst) const {
    if (to_lower(value) == "auto") {
      *dst = auto_value;
      return true;
    }
    return whole(lo, hi, dst);
  }
  // One of a few words in any case, stored lower-cased.
  bool word(std::initializer_list<const char*> words, const std::string& message, std::string* dst) const {
    const std::string lower = to_lower(value);
    for (const char* w : words)
      if (lower == w) {
        *dst = lower;
        return true;
      }
    return fail(message);
  }
};

bool apply_mouse(const Apply& a, const std::string& key, PlayConfig& cfg, bool* handled) {
  if (key == "yaw") return a.number(&cfg.yaw);
  if (key == "pitch") return a.number(&cfg.pitch);
  if (key == alt_camera_key()) return a.flag(&cfg.alt_camera);
  if (key == alt_sensitivity_key()) {
    double v = 0;
    if (!a.range(0.1, 20, &v)) return false;
    cfg.alt_yaw = cfg.alt_pitch = v * kDegreeUnit;
    return true;
  }
  if (key == alt_pitch_key()) return a.range(kAltTurnMin, kAltTurnMax, &cfg.alt_pitch);
  if (key == alt_yaw_key()) return a.range(kAltTurnMin, kAltTurnMax, &cfg.alt_yaw);
  if (key == "invert_y") return a.flag(&cfg.mouse_invert_y);
  if (key == "invert_x") return a.flag(&cfg.mouse_invert_x);
  if (key == "menu_cursor") return a.flag(&cfg.menu_cursor);
  if (key == "stick_scale") {
    double v = 0;
    if (!read_number(a.value, &v) || v < 1 || v > 200)
      return a.fail("stick_scale must be 1..200 (mouse counts for a full stick)");
    cfg.stick_scale = v;
    return true;
  }
  if (key == wheel_cycles_key()) return a.flag(&cfg.wheel_cycles);
  if (key == "yaw_source" || key == "pitch_source") {
    double v = 0;
    if (!a.number(&v)) return false;
    (key == "yaw_source" ? cfg.yaw : cfg.pitch) = v * kDegreeUnit;
    return true;
  }
  if (key == "menu_touch") return true;
  *handled = false;
  return true;
}

bool apply_pad(const Apply& a, const std::string& key, PlayConfig& cfg, bool* handled) {
  if (key == "label_abxy") return a.flag(&cfg.label_abxy);
  if (key == "deadzone") return a.range(0, 0.5, &cfg.deadzone);
  if (key == "ls_center_x") return a.whole(-32767, 32767, &cfg.ls_center_x);
  if (key == "ls_center_y") return a.whole(-32767, 32767, &cfg.ls_center_y);
  if (key == "rs_center_x") return a.whole(-32767, 32767, &cfg.rs_center_x);
  if (key == "rs_center_y") return a.whole(-32767, 32767, &cfg.rs_center_y);
  if (key == "right_deadzone") return a.range(0, 0.5, &cfg.right_deadzone);
  if (key == "invert_y") return a.flag(&cfg.invert_y);
  if (key == "look_sens") return a.range(0.25, 3, &cfg.look_sens);
  if (key == "trigger_threshold") return a.range(0.05, 1, &cfg.trigger_threshold);
  if (key == "stick_max") return a.range(0.5, 1, &cfg.stick_max);
  if (key == "gyro") return a.flag(&cfg.gyro);
  if (key == "gyro_scale") return a.number(&cfg.gyro_scale);
  if (key == "rumble") return a.flag(&cfg.rumble);
  if (key == "rumble_scale") return a.number(&cfg.rumble_scale);
  if (key == alt_orbit_key()) return a.range(0, 6, &cfg.alt_orbit);
  *handled = false;
  return true;
}

bool apply_padmap(const Apply& a, const std::string& key, PlayConfig& cfg, bool* handled) {
  std::uint8_t slot = 0;
  if (!parse_pad_button(key, &slot)) {
    *handled = false;
    return true;
  }
  if (to_lower(a.value) == "default") {
    cfg.padmap[slot] = -1;
    return true;
  }
  PadOutput out;
  std::string message;
  if (!parse_output(a.value, &out, &message)) return a.fail(message);
  if (out.lx != 0 || out.ly != 0 || out.rx != 0 || out.ry != 0)
    return a.fail(key + " can press Switch buttons only (no stick directions), got '" + a.value + "'");
  cfg.padmap[slot] = static_cast<std::int64_t>(out.buttons);
  return true;
}

bool apply_display(const Apply& a, const std::string& key, PlayConfig::Display& d, bool* handled) {
  if (key == "window_mode")
    return a.word({"windowed", "borderless", "exclusive"},
                  "window_mode must be windowed, borderless or exclusive, got '" + a.value + "'", &d.window_mode);
  if (key == "vsync") return a.flag(&d.vsync);
  if (key == "fps_limit" || key == "fps_cap") return a.whole_or_auto_word(-1, 0, 1000, &d.fps_limit);
  if (key == "width") return check_render_size(key, a.value, &d.width, a.error);
  if (key == "height") return check_render_size(key, a.value, &d.height, a.error);
  if (key == "keep_aspect") return a.flag(&d.keep_aspect);
  if (key == "render_scale") return a.whole_or_auto_word(0, 25, 400, &d.render_scale);
  if (key == "render_width") return check_render_size(key, a.value, &d.render_width, a.error);
  if (key == "render_height") return check_render_size(key, a.value, &d.render_height, a.error);
  if (key == "aspect") return check_aspect(key, a.value, &d.aspect, a.error);
  if (key == "fov_offset") return a.range(-30, 40, &d.fov_offset);
  if (key == "dynamic_resolution") return a.flag(&d.dynamic_resolution);
  if (key == "anisotropy") {
    std::int64_t v = 0;
    if (!parse_decimal(a.value, &v)) return a.fail(key + " must be a whole number, got '" + a.value + "'");
    if (v != 0 && v != 2 && v != 4 && v != 8 && v != 16)
      return a.fail("anisotropy must be 0, 2, 4, 8 or 16, got " + a.value);
    d.anisotropy = static_cast<std::int32_t>(v);
    return true;
  }
  if (key == "lod_bias") return a.range(-2, 2, &d.lod_bias);
  if (key == "bloom") return a.flag(&d.bloom);
  if (key == "chromatic_aberration") return a.flag(&d.chromatic_aberration);
  if (key == "quality_preset")
    return a.word({"console", "high", "ultra", "custom"},
                  "quality_preset must be console, high, ultra or custom, got '" + a.value + "'", &d.quality_preset);
  if (key == "view_distance") return a.range(1, 4, &d.view_distance);
  if (key == "fast_gpu_memory") return a.flag(&d.fast_gpu_memory);
  if (key == "fewer_gpu_waits") return a.flag(&d.fewer_gpu_waits);
  if (key == "shader_prewarm") return a.flag(&d.shader_prewarm);
  if (key == "astc_quality")
    return a.word({"fast", "high", "uncompressed"}, "astc_quality must be fast, high or uncompressed, got " + a.value,
                  &d.astc_quality);
  if (key == "monitor") return a.whole_or_auto_word(0, 0, 32, &d.monitor);
  *handled = false;
  return true;
}

bool apply_hdr(const Apply& a, const std::string& key, PlayConfig::Hdr& h, bool* handled) {
  if (key == "mode") return a.choice(kHdrModes, &h.mode);
  if (key == "format") return a.choice(kHdrFormats, &h.format);
  if (key == "peak_nits") return a.or_auto(200, 10000, &h.peak_nits);
  if (key == "paper_white_nits") return a.or_auto(80, 500, &h.paper_white_nits);
  if (key == "highlight_boost") return a.range(0, 2, &h.highlight_boost);
  if (key == "ui_white_nits") return a.or_auto(80, 500, &h.ui_white_nits);
  if (key == "deband") return a.flag(&h.deband);
  *handled = false;
  return true;
}

bool apply_upscale(const Apply& a, const std::string& key, PlayConfig::Upscale& u, bool* handled) {
  if (key == "mode") {
    std::uint8_t input = 0;
    if (!a.choice(kUpscalerInputNames, &input)) return false;
    u.mode = upscaler_of_input(input);
    return true;
  }
  if (key == "quality") return a.choice(kQualityModes, &u.quality);
  if (key == "sharpness") return a.range(0, 1, &u.sharpness);
  if (key == "scene_scale") return a.whole(25, 100, &u.scene_scale);
  if (key == "fsr_dll") return u.fsr_dll = a.value, true;
  if (key == "dlss_dll") return u.dlss_dll = a.value, true;
  if (key == "xess_dll") return u.xess_dll = a.value, true;
  if (key == "frame_generation") return a.flag(&u.frame_generation);
  *handled = false;
  return true;
}

bool apply_picture(const Apply& a, const std::string& key, PlayConfig::Picture& p, bool* handled) {
  if (key == "contrast") return a.range(0.5, 1.5, &p.contrast);
  if (key == "saturation") return a.range(0, 2, &p.saturation);
  if (key == "black") return a.range(-0.5, 0.25, &p.black);
  if (key == "gamma") return a.range(0.5, 2, &p.gamma);
  if (key == "preset") {
    const std::string v = to_lower(a.value);
    if (v.empty() || v == "off" || v == "neutral") p = PlayConfig::Picture{};
    else if (v == "vivid") p = PlayConfig::Picture{1.1, 1.15, -0.03, 1.0};
    else return a.fail("preset must be neutral or vivid");
    return true;
  }
  *handled = false;
  return true;
}

bool apply_fps(const Apply& a, const std::string& key, PlayConfig& cfg, bool* handled) {
  if (key == "show") return a.flag(&cfg.fps_show);
  if (key == "key") {
    InputKey input;
    if (!parse_input(a.value, &input) || input.kind != static_cast<std::uint8_t>(InputKind::key))
      return a.fail("key must be a keyboard key name (F2, Tab, Left Ctrl ...), got '" + a.value + "'");
    cfg.fps_key = input_name(input);
    return true;
  }
  if (key == "corner") {
    if (!parse_corner(a.value, &cfg.fps_corner))
      return a.fail("corner must be top_left, top_right, bottom_left or bottom_right, got '" + a.value + "'");
    return true;
  }
  if (key == "detail") return a.whole(0, 3, &cfg.fps_detail);
  if (key == "in_screenshots") return a.flag(&cfg.fps_in_screenshots);
  if (key == "menu_lang") {
    const std::string v = to_lower(a.value);
    cfg.menu_language = v == "en" || v == "english" ? "en" : "zh";
    return true;
  }
  *handled = false;
  return true;
}

}  // namespace

std::int32_t section_id(const std::string& lower_name) {
  for (std::size_t i = 0; i < std::size(kSectionNames); ++i)
    if (lower_name == kSectionNames[i]) return static_cast<std::int32_t>(i) + 2;
  return 1;
}

void set_line_error(std::string* error, std::size_t line_index, const std::string& message) {
  if (error) *error = "line " + std::to_string(line_index + 1) + ": " + message;
}

void add_line_warning(std::vector<std::string>* warnings, std::size_t line_index, const std::string& message) {
  if (warnings) warnings->push_back("line " + std::to_string(line_index + 1) + ": " + message);
}

bool parse_decimal(const std::string& text, std::int64_t* out) { return read_whole_number(text, out); }

bool play_config_validate(std::int32_t section, const std::string& key, const std::string& value, PlayConfig& cfg,
                          bool* key_known, std::string* error) {
  bool own_known = true;
  bool* handled = key_known ? key_known : &own_known;
  *handled = true;
  const Apply a{key, value, error};
  switch (section) {
    case 2:
      if (key == "defaults_rev") return a.whole(0, 1000, &cfg.defaults_revision);
      break;
    case 3:
      return apply_mouse(a, key, cfg, handled);
    case 4:
      return apply_pad(a, key, cfg, handled);
    case 5:
      return apply_padmap(a, key, cfg, handled);
    case 6:
      if (key == "tap_ms") return a.whole(1, 5000, &cfg.tap_ms);
      if (key == "hold_ms") return a.whole(1, 5000, &cfg.hold_ms);
      if (key == "double_ms") return a.whole(1, 5000, &cfg.double_ms);
      if (key == "pulse_ms") return a.whole(1, 5000, &cfg.pulse_ms);
      break;
    case 7:
      return apply_display(a, key, cfg.display, handled);
    case 8:
      if (key == "volume") return a.range(0, 1, &cfg.audio.volume);
      if (key == "mute_unfocused") return a.flag(&cfg.audio.mute_unfocused);
      if (key == "device") return cfg.audio.device = value.empty() ? "default" : value, true;
      break;
    case 9:
      return apply_hdr(a, key, cfg.hdr, handled);
    case 10:
      return apply_upscale(a, key, cfg.upscale, handled);
    case 11:
      if (key == "mode") return a.choice(kLatencyModes, &cfg.latency.mode);
      if (key == "frames_ahead") return a.whole(-1, 3, &cfg.latency.frames_ahead);
      if (key == "log_timings") return a.flag(&cfg.latency.log_timings);
      break;
    case 12:
      return apply_picture(a, key, cfg.picture, handled);
    case 13:
      if (key == "style") {
        if (!parse_pad_style(value, &cfg.prompt_style))
          return a.fail("style must be switch, xbox, playstation, keyboard or auto, got '" + value + "'");
        return true;
      }
      break;
    case 14:
      return apply_fps(a, key, cfg, handled);
    case 15: {
      std::uint8_t action = 0;
      if (!parse_action(key, &action) || action == 0) break;
      PadOutput out;
      std::string message;
      if (!parse_output(value, &out, &message)) return a.fail(message);
      cfg.action_outputs[action] = out;
      return true;
    }
    case 16:
      if (key == "lock_mode") {
        if (!parse_lock_mode(value, &cfg.lock_mode)) return a.fail("lock_mode must be classic or free, got '" + value + "'");
        return true;
      }
      if (key == "free_lock_margin") return a.range(0, 0.4, &cfg.free_lock_margin);
      break;
    case 17:
      if (key == "gun_drives_view") return a.flag(&cfg.gun_drives_view);
      break;
    case 18: {
      if (!parse_game_options(key, value, cfg.game_options, handled, error)) return false;
      if (*handled) return true;
      return check_colour_key(key, value, cfg.colours, handled, error);
    }
    default:
      break;
  }
  *handled = false;
  return true;
}

}  // namespace vexa::play
