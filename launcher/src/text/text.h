#pragma once

#include <string>
#include <string_view>

namespace tsr_launcher::text {

// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// Leading and trailing white space removed.
std::string_view trim(std::string_view s);
// ASCII letters lowered; other bytes unchanged.
std::string ascii_lower(std::string_view s);

}  // namespace tsr_launcher::text
