// Stand-ins of test automation: a deterministic run counts ticks instead of
// reading the host clock; the harness and its report do nothing yet.
#include <sched.h>
#include <time.h>

#include <atomic>

#include "config/settings.h"
#include "test/test_clock.h"

namespace vexa::tt {
namespace {
std::atomic<std::uint64_t> g_ticks{0};
}

bool deterministic() {
  static const bool on = config::get_bool("test", "deterministic", false);
  return on;
}
bool deterministic_tick(std::uint64_t* out) {
  if (!deterministic()) return false;
  *out = g_ticks.fetch_add(1) + 1;
  return true;
}
bool deterministic_sleep(std::int64_t ns) {
  if (!deterministic()) return false;
  if (ns > 0 && ns * 192 >= 10048) g_ticks.fetch_add(static_cast<std::uint64_t>(ns) * 192 / 10000);
  sched_yield();
  return true;
}
void svc_hook(GuestContext*) {}
std::uint64_t system_time_filetime() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return 116444736000000000ull + static_cast<std::uint64_t>(now.tv_sec) * 10000000ull +
         static_cast<std::uint64_t>(now.tv_nsec) / 100;
}
void finish_at_exit() {}
}  // namespace vexa::tt

void test_harness_init() {}
