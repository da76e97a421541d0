#pragma once

#include <array>
#include <string_view>

#include "common/logging/types.h"

namespace Common::Log {

// Lowest level that passes, one byte per class. All-zero lets everything through.
struct Filter {
    std::array<Level, ClassCount> levels{};

    void ResetAll(Level level) {
        levels.fill(level);
    }
    void SetClassLevel(Class log_class, Level level) {
        levels[static_cast<std::size_t>(log_class)] = level;
    }
    // Classes outside the table never pass.
    bool CheckMessage(Class log_class, Level level) const {
        const auto index = static_cast<std::size_t>(log_class);
        return index < ClassCount && level >= levels[index];
    }
};

const char* GetLogClassName(Class log_class);
const char* GetLevelName(Level level);

// Applies one "<class>:<level>" rule; bad rules are logged and leave the filter alone.
void ParseFilterRule(Filter& filter, std::string_view rule);
// Rules are separated by single spaces and applied in order.
void ParseFilterString(Filter& filter, std::string_view filter_text);

} // namespace Common::Log
