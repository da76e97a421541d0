#include "common/logging/text_formatter.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "common/logging/filter.h"

namespace Common::Log {

const char* TrimSourcePath(const char* path) {
    if (path == nullptr) {
        return nullptr;
    }
    const std::string_view text{path};
    static constexpr std::array<std::string_view, 4> patterns{"src/", "src\\", "../", "..\\"};
    std::size_t start = 0;
    for (const auto pattern : patterns) {
        const auto pos = text.rfind(pattern);
        if (pos != std::string_view::npos) {
            start = std::max(start, pos + pattern.size());
        }
    }
    return path + start;
}

std::string FormatLogLine(const Entry& entry) {
    if (entry.filename == nullptr) {
        return {};
    }
    const auto seconds = static_cast<std::uint32_t>(entry.timestamp / 1000000);
    const auto micros = static_cast<std::uint32_t>(entry.timestamp % 1000000);
    return fmt::format("[{:4d}.{:06d}] {} <{}> {}:{}:{}: {}\n", seconds, micros,
                       GetLogClassName(entry.log_class), GetLevelName(entry.log_level),
                       entry.filename, entry.line_num,
                       entry.function != nullptr ? entry.function : "",
                       std::string_view{entry.message != nullptr ? entry.message : "",
                                        entry.message_length});
}

} // namespace Common::Log
