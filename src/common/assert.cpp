#include "common/assert.h"

#include <csignal>
#include <cstdlib>

#include "common/logging/log_settings.h"

namespace Common {
namespace {
thread_local int fatal_assert_scope_depth = 0;
}

void AssertBreak() {
    if (!Log::UseDebugAssertsSetting()) {
        return;
    }
    Log::FlushAll();
    std::raise(SIGTRAP);
}

void AssertFailFatal() {
    if (fatal_assert_scope_depth > 0) {
        throw FatalAssertError{};
    }
    Log::FlushAll();
    std::abort();
}

FatalAssertScope::FatalAssertScope() {
    ++fatal_assert_scope_depth;
}

FatalAssertScope::~FatalAssertScope() {
    --fatal_assert_scope_depth;
}

} // namespace Common
