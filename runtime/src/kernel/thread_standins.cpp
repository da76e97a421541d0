// TEMPORARY: see thread_standins.h.

#include "kernel/thread_standins.h"

#include <atomic>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include "config/log.h"
#include "config/settings.h"
#include "kernel/kthread.h"
#include "kernel/standins.h"
#include "startup/game_profile.h"

#define VEXA_STANDIN __attribute__((weak))

namespace vexa::tt {
namespace {
std::atomic<std::uint64_t> g_ticks{0};
}

VEXA_STANDIN bool deterministic() {
  static const bool on = config::get_bool("test", "deterministic", false);
  return on;
}

VEXA_STANDIN bool deterministic_tick(std::uint64_t* out) {
  if (!deterministic()) return false;
  *out = g_ticks.fetch_add(1) + 1;
  return true;
}

VEXA_STANDIN bool deterministic_sleep(std::int64_t ns) {
  if (!deterministic()) return false;
  if (ns > 0 && ns * 192 >= 10048) g_ticks.fetch_add(static_cast<std::uint64_t>(ns) * 192 / 10000);
  sched_yield();
  return true;
}

}  // namespace vexa::tt

namespace vexa::standin {
// Test control: makes the run's profile copy active with this console model.
void set_console_model(std::uint8_t model) {
  game_profile_copy()->console_model = model;
  use_profile_copy();
}
}  // namespace vexa::standin
