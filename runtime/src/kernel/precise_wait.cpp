// The guest's sleep: short sleeps spin (the host scheduler's sleep is far
// coarser), longer ones sleep until an absolute monotonic deadline, and the
// pump thread keeps pumping while it sleeps.

#include <cerrno>
#include <ctime>
#include <functional>

#include "kernel/guest_clock.h"
#include "kernel/ksync.h"
#include "test/test_clock.h"
#include "kernel/host_sched.h"

namespace vexa::clock {
namespace {

constexpr std::int64_t kSpinLimitNs = 200'000;
constexpr std::int64_t kPumpSliceNs = 10'000'000;

void sleep_until(std::uint64_t deadline_ns) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(deadline_ns / 1'000'000'000ull);
  ts.tv_nsec = static_cast<long>(deadline_ns % 1'000'000'000ull);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

}  // namespace

void sleep_ns(std::int64_t ns) {
  if (ns <= 0) {
    sched::yield_now();
    return;
  }
  const std::uint64_t start = host_ns();
  if (ns <= kSpinLimitNs) {
    do {
      sched::yield_now();
    } while (static_cast<std::int64_t>(host_ns() - start) < ns);
    return;
  }
  // The due time is rounded up to whole 100 ns.
  const std::uint64_t due = (static_cast<std::uint64_t>(ns) + 99) / 100 * 100;
  sleep_until(start + due);
}

void precise_sleep(std::int64_t ns) {
  if (tt::deterministic_sleep(ns)) return;
  if (ns > kPumpSliceNs) {
    if (const std::function<void()> pump = kernel::wait_pump()) {
      const std::uint64_t start = host_ns();
      std::int64_t remaining = ns;
      while (remaining > kPumpSliceNs) {
        sleep_ns(kPumpSliceNs);
        pump();
        remaining = ns - static_cast<std::int64_t>(host_ns() - start);
        if (remaining < 1) return;
      }
      sleep_ns(remaining);
      return;
    }
  }
  sleep_ns(ns);
}

}  // namespace vexa::clock
