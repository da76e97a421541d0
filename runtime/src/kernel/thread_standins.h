#pragma once
// TEMPORARY stand-ins for what guest threads, clocks and waits use of code
// that other work items own (host scheduling model, test clock). Same names
// and signatures as the real code, and only the least of its behaviour. Every definition is
// weak, so the real one wins at link time as soon as it exists; delete this
// pair of files then.

#include <cstdint>

#include "loader/module.h"
#include "plexon/ctx.h"

namespace vexa::kernel {
class KThread;
}

namespace vexa::sched {
// Places a guest thread's host thread: affinity from its core mask
// (`[sched] affinity` "strict": the console cores' processors from the top
// of the process mask; otherwise the whole process mask) and a host priority
// from its guest priority. Best effort: host refusals are ignored.
void apply_to_thread(kernel::KThread& thread);
// Host priority level of a guest priority (15, 2, 1, 0, -1, -2).
std::int32_t host_priority(std::int32_t guest_priority);
std::int32_t current_core();
void yield_now();
}  // namespace vexa::sched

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
