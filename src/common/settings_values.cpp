#include "common/settings_values.h"

namespace Settings {

SettingValues::SettingValues() = default;
SettingValues::~SettingValues() = default;

SettingValues holder{};

bool IsSecretSetting(const BasicSetting& setting) {
    return setting.Id() == holder.velm_token.Id();
}

} // namespace Settings
