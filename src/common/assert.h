#pragma once

#include "common/logging/log.h"

namespace Common {

// Thrown by AssertFailFatal while a FatalAssertScope is open on the calling thread.
struct FatalAssertError {};

// After a failed assertion: flushes the logs and breaks into the debugger when
// use_debug_asserts is on; otherwise nothing.
void AssertBreak();
// After unreachable code: throws inside a FatalAssertScope, else flushes the logs and aborts.
[[noreturn]] void AssertFailFatal();

class FatalAssertScope {
public:
    FatalAssertScope();
    ~FatalAssertScope();
    FatalAssertScope(const FatalAssertScope&) = delete;
    FatalAssertScope& operator=(const FatalAssertScope&) = delete;
};

} // namespace Common

#define ASSERT(_a_)                                                                                \
    do {                                                                                           \
        if (!(_a_)) [[unlikely]] {                                                                 \
            [&]() {                                                                                \
                LOG_CRITICAL(Debug, __FILE__ ": assert {}", #_a_);                                 \
                ::Common::AssertBreak();                                                           \
            }();                                                                                   \
        }                                                                                          \
    } while (0)

#define ASSERT_MSG(_a_, _desc_, ...)                                                               \
    do {                                                                                           \
        if (!(_a_)) [[unlikely]] {                                                                 \
            [&]() {                                                                                \
                LOG_CRITICAL(Debug, __FILE__ ": assert " _desc_ __VA_OPT__(, ) __VA_ARGS__);       \
                ::Common::AssertBreak();                                                           \
            }();                                                                                   \
        }                                                                                          \
    } while (0)

#define UNREACHABLE()                                                                              \
    do {                                                                                           \
        LOG_CRITICAL(Debug, __FILE__ ": unreachable ");                                            \
        ::Common::AssertFailFatal();                                                               \
    } while (0)

#define UNREACHABLE_MSG(_desc_, ...)                                                               \
    do {                                                                                           \
        LOG_CRITICAL(Debug, __FILE__ ": unreachable " _desc_ __VA_OPT__(, ) __VA_ARGS__);          \
        ::Common::AssertFailFatal();                                                               \
    } while (0)
