#pragma once
// Starts the renderer log below a temporary user folder and collects what it
// writes to the debugger output (standard error on this host).

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/fs/path_util.h"
#include "common/logging/log.h"

namespace SettingsTest {

inline void StartLogging() {
    static const bool started = [] {
        static char pattern[] = "/tmp/settings_test_XXXXXX";
        const char* root = ::mkdtemp(pattern);
        EXPECT_NE(root, nullptr);
        // Registered before the log's own exit handler, so it runs after the
        // log file is closed.
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(pattern, ec);
        });
        Common::FS::ReinitializeUserPaths(std::filesystem::path{root});
        Common::Log::Initialize();
        return true;
    }();
    (void)started;
}

class LogCapture {
public:
    LogCapture() {
        StartLogging();
        testing::internal::CaptureStderr();
    }
    ~LogCapture() {
        if (!taken) {
            (void)testing::internal::GetCapturedStderr();
        }
    }
    // The captured lines that contain `needle`.
    std::vector<std::string> Lines(const std::string& needle = "") {
        if (!taken) {
            text = testing::internal::GetCapturedStderr();
            taken = true;
        }
        std::vector<std::string> lines;
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos) {
                end = text.size();
            }
            std::string line = text.substr(start, end - start);
            if (line.find(needle) != std::string::npos) {
                lines.push_back(std::move(line));
            }
            start = end + 1;
        }
        return lines;
    }

private:
    bool taken = false;
    std::string text;
};

} // namespace SettingsTest
