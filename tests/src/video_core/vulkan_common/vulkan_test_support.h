#pragma once

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "src/common/common_test_support.h"

namespace vulkan_test {

// The renderer log, started in a temporary folder for one test.
class LogScope {
public:
    LogScope() {
        common_test::StartLogging(dir.path());
    }
    std::string Text() const {
        return common_test::LogText();
    }
    // Lines of one level that carry `message` under class Render.Vulkan,
    // from byte `from` of the log on.
    std::size_t Count(const std::string& level, const std::string& message,
                      std::size_t from = 0) const {
        const std::string text = Text();
        std::istringstream lines{from < text.size() ? text.substr(from) : std::string{}};
        std::size_t n = 0;
        for (std::string line; std::getline(lines, line);) {
            if (line.find("Render.Vulkan <" + level + ">") != std::string::npos &&
                line.size() >= message.size() &&
                line.compare(line.size() - message.size(), message.size(), message) == 0) {
                ++n;
            }
        }
        return n;
    }

private:
    common_test::TempDir dir;
};

} // namespace vulkan_test
