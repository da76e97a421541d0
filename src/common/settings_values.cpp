#include "common/settings_values.h"

namespace Settings {

SettingValues::SettingValues() = default;
SettingValues::~SettingValues() = default;

SettingValues holder{};

} // namespace Settings
