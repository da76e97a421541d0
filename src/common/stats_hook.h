#pragma once
// A timing hook behind a process-wide switch. Callers time a piece of work
// and report it only while StatsEnabled is true.

#include <cstdint>

namespace Common {

extern bool StatsEnabled;

void StatsHook(std::uint32_t kind, std::uint64_t subject, std::uint64_t time_ns,
               std::uint64_t extra);

} // namespace Common
