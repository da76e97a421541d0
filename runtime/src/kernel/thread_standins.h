#pragma once
// TEMPORARY stand-ins for what guest threads, clocks and waits use of code
// that other work items own (test clock, the module
// loader's TLS template, the active game profile). Same names and signatures
// as the real code, and only the least of its behaviour; delete this pair of
// files when that code lands.

#include <cstdint>

#include "kernel/host_sched.h"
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

namespace vexa::loader {
struct TlsTemplate {
  std::uint64_t image = 0;
  std::uint64_t init_size = 0;
  std::uint64_t total_size = 0;
  std::uint64_t alignment = 0;
  std::uint64_t image_offset = 0;
};
TlsTemplate tls_template();
}  // namespace vexa::loader

namespace vexa::standin {
void set_tls_template(const loader::TlsTemplate& tls);
// The profile vexa::active_profile answers (null: none active).
void set_active_profile(const GameProfile* profile);
}  // namespace vexa::standin
