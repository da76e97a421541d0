#include "common/logging/log_settings.h"

// Stand-in until the renderer settings holder lands: the holder's defaults.
namespace Common::Log {

std::string LogFilterSetting() {
    return "*:Info";
}
bool FlushLineSetting() {
    return false;
}
bool CensorUsernameSetting() {
    return true;
}
bool ExtendedLoggingSetting() {
    return false;
}
bool UseDebugAssertsSetting() {
    return false;
}

} // namespace Common::Log
