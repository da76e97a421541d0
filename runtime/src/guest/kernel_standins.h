#pragma once
// TEMPORARY STAND-INS for entries that other areas (frame profiler, crash
// handler) will provide. Every definition in kernel_standins.cpp is weak, so
// the real one wins at link time as soon as it exists; delete this pair of
// files then and include the real headers.

#include <atomic>
#include <cstdint>
#include <vector>

#include "diag/profiler_standin.h"
#include "plexon/ctx.h"

namespace vexa::platform {
// Raises a non-continuable host exception with this code for the crash
// handler. Stand-in: no handler exists yet, so it returns and the caller's
// own fallback ends the process.
void raise_exception(std::uint32_t code);
}  // namespace vexa::platform
