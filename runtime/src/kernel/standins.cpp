// TEMPORARY: see standins.h.

#include "kernel/standins.h"

#include <ctime>
#include <sys/syscall.h>
#include <unistd.h>

#include "config/log.h"
#include "kernel/address_space.h"
#include "kernel/region_map.h"

namespace vexa::media {
void deliver_pending_signals(GuestContext*) {}
}

namespace vexa::tt {
void svc_hook(GuestContext*) {}
}

namespace vexa::diag {
bool category_timing_on() { return false; }
std::uint64_t now_ticks() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}
void add_category_time(std::uint32_t, std::uint64_t) {}
}  // namespace vexa::diag
