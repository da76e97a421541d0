// The words of controls.ini: tables, names and their parsers.
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "play/controls.h"
#include "title/controls_defaults.h"
#include "title/game_profile.h"
#include "window/platform.h"

namespace vexa::play {
namespace {

constexpr ActionInfo kActions[kActionCount] = {
    {0, "none", ""},           {1, "move_forward", "LS_UP"}, {2, "move_back", "LS_DOWN"},
    {3, "move_left", "LS_LEFT"}, {4, "move_right", "LS_RIGHT"}, {5, "look_up", "RS_UP"},
    {6, "look_down", "RS_DOWN"}, {7, "look_left", "RS_LEFT"}, {8, "look_right", "RS_RIGHT"},
    {9, "primary", ""},        {10, "target", ""},           {11, "secondary", ""},
    {12, "jump", ""},          {13, "alt_form", ""},         {14, "look_hold", ""},
    {15, "map", ""},           {16, "pause", ""},            {17, "confirm", "A"},
    {18, "back", "B"},         {19, "dpad_up", "UP"},        {20, "dpad_down", "DOWN"},
    {21, "dpad_left", "LEFT"}, {22, "dpad_right", "RIGHT"},  {23, "set_a_1", ""},
    {24, "set_a_2", ""},       {25, "set_a_3", ""},          {26, "set_a_4", ""},
    {27, "set_b_1", ""},       {28, "set_b_2", ""},          {29, "set_b_3", ""},
    {30, "set_b_4", ""},       {31, "set_a_next", ""},       {32, "set_a_prev", ""},
    {33, "btn_a", "A"},        {34, "btn_b", "B"},           {35, "btn_x", "X"},
    {36, "btn_y", "Y"},        {37, "btn_l", "L"},           {38, "btn_r", "R"},
    {39, "btn_zl", "ZL"},      {40, "btn_zr", "ZR"},         {41, "btn_plus", "PLUS"},
    {42, "btn_minus", "MINUS"}, {43, "btn_lstick", "LSTICK"}, {44, "btn_rstick", "RSTICK"},
    {45, "mouse_mode", ""},
};

constexpr const char* kContexts[kContextCount] = {"all", "play", "alt", "map", "menu", "inspect"};
constexpr const char* kTriggers[] = {"press", "tap", "hold", "toggle", "doubletap"};
constexpr const char* kStyles[] = {"switch", "xbox", "playstation", "keyboard", "auto"};
constexpr const char* kPadButtons[kPadmapCount] = {
    "south", "east", "west", "north", "left_shoulder", "right_shoulder", "left_trigger", "right_trigger",
    "start", "back", "left_stick", "right_stick", "dpad_up", "dpad_down", "dpad_left", "dpad_right"};
constexpr const char* kCorners[] = {"top_left", "top_right", "bottom_left", "bottom_right"};

struct Term {
  const char* name;
  std::uint8_t bit;
};
// In printing order.
constexpr Term kButtonTerms[] = {{"A", 0},     {"B", 1},      {"X", 2},      {"Y", 3},    {"L", 6},
                                 {"R", 7},     {"ZL", 8},     {"ZR", 9},     {"PLUS", 10}, {"MINUS", 11},
                                 {"UP", 13},   {"DOWN", 15},  {"LEFT", 12},  {"RIGHT", 14}, {"LSTICK", 4},
                                 {"RSTICK", 5}};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Trimmed, lower-cased, "-" as "_".
std::string normal_word(const std::string& text) {
  std::string s = to_lower(trim(text));
  for (char& c : s)
    if (c == '-') c = '_';
  return s;
}

template <std::size_t N>
bool find_word(const char* const (&table)[N], const std::string& word, std::uint8_t* out) {
  for (std::size_t i = 0; i < N; ++i)
    if (word == table[i]) {
      if (out) *out = static_cast<std::uint8_t>(i);
      return true;
    }
  return false;
}

std::string with_case(const std::string& text, bool upper) {
  const char from = upper ? 'a' : 'A', to = upper ? 'A' : 'a';
  std::string s = text;
  for (char& c : s)
    if (c >= from && c <= from + 25) c = static_cast<char>(c - from + to);
  return s;
}

const char* key_override(const char* ControlVocabulary::*member, const char* fallback) {
  const ControlVocabulary* v = profile_vocabulary();
  return v && v->*member ? v->*member : fallback;
}

}  // namespace

std::string trim(const std::string& text) {
  std::size_t b = 0, e = text.size();
  while (b < e && is_blank(text[b])) ++b;
  while (e > b && is_blank(text[e - 1])) --e;
  return text.substr(b, e - b);
}

std::string squash_name(const std::string& text) {
  std::string out;
  for (char c : to_lower(text))
    if (c != ' ' && c != '\t') out.push_back(c);
  return out;
}

std::string to_lower(const std::string& text) { return with_case(text, false); }

std::string default_menu_language() {
  // The host's message language: the first of these that is set decides.
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (!value || !*value) continue;
    return to_lower(value).rfind("zh", 0) == 0 ? "zh" : "en";
  }
  return "en";
}

const ControlsDefaults* profile_input() { return profile_or_fallback().input_record; }

const ControlVocabulary* profile_vocabulary() {
  const ControlsDefaults* record = profile_input();
  return record ? record->vocabulary : nullptr;
}

const char* context_name(std::uint8_t context) {
  const ControlVocabulary* v = profile_vocabulary();
  if (v && v->set_names) return v->set_names[context];
  return kContexts[context];
}
const char* trigger_name(std::uint8_t trigger) { return kTriggers[trigger]; }
const char* pad_style_name(std::uint8_t style) { return kStyles[style]; }
const char* pad_button_name(std::uint8_t button) { return kPadButtons[button]; }
const char* corner_name(std::uint8_t corner) { return kCorners[corner]; }
const char* lock_mode_name(std::uint8_t mode) { return mode == 1 ? "free" : "classic"; }

const ActionInfo& action_info(std::uint8_t action) {
  const ControlVocabulary* v = profile_vocabulary();
  if (v && v->action_table) return v->action_table->rows[action];
  return kActions[action];
}

const char* alt_yaw_key() { return key_override(&ControlVocabulary::alt_yaw, "alt_yaw"); }
const char* alt_pitch_key() { return key_override(&ControlVocabulary::alt_pitch, "alt_pitch"); }
const char* wheel_cycles_key() { return key_override(&ControlVocabulary::wheel_cycles, "wheel_cycles"); }
const char* alt_camera_key() { return key_override(&ControlVocabulary::alt_camera, "alt_camera"); }
const char* alt_sensitivity_key() { return key_override(&ControlVocabulary::alt_sensitivity, "alt_sensitivity"); }
const char* alt_orbit_key() { return key_override(&ControlVocabulary::alt_orbit, "alt_orbit"); }

bool parse_context(const std::string& text, std::uint8_t* out) {
  const std::string word = normal_word(text);
  for (std::uint8_t i = 0; i < kContextCount; ++i) {
    const char* name = context_name(i);
    if (name && word == name) {
      if (out) *out = i;
      return true;
    }
  }
  return false;
}

bool parse_trigger(const std::string& text, std::uint8_t* out) {
  const std::string word = normal_word(text);
  if (word == "double_tap") {
    if (out) *out = kDoubleTap;
    return true;
  }
  return find_word(kTriggers, word, out);
}

bool parse_action(const std::string& text, std::uint8_t* out) {
  const std::string word = normal_word(text);
  for (unsigned i = 0; i < kActionCount; ++i) {
    const char* name = action_info(static_cast<std::uint8_t>(i)).name;
    if (name && word == name) {
      if (out) *out = static_cast<std::uint8_t>(i);
      return true;
    }
  }
  return false;
}

bool parse_pad_style(const std::string& text, std::uint8_t* out) {
  static constexpr struct {
    const char* name;
    std::uint8_t style;
  } kNames[] = {{"switch", 0},   {"xbox", 1},     {"playstation", 2}, {"ps", 2},
                {"ps4", 2},      {"ps5", 2},      {"dualsense", 2},   {"keyboard", 3},
                {"kbm", 3},      {"keyboard_mouse", 3}, {"mouse", 3}, {"auto", 4}};
  const std::string word = normal_word(text);
  for (const auto& n : kNames)
    if (word == n.name) {
      if (out) *out = n.style;
      return true;
    }
  return false;
}

bool parse_pad_button(const std::string& text, std::uint8_t* out) { return find_word(kPadButtons, normal_word(text), out); }
bool parse_corner(const std::string& text, std::uint8_t* out) { return find_word(kCorners, normal_word(text), out); }

bool parse_lock_mode(const std::string& text, std::uint8_t* out) {
  const std::string word = to_lower(text);
  if (word != "free" && word != "classic") return false;
  if (out) *out = word == "free" ? 1 : 0;
  return true;
}

bool parse_input(const std::string& text, InputKey* out) {
  const std::string t = trim(text);
  if (t.empty()) return false;
  const std::string lower = to_lower(t);
  InputKey key;
  if (lower.size() == 6 && lower.compare(0, 5, "mouse") == 0 && lower[5] >= '1' && lower[5] <= '5') {
    key = {static_cast<std::uint8_t>(InputKind::mouse_button), lower[5] - '0'};
  } else if (lower == "wheelup") {
    key = {static_cast<std::uint8_t>(InputKind::wheel), 1};
  } else if (lower == "wheeldown") {
    key = {static_cast<std::uint8_t>(InputKind::wheel), -1};
  } else if (t.find('\0') == std::string::npos && platform::scancode_from_name(t.c_str()) != 0) {
    key = {static_cast<std::uint8_t>(InputKind::key), platform::scancode_from_name(t.c_str())};
  } else {
    const std::string want = squash_name(t);
    bool found = false;
    for (std::int32_t code = 1; code <= 511 && !found; ++code) {
      const char* name = platform::scancode_name(code);
      if (name && *name && squash_name(name) == want) {
        key = {static_cast<std::uint8_t>(InputKind::key), code};
        found = true;
      }
    }
    if (!found) return false;
  }
  if (out) *out = key;
  return true;
}

std::string input_name(const InputKey& input) {
  switch (static_cast<InputKind>(input.kind)) {
    case InputKind::wheel:
      return input.code > 0 ? "WheelUp" : "WheelDown";
    case InputKind::mouse_button:
      return "Mouse" + std::to_string(input.code);
    case InputKind::key: {
      const char* name = platform::scancode_name(input.code);
      return name ? name : "";
    }
    default:
      return "";
  }
}

bool parse_output(const std::string& text, PadOutput* out, std::string* error) {
  const std::string whole = trim(text);
  PadOutput result;
  if (whole.empty() || to_lower(whole) == "none") {
    if (out) *out = result;
    return true;
  }
  bool ls_up = false, ls_down = false, ls_left = false, ls_right = false;
  bool rs_up = false, rs_down = false, rs_left = false, rs_right = false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t plus = whole.find('+', start);
    const std::string raw = trim(whole.substr(start, plus == std::string::npos ? std::string::npos : plus - start));
    if (raw.empty()) {
      if (error) *error = "empty term in output '" + whole + "'";
      return false;
    }
    const std::string piece = with_case(raw, true);
    bool known = false;
    for (const Term& t : kButtonTerms)
      if (piece == t.name) {
        result.buttons |= 1ull << t.bit;
        known = true;
      }
    if (!known) {
      struct Stick {
        const char* name;
        bool* flag;
      } sticks[] = {{"LS_UP", &ls_up},     {"LS_DOWN", &ls_down}, {"LS_LEFT", &ls_left}, {"LS_RIGHT", &ls_right},
                    {"RS_UP", &rs_up},     {"RS_DOWN", &rs_down}, {"RS_LEFT", &rs_left}, {"RS_RIGHT", &rs_right}};
      for (const Stick& s : sticks)
        if (piece == s.name) {
          *s.flag = true;
          known = true;
        }
    }
    if (!known) {
      if (error) *error = "unknown output term '" + raw + "'";
      return false;
    }
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  result.ly = static_cast<float>(int(ls_up) - int(ls_down));
  result.lx = static_cast<float>(int(ls_right) - int(ls_left));
  result.ry = static_cast<float>(int(rs_up) - int(rs_down));
  result.rx = static_cast<float>(int(rs_right) - int(rs_left));
  if (out) *out = result;
  return true;
}

std::string format_output(const PadOutput& output) {
  std::string s;
  const auto add = [&](const char* term) {
    if (!s.empty()) s += '+';
    s += term;
  };
  for (const Term& t : kButtonTerms)
    if (output.buttons & (1ull << t.bit)) add(t.name);
  if (output.ly > 0) add("LS_UP");
  if (output.ly < 0) add("LS_DOWN");
  if (output.lx < 0) add("LS_LEFT");
  if (output.lx > 0) add("LS_RIGHT");
  if (output.ry > 0) add("RS_UP");
  if (output.ry < 0) add("RS_DOWN");
  if (output.rx < 0) add("RS_LEFT");
  if (output.rx > 0) add("RS_RIGHT");
  return s.empty() ? "none" : s;
}

}  // namespace vexa::play
