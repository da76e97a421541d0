// Stand-ins of test automation: a deterministic run counts ticks instead of
// reading the host clock; the harness and its report do nothing yet.
#include <sched.h>
#include <time.h>

#include <atomic>
#include <mutex>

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
// SplitMix64 over `[test] seed`, each output little-endian.
void random_bytes(void* out, std::size_t size) {
  static std::mutex lock;
  static std::uint64_t state = static_cast<std::uint64_t>(config::get_int("test", "seed", 0));
  static std::uint64_t pending = 0;
  static int left = 0;
  std::lock_guard guard(lock);
  auto* p = static_cast<std::uint8_t*>(out);
  for (std::size_t i = 0; i < size; ++i) {
    if (left == 0) {
      std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      pending = z ^ (z >> 31);
      left = 8;
    }
    p[i] = static_cast<std::uint8_t>(pending);
    pending >>= 8;
    --left;
  }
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
