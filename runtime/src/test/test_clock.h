#pragma once
// Deterministic test runs: the counter, sleeps and system time that replace
// the host clocks while `[test] deterministic` is set, and the test harness.

#include <cstddef>
#include <cstdint>

#include "plexon/ctx.h"

namespace vexa::tt {
bool deterministic();
bool deterministic_tick(std::uint64_t* out);
bool deterministic_sleep(std::int64_t ns);
// The run's reproducible random stream (from `[test] seed`).
void random_bytes(void* out, std::size_t size);
// Runs at every supervisor call of a test run.
void svc_hook(GuestContext* ctx);
// Host system time in 100 ns units since 1601-01-01 UTC.
std::uint64_t system_time_filetime();
void finish_at_exit();
}  // namespace vexa::tt

void test_harness_init();
