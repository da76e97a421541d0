#pragma once
// The kernel's own diagnostics: the worker-pool occupancy sampler, the wait
// statistics with the wake-latency notes the wakers feed, and the sync
// report of the waiter lists. The wait code calls the hooks; each costs one
// flag test while its setting is off.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/ksync.h"

namespace vexa::kernel {

class KThread;

// --- Occupancy sampler ---------------------------------------------------
bool occupancy_enabled();
// Set once the sampler thread runs; the wait code tests it first.
bool occupancy_running();
void occupancy_start();
void occupancy_mark_main(KThread& thread);
void occupancy_thread_named(KThread& thread, const std::string& name);
void occupancy_block(KThread& thread, int kind);
void occupancy_unblock(KThread& thread);
// With g_k held, when the calling thread wakes the main thread.
void occupancy_main_woken();
// Takes g_k after a failed try, counting the contended acquisition.
void kernel_lock_contended();
// Takes g_k to open a sync operation; while the sampler runs, a failed try
// is counted through kernel_lock_contended.
KernelLock lock_for_operation();

// --- Wait statistics and sync report -------------------------------------
bool wait_stats_on();
// Starts the statistics thread once when [kernel] wait_stats is above 0.
void start_wait_stats();
// With g_k held, at the end of a wait that did not return at once.
void note_wait_stats(KThread& thread, int kind, std::uint64_t start_ticks, bool result, bool spin_caught,
                     bool slept);
// With g_k held, by every waker for the thread it wakes.
void note_wake_time(KThread& thread);
std::string sync_report();

namespace detail {

// One period's samples: per main state (0-2 blocked by wait kind, 3 runs) the
// sample count and, per worker class 2-4, how often k = 0..8 were busy.
struct OccupancySamples {
  std::uint64_t samples[4] = {};
  std::uint64_t busy[4][3][9] = {};
};
// The report's first line; thread counts per class 1-4 at [1..4].
std::string occupancy_line(long long period_s, const OccupancySamples& s, const std::int32_t counts[5]);

struct WaitRecord {
  std::string name;
  std::int32_t priority = 0;
  std::int32_t ideal_core = 0;
  std::uint64_t core_mask = 0;
  std::uint64_t waits[3] = {};
  std::uint64_t ticks[3] = {};
  std::uint64_t spin_caught = 0;
  std::uint64_t woken = 0;
  std::uint64_t latency_total = 0;
  std::uint64_t latency_max = 0;
  std::uint64_t buckets[8] = {};
};
std::string wait_stats_line(long long interval_s, const WaitRecord& r, std::uint64_t frequency);
// The records of the current interval, taken out under g_k (for the
// statistics thread and tests).
std::vector<WaitRecord> take_wait_stats();

}  // namespace detail
}  // namespace vexa::kernel
