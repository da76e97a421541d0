// Value kinds of controls.ini and the game option block of [tweaks].
#include "play/controls_values.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <locale.h>

namespace vexa::play {
namespace {

locale_t c_locale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return locale;
}

bool c_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string bound_text(double v) {
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%.9g", v);
  return buffer;
}

bool set_error(std::string* error, std::string message) {
  if (error) *error = std::move(message);
  return false;
}

std::string not_whole(const std::string& key, const std::string& value) {
  return key + " must be a whole number, got '" + value + "'";
}
std::string not_number(const std::string& key, const std::string& value) {
  return key + " must be a number, got '" + value + "'";
}

bool flag_word(const std::string& value, std::uint8_t* out) {
  const std::string v = to_lower(value);
  if (v == "1" || v == "true" || v == "yes" || v == "on") *out = 1;
  else if (v == "0" || v == "false" || v == "no" || v == "off") *out = 0;
  else return false;
  return true;
}

constexpr const char* kHdrModeNames[] = {"off", "auto", "on", "native"};
constexpr const char* kHdrFormatNames[] = {"auto", "hdr10", "scrgb"};
constexpr const char* kUpscalerNameList[] = {"off", "fsr1", "fsr3", "dlss", "xess", "nis", "dlaa"};
constexpr const char* kUpscalerInputList[] = {"off", "fsr1", "spatial", "fsr3", "dlss", "xess", "nis", "dlaa"};
constexpr std::uint8_t kUpscalerOfInput[] = {0, 1, 1, 2, 3, 4, 5, 6};
constexpr const char* kQualityNames[] = {"native", "quality", "balanced", "performance", "ultra_performance", "custom"};
constexpr const char* kLatencyNames[] = {"off", "auto", "on", "boost"};

constexpr const char* kColourKeys[kColourKeyCount] = {"glow_color", "suit_glow", "ball_glow",
                                                      "gun_glow",   "suit_color", "gun_color"};

// Up to three digits with blanks around them; advances past them.
bool rgb_component(const std::string& t, std::size_t& i, std::uint8_t* out) {
  while (i < t.size() && t[i] == ' ') ++i;
  std::size_t digits = 0;
  unsigned v = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
    if (++digits > 3) return false;
    v = v * 10 + static_cast<unsigned>(t[i] - '0');
    ++i;
  }
  if (digits == 0 || v > 255) return false;
  while (i < t.size() && t[i] == ' ') ++i;
  *out = static_cast<std::uint8_t>(v);
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

const ChoiceList kHdrModes{kHdrModeNames, std::size(kHdrModeNames)};
const ChoiceList kHdrFormats{kHdrFormatNames, std::size(kHdrFormatNames)};
const ChoiceList kUpscalerNames{kUpscalerNameList, std::size(kUpscalerNameList)};
const ChoiceList kUpscalerInputNames{kUpscalerInputList, std::size(kUpscalerInputList)};
const ChoiceList kQualityModes{kQualityNames, std::size(kQualityNames)};
const ChoiceList kLatencyModes{kLatencyNames, std::size(kLatencyNames)};

std::uint8_t upscaler_of_input(std::int32_t input_index) {
  if (input_index < 0 || input_index >= static_cast<std::int32_t>(std::size(kUpscalerOfInput))) return 0;
  return kUpscalerOfInput[input_index];
}

std::string trim_copy(const std::string& text) {
  std::size_t b = 0, e = text.size();
  while (b < e && c_space(text[b])) ++b;
  while (e > b && c_space(text[e - 1])) --e;
  return text.substr(b, e - b);
}

std::string trim_lower_copy(const std::string& text) { return to_lower(trim_copy(text)); }

bool read_whole_number(const std::string& text, std::int64_t* out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long long v = strtoll_l(text.c_str(), &end, 10, c_locale());
  if (errno == ERANGE || end != text.c_str() + text.size()) return false;
  if (out) *out = v;
  return true;
}

bool read_number(const std::string& text, double* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  const double v = strtod_l(text.c_str(), &end, c_locale());
  if (end != text.c_str() + text.size() || !std::isfinite(v)) return false;
  if (out) *out = v;
  return true;
}

bool check_whole_number(const std::string& key, const std::string& value, std::int64_t min, std::int64_t max,
                        std::int32_t* dst, std::string* error) {
  std::int64_t v = 0;
  if (!read_whole_number(value, &v)) return set_error(error, not_whole(key, value));
  if (v < min || v > max)
    return set_error(error, key + " must be " + std::to_string(min) + ".." + std::to_string(max) + ", got " + value);
  *dst = static_cast<std::int32_t>(v);
  return true;
}

bool check_number(const std::string& key, const std::string& value, double* dst, std::string* error) {
  double v = 0;
  if (!read_number(value, &v)) return set_error(error, not_number(key, value));
  *dst = v;
  return true;
}

bool check_number_range(const std::string& key, const std::string& value, double min, double max, double* dst,
                        std::string* error) {
  double v = 0;
  if (!read_number(value, &v)) return set_error(error, not_number(key, value));
  if (v < min || v > max)
    return set_error(error, key + " must be " + bound_text(min) + ".." + bound_text(max) + ", got " + value);
  *dst = v;
  return true;
}

bool check_number_or_auto(const std::string& key, const std::string& value, double min, double max, double* dst,
                          std::string* error) {
  double v = 0;
  if (!read_number(value, &v)) return set_error(error, not_number(key, value));
  if (v != 0 && (v < min || v > max))
    return set_error(error,
                     key + " must be 0 (auto) or " + bound_text(min) + ".." + bound_text(max) + ", got " + value);
  *dst = v == 0 ? 0.0 : v;
  return true;
}

bool check_flag(const std::string& key, const std::string& value, std::uint8_t* dst, std::string* error) {
  std::uint8_t v = 0;
  if (!flag_word(value, &v))
    return set_error(error, key + " must be 1/0 (or true/false, yes/no, on/off), got '" + value + "'");
  *dst = v;
  return true;
}

bool check_render_size(const std::string& key, const std::string& value, std::int32_t* dst, std::string* error) {
  std::int64_t v = 0;
  if (!read_whole_number(value, &v)) return set_error(error, not_whole(key, value));
  if (v != 0 && (v < 320 || v > 16384)) return set_error(error, key + " must be 0 or 320..16384, got " + value);
  *dst = static_cast<std::int32_t>(v);
  return true;
}

bool check_aspect(const std::string& key, const std::string& value, double* dst, std::string* error) {
  if (to_lower(value) == "auto") {
    *dst = 0;
    return true;
  }
  double candidate = 0;
  bool have = false;
  const std::size_t colon = value.find(':');
  if (colon != std::string::npos) {
    double w = 0, h = 0;
    if (read_number(value.substr(0, colon), &w) && read_number(value.substr(colon + 1), &h) && w > 0 && h > 0) {
      candidate = w / h;
      have = std::isfinite(candidate);
    }
  }
  if (!have && !read_number(value, &candidate))
    return set_error(error, key + " must be auto, W:H or a number, got '" + value + "'");
  if (candidate != 0 && (candidate < 1.0 || candidate > 5.0))
    return set_error(error, key + " must be 0 (auto) or 1.0..5.0, got " + value);
  *dst = candidate == 0 ? 0.0 : candidate;
  return true;
}

bool check_choice(const std::string& key, const std::string& value, const ChoiceList& list, std::int32_t* dst,
                  std::string* error) {
  const std::string lower = to_lower(value);
  for (std::size_t i = 0; i < list.count; ++i)
    if (lower == list.names[i]) {
      *dst = static_cast<std::int32_t>(i);
      return true;
    }
  std::string names;
  for (std::size_t i = 0; i < list.count; ++i) {
    if (i > 0) names += i + 1 == list.count ? " or " : ", ";
    names += list.names[i];
  }
  return set_error(error, key + " must be " + names + ", got '" + value + "'");
}

bool parse_rgb(const std::string& text, std::uint8_t* red, std::uint8_t* green, std::uint8_t* blue) {
  std::uint8_t c[3] = {};
  if (text.size() == 7 && text[0] == '#') {
    for (int k = 0; k < 3; ++k) {
      const int hi = hex_digit(text[1 + 2 * k]), lo = hex_digit(text[2 + 2 * k]);
      if (hi < 0 || lo < 0) return false;
      c[k] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
  } else {
    std::size_t i = 0;
    for (int k = 0; k < 3; ++k) {
      if (k > 0) {
        if (i >= text.size() || text[i] != ',') return false;
        ++i;
      }
      if (!rgb_component(text, i, &c[k])) return false;
    }
    if (i != text.size()) return false;
  }
  *red = c[0];
  *green = c[1];
  *blue = c[2];
  return true;
}

bool check_colour_key(const std::string& key, const std::string& value, ColourSetting* colours, bool* handled,
                      std::string* error) {
  bool own_handled = true;
  bool& known = handled ? *handled : own_handled;
  known = true;
  const auto* found = std::find(std::begin(kColourKeys), std::end(kColourKeys), key);
  if (found == std::end(kColourKeys)) {
    known = false;
    return true;
  }
  const unsigned slot = static_cast<unsigned>(found - std::begin(kColourKeys));
  ColourSetting& c = colours[slot];
  const std::string v = trim_lower_copy(value);
  const bool tri_state = slot == kSuitGlow || slot == kBallGlow || slot == kGunGlow;
  if (!tri_state) {
    if (v.empty() || v == "off" || v == "none") {
      c.state = 0;
      return true;
    }
    if (!parse_rgb(v, &c.red, &c.green, &c.blue))
      return set_error(error, key + " must be off or R,G,B (0..255 each), got '" + value + "'");
    c.state = 1;
    return true;
  }
  if (v.empty() || v == "auto") {
    c.state = 0;
    return true;
  }
  if (v == "off") {
    c.state = 1;
    return true;
  }
  if (!parse_rgb(v, &c.red, &c.green, &c.blue))
    return set_error(error, key + " must be auto, off or R,G,B (0..255 each), got '" + value + "'");
  c.state = 2;
  return true;
}

bool parse_game_options(const std::string& key, const std::string& value, GameOptions& options, bool* handled,
                        std::string* error) {
  bool own_handled = true;
  bool& known = handled ? *handled : own_handled;
  known = true;
  std::uint8_t* flag = key == "skip_intro"        ? &options.skip_intro
                       : key == "skip_boot_logos" ? &options.skip_boot_logos
                       : key == "fast_menus"      ? &options.fast_menus
                                                  : nullptr;
  if (flag) {
    if (!flag_word(value, flag)) return set_error(error, key + " must be 0 or 1, got '" + value + "'");
    return true;
  }
  if (key == "menu_speed") {
    std::int64_t v = 0;
    if (!read_whole_number(value, &v) || v < 1 || v > 4)
      return set_error(error, "menu_speed must be 1..4, got '" + value + "'");
    options.menu_speed = static_cast<std::int32_t>(v);
    return true;
  }
  if (key == "language") {
    options.language = to_lower(value) == "auto" ? std::string() : value;
    return true;
  }
  known = false;
  return true;
}

void append_key_line(std::string& text, const std::string& name, const std::string& value) {
  text += name;
  text += " = ";
  text += value;
  text += '\n';
}

void write_game_options(const GameOptions& options, std::string& text) {
  append_key_line(text, "skip_intro", options.skip_intro ? "1" : "0");
  append_key_line(text, "skip_boot_logos", options.skip_boot_logos ? "1" : "0");
  append_key_line(text, "fast_menus", options.fast_menus ? "1" : "0");
  append_key_line(text, "menu_speed", std::to_string(std::clamp(options.menu_speed, 1, 4)));
  append_key_line(text, "language", options.language.empty() ? "auto" : options.language);
}

}  // namespace vexa::play
