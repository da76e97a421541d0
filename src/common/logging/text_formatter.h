#pragma once

#include <string>

#include "common/logging/log_entry.h"

namespace Common::Log {

// The source path after its last "src/", "src\", "../" or "..\"; whole when none occurs.
const char* TrimSourcePath(const char* path);

// "[ssss.uuuuuu] Class <Level> file:line:function: message\n"; empty without a file name.
std::string FormatLogLine(const Entry& entry);

} // namespace Common::Log
