#pragma once

#include <string>

// The renderer settings that the logging and the assertions read, in one place.
namespace Common::Log {

std::string LogFilterSetting();
bool FlushLineSetting();
bool CensorUsernameSetting();
bool ExtendedLoggingSetting();
bool UseDebugAssertsSetting();

} // namespace Common::Log
