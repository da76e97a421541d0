#pragma once
// The factory controls of this build: the controls.ini text written when the
// file is missing, its defaults revision, the history that brings an older
// file up to that revision, and the action labels of the settings window.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace vexa {

// Play mode's table of action codes and names; opaque here.
struct ControlActionTable;

struct BindingHistoryRow {
  std::int32_t revision;  // the binding was introduced at this revision
  std::uint8_t set;       // index into play mode's binding-set names (0 = "all")
  const char* key;        // play mode's key-name syntax
  std::uint8_t action;    // action code
};

struct ValueChangeRow {
  std::int32_t revision;
  const char* section;
  const char* key;
  const char* old_value;
  const char* new_value;
};

struct ActionLabel {
  std::uint8_t action;
  const char* chinese_label;
  const char* chinese_group;
  const char* english_label;
};

// Null members mean play mode's built-in table or names.
struct ControlVocabulary {
  const ControlActionTable* action_table;
  const char* const* set_names;
  const ActionLabel* labels;
  std::int32_t label_count;
  const char* alt_yaw;
  const char* alt_pitch;
  const char* wheel_cycles;
  const char* alt_orbit;
  const char* alt_camera;
  const char* alt_sensitivity;
};

struct ControlsDefaults {
  const char* factory_text;
  std::int32_t revision;
  const BindingHistoryRow* binding_history;
  std::int32_t binding_history_count;
  const ControlVocabulary* vocabulary;
  const ValueChangeRow* value_changes;
  std::int32_t value_change_count;
};

// The record of this build.
const ControlsDefaults& controls_defaults();
// Sets the profile copy's input record to this build's record; the caller
// makes the copy active.
void install_controls_defaults();

// The English (language "en") or Chinese label of an action; null when the
// record has no row for it.
const char* action_label(const ControlsDefaults& record, std::uint8_t action, bool english);

}  // namespace vexa
