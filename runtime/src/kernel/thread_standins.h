#pragma once
// TEMPORARY stand-ins for what guest threads, clocks and waits use of code
// that other work items own (test clock). Same names and signatures as the
// real code, and only the least of its behaviour. Every definition is
// weak, so the real one wins at link time as soon as it exists; delete this
// pair of files then.

#include <cstdint>

#include "kernel/host_sched.h"
#include "loader/module.h"
#include "plexon/ctx.h"

namespace vexa::kernel {
class KThread;
}


namespace vexa::tt {
// A deterministic test run is active while `[test] deterministic` is set.
bool deterministic();
bool deterministic_tick(std::uint64_t* out);
bool deterministic_sleep(std::int64_t ns);
}  // namespace vexa::tt

namespace vexa::standin {
// Test control: makes the run's profile copy, with this console-model byte,
// the active profile the clock reads.
void set_console_model(std::uint8_t model);
}  // namespace vexa::standin
