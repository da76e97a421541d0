#include "common/logging/log_settings.h"

#include "common/settings.h"

namespace Common::Log {

std::string LogFilterSetting() {
    return Settings::holder.log_filter.GetValue();
}
bool FlushLineSetting() {
    return Settings::holder.flush_line.GetValue();
}
bool CensorUsernameSetting() {
    return Settings::holder.censor_username.GetValue();
}
bool ExtendedLoggingSetting() {
    return Settings::holder.extended_logging.GetValue();
}
bool UseDebugAssertsSetting() {
    return Settings::holder.use_debug_asserts.GetValue();
}

} // namespace Common::Log
