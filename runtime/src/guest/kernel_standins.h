#pragma once
// TEMPORARY STAND-INS for entries that other areas (kernel, clock, module
// registry, frame profiler, crash handler) will provide. Every definition in
// kernel_standins.cpp is weak, so the real one wins at link time as soon as
// it exists; delete this pair of files then and include the real headers.

#include <atomic>
#include <cstdint>
#include <vector>

#include "diag/profiler_standin.h"
#include "plexon/ctx.h"

namespace vexa::core {
std::uint64_t resolve_import(std::uint32_t id);
const char* import_descriptor(std::uint32_t id);
void count_import_call();
std::uint64_t import_call_count();
}  // namespace vexa::core

namespace vexa::platform {
// Raises a non-continuable host exception with this code for the crash
// handler. Stand-in: no handler exists yet, so it returns and the caller's
// own fallback ends the process.
void raise_exception(std::uint32_t code);
}  // namespace vexa::platform

// Controls of the stand-ins above, for tests until the real owners exist.
namespace vexa::standin {
// One import id the stand-in module registry resolves.
void set_import(std::uint32_t id, std::uint64_t address, const char* name);
}  // namespace vexa::standin
