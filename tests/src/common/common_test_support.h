#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/fs/path_util.h"
#include "common/logging/filter.h"
#include "common/logging/log.h"

namespace common_test {

// A fresh folder below the system's temporary folder, removed afterwards.
class TempDir {
public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "kestrin_common_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp failed";
        }
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const {
        return path_;
    }

private:
    std::filesystem::path path_;
};

inline std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in{path, std::ios::binary};
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void WriteFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out{path, std::ios::binary};
    out << text;
}

// Logging rooted in `root`: velm_log.txt lands in root/log.
inline void StartLogging(const std::filesystem::path& root, bool everything = true) {
    // The log folder is created with its parent assumed present.
    std::filesystem::create_directories(root);
    Common::FS::ReinitializeUserPaths(root);
    Common::Log::Initialize();
    if (everything) {
        Common::Log::Filter filter;
        filter.ResetAll(Common::Log::Level::Trace);
        Common::Log::SetGlobalFilter(filter);
    }
}

inline std::filesystem::path LogFilePath() {
    return Common::FS::GetVelmPath(Common::FS::VelmPath::LogDir) / "velm_log.txt";
}

inline std::string LogText(const std::filesystem::path& log_file = LogFilePath()) {
    Common::Log::FlushAll();
    return ReadFile(log_file);
}

inline std::size_t Count(const std::string& haystack, const std::string& needle) {
    std::size_t n = 0;
    for (auto pos = haystack.find(needle); pos != std::string::npos;
         pos = haystack.find(needle, pos + needle.size())) {
        ++n;
    }
    return n;
}

} // namespace common_test
