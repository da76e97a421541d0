#pragma once
// TEMPORARY STAND-INS for entries that other areas (kernel, clock, frame
// profiler, crash handler) will provide. Every definition in
// kernel_standins.cpp is weak, so the real one wins at link time as soon as
// it exists; delete this pair of files then and include the real headers.

#include <atomic>
#include <cstdint>
#include <vector>

#include "diag/profiler_standin.h"
#include "plexon/ctx.h"

namespace vexa::clock {
std::uint64_t counter_frequency();
std::uint64_t counter_ticks();
}  // namespace vexa::clock

namespace vexa::platform {
// Raises a non-continuable host exception with this code for the crash
// handler. Stand-in: no handler exists yet, so it returns and the caller's
// own fallback ends the process.
void raise_exception(std::uint32_t code);
}  // namespace vexa::platform

// Controls of the stand-ins above, for tests until the real owners exist.
namespace vexa::standin {
// The active game profile's console-model byte (1, the built-in profile's
// value, until set); read once by counter_frequency.
void set_console_model(std::uint8_t model);
}  // namespace vexa::standin
