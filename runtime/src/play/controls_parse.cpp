// The controls text: lines, sections, binding lines, the factory bindings
// and the upgrade of a text written at an older defaults revision.
#include <algorithm>
#include <iterator>
#include <sstream>

#include "play/controls.h"
#include "play/play.h"
#include "title/controls_defaults.h"

namespace vexa::play {
namespace {

constexpr ValueChangeRow kBuiltinChanges[] = {
    {1, "display", "vsync", "0", "1"},
    {2, "pad", "label_abxy", "1", "0"},
    {3, "fps", "key", "F2", "F10"},
};

constexpr const char* kSectionLabels[] = {
    nullptr,     nullptr,     "[meta]",    "[mouse]",   "[pad]",     "[padmap]",  "[timing]",
    "[display]", "[audio]",   "[hdr]",     "[upscale]", "[latency]", "[picture]", "[prompts]",
    "[fps]",     "[switch]",  "[aim]",     "[camera]",  "[tweaks]"};

const char* section_label(std::int32_t kind) {
  if (kind < 2 || kind >= static_cast<std::int32_t>(std::size(kSectionLabels))) return "[?]";
  return kSectionLabels[kind];
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t lf = text.find('\n', start);
    if (lf == std::string::npos) {
      if (start < text.size()) lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  return lines;
}

// Cuts an inline comment: the first ';' or '#' after a blank.
std::string cut_comment(const std::string& line) {
  for (std::size_t i = 1; i < line.size(); ++i)
    if ((line[i] == ';' || line[i] == '#') && (line[i - 1] == ' ' || line[i - 1] == '\t'))
      return trim(line.substr(0, i));
  return line;
}

std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  while (i < text.size()) {
    while (i < text.size() && blank(text[i])) ++i;
    const std::size_t b = i;
    while (i < text.size() && !blank(text[i])) ++i;
    if (i > b) words.push_back(text.substr(b, i - b));
  }
  return words;
}

// Binding lines split at their last '=', so that the key "=" can be bound.
bool split_key_value(const std::string& line, bool at_last, std::string& key, std::string& value) {
  const std::size_t eq = at_last ? line.rfind('=') : line.find('=');
  if (eq == std::string::npos) return false;
  key = trim(line.substr(0, eq));
  value = trim(line.substr(eq + 1));
  return true;
}

bool has_binding(const PlayConfig& cfg, std::uint8_t context, const InputKey& input) {
  return std::any_of(cfg.bindings.begin(), cfg.bindings.end(),
                     [&](const Binding& b) { return b.context == context && b.input == input; });
}

void add_note(std::string& notes, const std::string& note) {
  if (!notes.empty()) notes += ", ";
  notes += note;
}

enum class State { none, skipped, settings, bindings };

}  // namespace

std::int32_t current_defaults_revision() {
  const ControlsDefaults* record = profile_input();
  return record ? std::max(3, record->revision) : 3;
}

void default_config(PlayConfig& cfg) {
  cfg = PlayConfig{};
  for (unsigned a = 0; a < kActionCount; ++a)
    parse_output(action_info(static_cast<std::uint8_t>(a)).default_output, &cfg.action_outputs[a], nullptr);
}

void factory_config(PlayConfig& cfg) {
  cfg = PlayConfig{};
  const ControlsDefaults* record = profile_input();
  std::string error;
  if (parse_controls(record && record->factory_text ? record->factory_text : "", &cfg, &error, nullptr)) return;
  default_config(cfg);
  cfg.defaults_revision = current_defaults_revision();
}

bool parse_controls(const std::string& text, PlayConfig* out, std::string* error, std::vector<std::string>* warnings) {
  PlayConfig cfg;
  default_config(cfg);
  std::string own_error;
  if (!bindings_parse(text, cfg, &own_error, warnings, true)) {
    if (error) *error = own_error;
    return false;
  }
  if (out) *out = std::move(cfg);
  return true;
}

bool bindings_parse(const std::string& text, PlayConfig& cfg, std::string* error, std::vector<std::string>* warnings,
                    bool with_factory) {
  const std::vector<std::string> lines = split_lines(text);
  const ControlsDefaults* record = profile_input();

  bool has_bindings_section = false;
  for (const std::string& line : lines)
    if (to_lower(trim(line)).rfind("[bindings.", 0) == 0) {
      has_bindings_section = true;
      break;
    }

  if (has_bindings_section) {
    cfg.bindings.clear();
  } else if (with_factory) {
    PlayConfig factory;
    default_config(factory);
    std::string inner;
    if (!bindings_parse(record && record->factory_text ? record->factory_text : "", factory, &inner, nullptr, false)) {
      if (error) *error = "internal: factory bindings do not parse: " + inner;
      return false;
    }
    cfg.bindings = factory.bindings;
  }

  State state = State::none;
  std::int32_t section = 0;
  std::uint8_t context = 0;
  bool set_deadzone = false, set_right_deadzone = false;

  for (std::size_t index = 0; index < lines.size(); ++index) {
    std::string line = trim(lines[index]);
    if (line.empty()) continue;

    bool comment_checked = false;
    if (line[0] == ';' || line[0] == '#') {
      const std::size_t eq = line.rfind('=');
      if (state == State::bindings && eq != std::string::npos && parse_input(trim(line.substr(0, eq)), nullptr)) {
        comment_checked = true;
      } else {
        continue;
      }
    }
    if (!comment_checked) {
      line = cut_comment(line);
      if (line.empty()) continue;
    }

    if (line[0] == '[') {
      if (line.back() != ']') {
        set_line_error(error, index, "section header without ']'");
        return false;
      }
      const std::string name = trim(line.substr(1, line.size() - 2));
      const std::string lower = to_lower(name);
      std::uint8_t c = 0;
      if (lower.size() >= 9 && lower.compare(0, 9, "bindings.") == 0 && parse_context(name.substr(9), &c)) {
        state = State::bindings;
        context = c;
        continue;
      }
      const std::int32_t kind = section_id(lower);
      if (kind == 1) {
        add_line_warning(warnings, index, "unknown section '[" + name + "]'");
        state = State::skipped;
      } else {
        state = State::settings;
        section = kind;
      }
      continue;
    }

    if (state == State::skipped) continue;

    if (state == State::bindings) {
      std::string key, value;
      if (!split_key_value(line, true, key, value)) {
        set_line_error(error, index, "expected 'key = value', got '" + line + "'");
        return false;
      }
      Binding b;
      b.context = context;
      if (!parse_input(key, &b.input)) {
        set_line_error(error, index, "unknown input '" + key + "'");
        return false;
      }
      const std::vector<std::string> words = words_of(value);
      if (words.empty() || words.size() > 3) {
        set_line_error(error, index, "expected '<action> [trigger [ms]]', got '" + value + "'");
        return false;
      }
      if (!parse_action(words[0], &b.action)) {
        set_line_error(error, index, "unknown action '" + words[0] + "'");
        return false;
      }
      if (words.size() > 1 && !parse_trigger(words[1], &b.trigger)) {
        set_line_error(error, index, "unknown trigger '" + words[1] + "'");
        return false;
      }
      if (words.size() > 2) {
        std::int64_t ms = 0;
        // Leading blanks cannot occur in a word, so this is a plain sign-and-digits check.
        if (!parse_decimal(words[2], &ms) || ms < 1 || ms > 5000) {
          set_line_error(error, index, "ms must be 1..5000, got '" + words[2] + "'");
          return false;
        }
        b.ms = static_cast<std::int32_t>(ms);
      }
      cfg.bindings.push_back(b);
      continue;
    }

    std::string key, value;
    if (!split_key_value(line, false, key, value)) {
      set_line_error(error, index, "expected 'key = value', got '" + line + "'");
      return false;
    }
    if (state == State::none) {
      add_line_warning(warnings, index, "'" + key + "' is outside any section");
      continue;
    }
    const std::string lower_key = to_lower(key);
    bool known = false;
    std::string message;
    if (!play_config_validate(section, lower_key, value, cfg, &known, &message)) {
      set_line_error(error, index, message);
      return false;
    }
    if (!known) add_line_warning(warnings, index, "unknown key '" + key + "' in " + section_label(section));
    if (section == 4 && lower_key == "deadzone") set_deadzone = true;
    if (section == 4 && lower_key == "right_deadzone") set_right_deadzone = true;
  }

  if (set_deadzone && !set_right_deadzone) cfg.right_deadzone = cfg.deadzone;

  const std::int32_t old = cfg.defaults_revision;
  const std::int32_t target = current_defaults_revision();
  if (old >= target) return true;
  if (has_bindings_section) {
    std::string notes;
    if (record && record->binding_history) {
      for (std::int32_t i = 0; i < record->binding_history_count; ++i) {
        const BindingHistoryRow& row = record->binding_history[i];
        if (row.revision <= old || !row.key || row.set >= kContextCount || row.action >= kActionCount) continue;
        InputKey input;
        if (!parse_input(row.key, &input) || has_binding(cfg, row.set, input)) continue;
        cfg.bindings.push_back(Binding{input, row.set, row.action, kPress, 0});
        add_note(notes, input_name(input) + " = " + action_info(row.action).name + " in [bindings." +
                            context_name(row.set) + "]");
      }
    }
    if (record && record->value_changes && record->value_change_count > 0)
      upgrade_defaults(record->value_changes, static_cast<std::size_t>(record->value_change_count), cfg, old, notes);
    upgrade_defaults(kBuiltinChanges, std::size(kBuiltinChanges), cfg, old, notes);
    cfg.defaults_revision = target;
    cfg.upgraded = 1;
    cfg.upgrade_notes = notes;
  } else if (with_factory) {
    std::string notes;
    upgrade_defaults(kBuiltinChanges, std::size(kBuiltinChanges), cfg, old, notes);
    cfg.defaults_revision = target;
    if (!notes.empty()) {
      cfg.upgraded = 1;
      cfg.upgrade_notes = notes;
    }
  }
  return true;
}

}  // namespace vexa::play
