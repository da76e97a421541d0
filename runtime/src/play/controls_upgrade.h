#pragma once
// Brings an older controls.ini up to the defaults revision of this build.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "title/controls_defaults.h"

namespace vexa {

struct ControlsUpgrade {
  std::int32_t revision = 0;          // the file's defaults revision afterwards
  std::vector<std::string> changes;  // one entry per added binding or changed value
  std::string change_list() const;   // the entries joined with ", "
};

// Brings the values of an older controls.ini (as config::parse_settings_text
// gives them) up to the record's revision: missing bindings of newer
// revisions are added, values still at a changed default take the new one.
// A file at the record's revision or newer is left alone.
ControlsUpgrade upgrade_controls(std::unordered_map<std::string, std::string>& values, std::int32_t file_revision,
                                 const ControlsDefaults& record);

}  // namespace vexa
