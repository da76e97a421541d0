#pragma once
// Write tracking of guest memory: page-aligned ranges (regions) whose armed
// pages are write-protected; the first guest write faults, the fault handler
// claims the page (marks it written, makes it writable) and the write runs
// again. Users poll which pages were written since they last armed them.
// Also guard pages (no access, so reads are noticed too) and host-access
// windows that keep arming away from ranges the host itself changes.
//
// On this host both the heap and the alias window are tracked through
// protection faults; there is no operating-system write watch to poll.

#include <cstdint>
#include <vector>

namespace vexa::mem::ww {

struct Region;

inline constexpr int kMaxRegions = 512;
inline constexpr int kHostSlots = 32;

// Null when the range cannot be tracked (logged); callers then copy without
// tracking. The region belongs to the caller until unregister_region.
Region* register_region(std::uint64_t address, std::uint64_t size);
void unregister_region(Region* region);

std::uint64_t region_base(const Region* region);
std::uint64_t page_count(const Region* region);
bool is_os_watched(const Region* region);

// Page arguments are page indices within the region.
bool arm_range(Region* region, std::uint64_t first, std::uint64_t count);
bool range_valid(const Region* region, std::uint64_t first, std::uint64_t count);
bool page_valid(const Region* region, std::uint64_t page);
bool any_valid(const Region* region, std::uint64_t first, std::uint64_t count);
bool page_banned(const Region* region, std::uint64_t page);
void invalidate_range(Region* region, std::uint64_t first, std::uint64_t count);
bool range_armed(const Region* region, std::uint64_t first, std::uint64_t count);
// Every page valid, or armed with its bit set in `mask` (words indexed like
// the region's bitmaps).
bool range_valid_or_armed(const Region* region, std::uint64_t first, std::uint64_t count, const std::uint64_t* mask);
bool guard_range(Region* region, std::uint64_t first, std::uint64_t count);
void unguard_range(Region* region, std::uint64_t first, std::uint64_t count);
using GuardCallback = void (*)(std::uint64_t page_address);
// The callback runs inside the fault handler: it must be async-signal-safe.
void set_guard_callback(GuardCallback callback);
void mark_page_written(Region* region, std::uint64_t page);
void scan_written(Region* region, std::vector<std::uint64_t>& out);
void poll_written(Region* region, std::vector<std::uint64_t>& out);

struct Counters {
  std::uint64_t invalidated_valid_pages = 0;
  std::uint64_t failed_watch_reads = 0;
};
Counters take_counters();
void set_poll_paused(bool paused);
std::uint64_t guard_hits();
std::uint64_t claimed_faults();
std::uint64_t claim_spins();

// Host-access windows; a negative slot (size 0) is accepted by the ends.
std::int32_t begin_host_change(std::uint64_t address, std::uint64_t size);
void end_host_change(std::int32_t slot);
std::int32_t begin_host_read(std::uint64_t address, std::uint64_t size);
void end_host_read(std::int32_t slot);
// The host replaced the range's content (optionally for good: ban).
void host_wrote_range(std::uint64_t address, std::uint64_t size, bool ban);
void heap_gains_alias(std::uint64_t offset, std::uint64_t size);

// Writes out the lines the fault handler recorded (it cannot log itself).
// The logging thread does this on its own; a crash report calls it first.
void drain_fault_log();

}  // namespace vexa::mem::ww
