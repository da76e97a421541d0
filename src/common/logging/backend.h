#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "common/logging/log_entry.h"

namespace Common::FS {
class IOFile;
}

namespace Common::Log {

class Backend {
public:
    virtual ~Backend() = default;
    virtual void Write(const Entry& entry) = 0;
    virtual void Flush() = 0;
};

// Coloured lines on standard output; created switched off.
class ColorConsoleBackend final : public Backend {
public:
    ColorConsoleBackend();
    ~ColorConsoleBackend() override;

    void Write(const Entry& entry) override;
    void Flush() override {}

    bool SetEnabled(bool enabled) {
        return this->enabled.exchange(enabled);
    }
    // Puts the terminal's colours back if a line ever changed them.
    void RestoreAttributes();

private:
    int console_handle = -1;
    std::atomic<bool> enabled{false};
    std::atomic<bool> attributes_changed{false};
};

// The debugger output: standard error on this host, one write per line.
class DebuggerBackend final : public Backend {
public:
    void Write(const Entry& entry) override;
    void Flush() override {}
};

// velm_log.txt: login name hidden, at most one size limit per run.
class FileBackend final : public Backend {
public:
    explicit FileBackend(const std::filesystem::path& path);
    ~FileBackend() override;

    void Write(const Entry& entry) override;
    void Flush() override;

    // Opens the file (created or truncated, text, others may read).
    void Open();
    void Close();
    std::uint64_t BytesWritten() const {
        return bytes_written.load();
    }

private:
    std::filesystem::path path;
    std::unique_ptr<FS::IOFile> file;
    std::atomic<std::uint64_t> bytes_written{0};
    std::atomic<bool> enabled{true};
};

// Test hook: the clock that timestamps entries, in nanoseconds. Null restores the steady clock.
using ClockFunction = std::int64_t (*)();
void SetClockForTesting(ClockFunction clock);

} // namespace Common::Log
