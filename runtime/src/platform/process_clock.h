#pragma once
// The process's nanosecond clock: the time base of frame pacing, input time
// stamps and presentation. It lives in the host layer because areas at every
// level (input, presentation, play mode) stamp time with it.

#include <time.h>

#include <cstdint>

namespace vexa {

inline std::uint64_t qpc_now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

}  // namespace vexa
