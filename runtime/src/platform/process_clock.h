#pragma once
// The process's nanosecond clock: the time base of frame pacing, input time
// stamps and presentation. It lives in the host layer because areas at every
// level (input, presentation, play mode) stamp time with it.

#include <sys/prctl.h>
#include <time.h>

#include <cerrno>
#include <cstdint>

namespace vexa {

inline std::uint64_t qpc_now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

// Sleeps until qpc_now_ns reads at least deadline_ns. The calling thread's
// timer slack is cut to 1 ns on its first call: the default 50 us would
// swallow the margins that pacing spins out. False when the timer failed.
inline bool sleep_until_ns(std::uint64_t deadline_ns) {
  thread_local bool slack_set = false;
  if (!slack_set) {
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    slack_set = true;
  }
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(deadline_ns / 1'000'000'000u);
  ts.tv_nsec = static_cast<long>(deadline_ns % 1'000'000'000u);
  int rc;
  while ((rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr)) == EINTR) {
  }
  return rc == 0;
}

}  // namespace vexa
