#pragma once

#include <cstdint>

#include <fmt/format.h>

#include "common/logging/filter.h"
#include "common/logging/types.h"

namespace Common::Log {

// Sets up the logging state and velm_log.txt; entries made before are dropped.
void Initialize();
void Start();
void FlushAll();
void SetGlobalFilter(const Filter& filter);
void SetColorConsoleBackendEnabled(bool enabled);

// The single entry point: filters, formats and writes synchronously on the
// calling thread. `filename` is the caller's full source path; it is cut here.
void WriteLogEntry(Class log_class, Level log_level, const char* filename, unsigned int line_num,
                   const char* function, fmt::string_view format, const fmt::format_args& args);

template <typename... Args>
void FormatLogMessage(Class log_class, Level log_level, const char* filename, unsigned int line_num,
                      const char* function, fmt::format_string<Args...> format, Args&&... args) {
    WriteLogEntry(log_class, log_level, filename, line_num, function, format,
                  fmt::make_format_args(args...));
}

} // namespace Common::Log

#define LOG_GENERIC(log_class, log_level, ...)                                                     \
    ::Common::Log::FormatLogMessage(log_class, log_level, __FILE__, __LINE__, __func__, __VA_ARGS__)

#define LOG_TRACE(log_class, ...)                                                                  \
    LOG_GENERIC(::Common::Log::Class::log_class, ::Common::Log::Level::Trace, __VA_ARGS__)
#define LOG_DEBUG(log_class, ...)                                                                  \
    LOG_GENERIC(::Common::Log::Class::log_class, ::Common::Log::Level::Debug, __VA_ARGS__)
#define LOG_INFO(log_class, ...)                                                                   \
    LOG_GENERIC(::Common::Log::Class::log_class, ::Common::Log::Level::Info, __VA_ARGS__)
#define LOG_WARNING(log_class, ...)                                                                \
    LOG_GENERIC(::Common::Log::Class::log_class, ::Common::Log::Level::Warning, __VA_ARGS__)
#define LOG_ERROR(log_class, ...)                                                                  \
    LOG_GENERIC(::Common::Log::Class::log_class, ::Common::Log::Level::Error, __VA_ARGS__)
#define LOG_CRITICAL(log_class, ...)                                                               \
    LOG_GENERIC(::Common::Log::Class::log_class, ::Common::Log::Level::Critical, __VA_ARGS__)
