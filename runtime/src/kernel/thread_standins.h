#pragma once
// TEMPORARY stand-ins for what guest threads, clocks and waits use of code
// that other work items own (test clock, the active game profile). Same
// names and signatures
// as the real code, and only the least of its behaviour. Every definition is
// weak, so the real one wins at link time as soon as it exists; delete this
// pair of files then.

#include <cstdint>

#include "kernel/host_sched.h"
#include "loader/module.h"
#include "plexon/ctx.h"

namespace vexa {
struct GameProfile;
}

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
// Makes a profile with this console-model byte the active one (none is
// active until then). Strong: it replaces the guest area's weak copy, so
// that both areas' tests steer the one profile the clock reads.
void set_console_model(std::uint8_t model);
}  // namespace vexa::standin
