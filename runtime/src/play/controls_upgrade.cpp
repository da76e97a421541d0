#include "play/controls_upgrade.h"

#include <algorithm>

#include "config/settings.h"
#include "play/play.h"

namespace vexa {
namespace {
// Play mode never works with a defaults revision below this.
constexpr std::int32_t kMinimumRevision = 3;
}  // namespace

std::string ControlsUpgrade::change_list() const {
  std::string out;
  for (const std::string& c : changes) {
    if (!out.empty()) out += ", ";
    out += c;
  }
  return out;
}

ControlsUpgrade upgrade_controls(std::unordered_map<std::string, std::string>& values, std::int32_t file_revision,
                                 const ControlsDefaults& record) {
  ControlsUpgrade result;
  const std::int32_t target = std::max(record.revision, kMinimumRevision);
  result.revision = file_revision;
  if (file_revision >= target) return result;

  for (std::int32_t i = 0; i < record.binding_history_count; ++i) {
    const BindingHistoryRow& row = record.binding_history[i];
    if (row.revision <= file_revision) continue;
    if (row.set >= play::kContextCount || row.action >= play::kActionCount) continue;
    const std::string set = play::context_name(row.set);
    const std::string section = "bindings." + set;
    const std::string k = config::make_key(section.c_str(), row.key);
    if (values.count(k)) continue;  // the player's binding of that key wins, whatever its action
    const char* action = play::action_info(row.action).name;
    values[k] = action;
    result.changes.push_back(std::string(row.key) + " = " + action + " in [" + section + "]");
  }
  for (std::int32_t i = 0; i < record.value_change_count; ++i) {
    const ValueChangeRow& row = record.value_changes[i];
    if (row.revision <= file_revision) continue;
    auto it = values.find(config::make_key(row.section, row.key));
    if (it == values.end() || it->second != row.old_value) continue;
    it->second = row.new_value;
    result.changes.push_back(std::string(row.key) + " = " + row.new_value + " in [" + row.section + "]");
  }
  result.revision = target;
  return result;
}

}  // namespace vexa
