#pragma once
// TEMPORARY STAND-INS for entries that other areas (kernel, clock, module
// registry, frame profiler, crash handler) will provide. Every definition in
// kernel_standins.cpp is weak, so the real one wins at link time as soon as
// it exists; delete this pair of files then and include the real headers.

#include <atomic>
#include <cstdint>
#include <vector>

#include "plexon/ctx.h"

namespace vexa::kernel {
// Stand-in: every number answers 0x4201 in x0.
void svc_dispatch(GuestContext* ctx, std::uint32_t number, std::uint64_t call_site);
}  // namespace vexa::kernel

namespace vexa::clock {
std::uint64_t counter_frequency();
std::uint64_t counter_ticks();
}  // namespace vexa::clock

namespace vexa::core {
std::uint64_t resolve_import(std::uint32_t id);
const char* import_descriptor(std::uint32_t id);
void count_import_call();
std::uint64_t import_call_count();
}  // namespace vexa::core

namespace vexa::prof {
extern std::atomic<bool> trace_on;
std::uint64_t monotonic_ns();
void record_event(std::uint16_t zone, std::uint64_t start_ns, std::uint64_t end_ns, std::uint32_t value);
std::uint16_t zone_id(const char* name);
}  // namespace vexa::prof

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
// One import id the stand-in module registry resolves.
void set_import(std::uint32_t id, std::uint64_t address, const char* name);
struct ProfEvent {
  std::uint16_t zone;
  std::uint64_t start_ns;
  std::uint64_t end_ns;
  std::uint32_t value;
};
std::vector<ProfEvent> prof_events();
const char* prof_zone_name(std::uint16_t zone);
}  // namespace vexa::standin
