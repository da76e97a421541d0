#pragma once
// State the memory supervisor-call files share. Not for use elsewhere.

#include <cstdint>
#include <mutex>

#include "plexon/ctx.h"

namespace vexa::kernel::memsvc {

// The memory-SVC lock: taken above the address-space, heap and region-map
// locks, never inside them.
std::mutex& lock();

// Writes the refusal line and the result code (x0 only).
void refuse(GuestContext* ctx, const char* label, std::uint32_t code, std::uint64_t a, std::uint64_t b,
            std::uint64_t c);

// The mapping area test of shared, transfer and physical memory. The caller
// has released the alias guard.
bool in_map_area(std::uint64_t address, std::uint64_t size);

// Counts for the gauges, read under the memory-SVC lock.
struct WindowStats {
  std::uint64_t windows = 0;
  std::uint64_t window_bytes = 0;
  std::uint64_t reservations = 0;
};
WindowStats window_stats_locked();
std::uint64_t physical_bytes_locked();

// Waits until no deferred release is queued or running, so that a new
// reservation cannot collide with one still being given back.
void wait_release_idle();

void register_shared_svcs();
void register_physical_svcs();

}  // namespace vexa::kernel::memsvc
