#include "common/logging/backend.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include <unistd.h>

#include <fmt/format.h>

#include "common/fs/file.h"
#include "common/fs/fs.h"
#include "common/fs/path_util.h"
#include "common/logging/filter.h"
#include "common/logging/log.h"
#include "common/logging/log_settings.h"
#include "common/logging/text_formatter.h"

namespace Common::Log {
namespace {

std::int64_t SteadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::atomic<ClockFunction> clock_function{&SteadyNowNs};

std::int64_t NowNs() {
    return clock_function.load()();
}

struct LogState {
    Filter filter{};
    std::int64_t start_time_ns = 0;
    ColorConsoleBackend console;
    std::unique_ptr<FileBackend> file;
    std::atomic<bool> file_present{false};
    DebuggerBackend debugger;
};

std::atomic<bool> initialized{false};
// Lives to process exit; the exit clean-up closes the file explicitly first.
LogState* state = nullptr;

void CleanUpAtExit() {
    if (!initialized.load()) {
        return;
    }
    if (state->file_present.load() && state->file) {
        state->file->Close();
    }
    state->console.RestoreAttributes();
}

// A report raised by the file backend itself (a failing flush, say) must not
// re-enter the file backend on the same thread.
thread_local bool inside_file_backend = false;

struct FileBackendGuard {
    FileBackendGuard() {
        inside_file_backend = true;
    }
    ~FileBackendGuard() {
        inside_file_backend = false;
    }
};

const std::string& LoginName() {
    static const std::string name = [] {
        for (const char* variable : {"LOGNAME", "USERNAME", "USER"}) {
            if (const char* value = std::getenv(variable); value != nullptr) {
                return std::string{value};
            }
        }
        return std::string{};
    }();
    return name;
}

void ReplaceAllInPlace(std::string& text, const std::string& search, std::string_view replacement) {
    std::size_t pos = 0;
    while ((pos = text.find(search, pos)) != std::string::npos) {
        text.replace(pos, search.size(), replacement);
        pos += replacement.size();
    }
}

} // namespace

void SetClockForTesting(ClockFunction clock) {
    clock_function.store(clock != nullptr ? clock : &SteadyNowNs);
}

// --- console -----------------------------------------------------------------

ColorConsoleBackend::ColorConsoleBackend() {
    // Standard error stands for the console; only a terminal takes colours.
    console_handle = ::isatty(STDERR_FILENO) ? STDERR_FILENO : -1;
}

ColorConsoleBackend::~ColorConsoleBackend() {
    RestoreAttributes();
}

void ColorConsoleBackend::Write(const Entry& entry) {
    if (!enabled.load() || console_handle < 0) {
        return;
    }
    // Foreground bits: 1 blue, 2 green, 4 red, 8 intensity.
    int attribute = 8;
    switch (entry.log_level) {
    case Level::Debug:
        attribute = 3;
        break;
    case Level::Info:
        attribute = 7;
        break;
    case Level::Warning:
        attribute = 14;
        break;
    case Level::Error:
        attribute = 12;
        break;
    case Level::Critical:
        attribute = 13;
        break;
    default:
        break;
    }
    const int ansi = 30 + (((attribute & 1) << 2) | (attribute & 2) | ((attribute & 4) >> 2));
    const bool bright = (attribute & 8) != 0;
    attributes_changed.store(true);
    fmt::print(stdout, "\x1b[{};{}m", bright ? 1 : 22, ansi);
    const auto seconds = static_cast<std::uint32_t>(entry.timestamp / 1000000);
    const auto micros = static_cast<std::uint32_t>(entry.timestamp % 1000000);
    fmt::print(stdout, "[{:4d}.{:06d}] {} <{}> {}:{}:{}: {}\n", seconds, micros,
               GetLogClassName(entry.log_class), GetLevelName(entry.log_level),
               entry.filename != nullptr ? entry.filename : "", entry.line_num,
               entry.function != nullptr ? entry.function : "",
               std::string_view{entry.message, entry.message_length});
}

void ColorConsoleBackend::RestoreAttributes() {
    if (attributes_changed.exchange(false)) {
        std::fputs("\x1b[0m", stdout);
        std::fflush(stdout);
    }
}

// --- debugger ----------------------------------------------------------------

void DebuggerBackend::Write(const Entry& entry) {
    const std::string line = FormatLogLine(entry);
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n <= 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
}

// --- file --------------------------------------------------------------------

FileBackend::FileBackend(const std::filesystem::path& path_) : path{path_} {}

FileBackend::~FileBackend() {
    Close();
}

void FileBackend::Open() {
    FileBackendGuard guard;
    file = std::make_unique<FS::IOFile>(path, FS::FileAccessMode::Write, FS::FileType::Text,
                                        FS::FileShareMode::DenyWrite);
}

void FileBackend::Close() {
    if (file) {
        FileBackendGuard guard;
        file->Close();
    }
}

void FileBackend::Write(const Entry& entry) {
    if (inside_file_backend || !enabled.load()) {
        return;
    }
    FileBackendGuard guard;
    std::string line = FormatLogLine(entry);
    if (CensorUsernameSetting()) {
        const std::string& name = LoginName();
        if (!name.empty()) {
            ReplaceAllInPlace(line, name, "user");
        }
    }
    if (file && file->IsOpen()) {
        bytes_written += file->WriteString(line);
    }
    const std::uint64_t limit =
        ExtendedLoggingSetting() ? 1073741824ULL : 104857600ULL;
    const bool over_limit = bytes_written.load() > limit;
    if (entry.log_level >= Level::Error || over_limit) {
        if (over_limit) {
            enabled.store(false);
        }
        if (file) {
            file->Flush();
        }
    }
}

void FileBackend::Flush() {
    if (inside_file_backend || !file) {
        return;
    }
    FileBackendGuard guard;
    file->Flush();
}

// --- the entry point -----------------------------------------------------------

void Initialize() {
    if (initialized.load()) {
        LOG_WARNING(Log, "Reinitializing logging backend");
        return;
    }
    // Never destroyed: renderer code may still log from other static destructors.
    state = std::make_unique<LogState>().release();
    state->filter.ResetAll(Level::Trace);
    state->start_time_ns = NowNs();
    initialized.store(true);
    std::atexit(&CleanUpAtExit);

    ParseFilterString(state->filter, LogFilterSetting());

    const std::filesystem::path log_dir = FS::GetVelmPath(FS::VelmPath::LogDir);
    FS::CreateDir(log_dir);
    const std::filesystem::path log_path = log_dir / "velm_log.txt";
    state->file = std::make_unique<FileBackend>(log_path);
    std::filesystem::path old_path = log_path;
    old_path += ".old.txt";
    FS::RemoveFile(old_path);
    FS::RenameFile(log_path, old_path);
    state->file->Open();
    state->file_present.store(true);
}

void Start() {}

void FlushAll() {
    if (!initialized.load()) {
        return;
    }
    state->console.Flush();
    if (state->file_present.load()) {
        state->file->Flush();
    }
    state->debugger.Flush();
}

void SetGlobalFilter(const Filter& filter) {
    if (initialized.load()) {
        state->filter = filter;
    }
}

void SetColorConsoleBackendEnabled(bool enabled) {
    if (initialized.load()) {
        state->console.SetEnabled(enabled);
    }
}

void WriteLogEntry(Class log_class, Level log_level, const char* filename, unsigned int line_num,
                   const char* function, fmt::string_view format, const fmt::format_args& args) {
    if (!initialized.load() || !state->filter.CheckMessage(log_class, log_level)) {
        return;
    }
    const bool flush = FlushLineSetting();

    // Up to 511 characters stay on the stack; longer messages are formatted again, whole.
    char buffer[512];
    std::string long_message;
    const char* message = buffer;
    std::size_t length = 0;
    const auto result = fmt::vformat_to_n(buffer, sizeof(buffer) - 1, format, args);
    if (result.size <= sizeof(buffer) - 1) {
        length = result.size;
        buffer[length] = '\0';
    } else {
        long_message = fmt::vformat(format, args);
        message = long_message.c_str();
        length = long_message.size();
    }

    const std::int64_t elapsed_ns = NowNs() - state->start_time_ns;
    Entry entry{};
    entry.message = message;
    entry.message_length = length;
    entry.timestamp = elapsed_ns / 1000;
    entry.log_class = log_class;
    entry.log_level = log_level;
    entry.filename = TrimSourcePath(filename);
    entry.function = function;
    entry.line_num = line_num;
    entry.final_entry_flush = flush;

    state->console.Write(entry);
    if (flush) {
        state->console.Flush();
    }
    if (state->file_present.load()) {
        state->file->Write(entry);
        if (flush) {
            state->file->Flush();
        }
    }
    state->debugger.Write(entry);
    if (flush) {
        state->debugger.Flush();
    }
}

} // namespace Common::Log
