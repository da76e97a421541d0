#pragma once
// TEMPORARY stand-in for the frame profiler until it is built: the names and
// signatures are the profiler's own; events are kept in memory so callers'
// zone timing can be checked.

#include <atomic>
#include <cstdint>
#include <vector>

namespace vexa::prof {
extern std::atomic<bool> trace_on;
std::uint64_t monotonic_ns();
void record_event(std::uint16_t zone, std::uint64_t start_ns, std::uint64_t end_ns, std::uint32_t value);
std::uint16_t zone_id(const char* name);
}  // namespace vexa::prof

namespace vexa::standin {
struct ProfEvent {
  std::uint16_t zone;
  std::uint64_t start_ns;
  std::uint64_t end_ns;
  std::uint32_t value;
};
std::vector<ProfEvent> prof_events();
const char* prof_zone_name(std::uint16_t zone);
}  // namespace vexa::standin
