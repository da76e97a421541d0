#pragma once
// The steady clock of the host sinks, in nanoseconds. Tests put a clock of
// their own in its place.

#include <cstdint>

namespace vexa::audio {

std::int64_t steady_ns();
// Null puts CLOCK_MONOTONIC back.
void set_steady_clock(std::int64_t (*clock)());

}  // namespace vexa::audio
