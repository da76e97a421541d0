// TEMPORARY stand-in: see profiler_standin.h.
#include "diag/profiler_standin.h"

#include <time.h>

#include <mutex>
#include <string>

namespace vexa::standin {
namespace {
std::mutex g_mutex;
std::vector<ProfEvent> g_events;
std::vector<std::string> g_zones;
}  // namespace

std::vector<ProfEvent> prof_events() {
  std::lock_guard lock(g_mutex);
  return g_events;
}

const char* prof_zone_name(std::uint16_t zone) {
  std::lock_guard lock(g_mutex);
  return zone < g_zones.size() ? g_zones[zone].c_str() : nullptr;
}
}  // namespace vexa::standin

namespace vexa::prof {

std::atomic<bool> trace_on{false};

std::uint64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

void record_event(std::uint16_t zone, std::uint64_t start_ns, std::uint64_t end_ns, std::uint32_t value) {
  if (!trace_on.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(standin::g_mutex);
  standin::g_events.push_back({zone, start_ns, end_ns, value});
}

std::uint16_t zone_id(const char* name) {
  std::lock_guard lock(standin::g_mutex);
  std::string key = name ? name : "";
  for (std::size_t i = 0; i < standin::g_zones.size(); ++i) {
    if (standin::g_zones[i] == key) return static_cast<std::uint16_t>(i);
  }
  standin::g_zones.push_back(key);
  return static_cast<std::uint16_t>(standin::g_zones.size() - 1);
}

}  // namespace vexa::prof
