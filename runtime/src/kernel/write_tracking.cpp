#include "kernel/write_tracking.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <sched.h>
#include <semaphore.h>
#include <thread>
#include <vector>

#include "config/log.h"
#include "config/settings.h"
#include "diag/gauges.h"
#include "kernel/address_space.h"
#include "kernel/guest_heap.h"
#include "kernel/mem_internal.h"
#include "kernel/region_map.h"
#include "diag/frame_profiler.h"
#include "platform/fault.h"
#include "platform/vm.h"
#include "platform/host_thread.h"

namespace vexa::mem::ww {
namespace {

using ull = unsigned long long;
using Word = std::atomic<std::uint64_t>;

constexpr std::uint64_t kNoWord = ~std::uint64_t{0};
constexpr std::uint32_t kCategoryArming = 7;
constexpr std::uint32_t kCategoryHandler = 12;

void pause_cpu() {
#if defined(__x86_64__)
  __builtin_ia32_pause();
#endif
}

// Waits a little longer each round; usable inside the fault handler.
void backoff(int round) {
  if (round < 50) {
    pause_cpu();
  } else if (round < 1000) {
    sched_yield();
  } else {
    timespec ts{0, 1'000'000};
    nanosleep(&ts, nullptr);
  }
}

// A reader/writer lock that the fault handler can take: atomics only.
class SpinRw {
 public:
  void lock_shared() const {
    for (int n = 0;; ++n) {
      std::int32_t s = state_.load(std::memory_order_relaxed);
      if (s >= 0 && state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire)) return;
      backoff(n);
    }
  }
  void unlock_shared() const { state_.fetch_sub(1, std::memory_order_release); }
  void lock() const {
    for (int n = 0;; ++n) {
      std::int32_t s = 0;
      if (state_.compare_exchange_weak(s, -1, std::memory_order_acquire)) return;
      backoff(n);
    }
  }
  void unlock() const { state_.store(0, std::memory_order_release); }

 private:
  mutable std::atomic<std::int32_t> state_{0};
};

struct SharedHold {
  explicit SharedHold(const SpinRw& l) : lock(l) { lock.lock_shared(); }
  ~SharedHold() { lock.unlock_shared(); }
  const SpinRw& lock;
};
struct ExclusiveHold {
  explicit ExclusiveHold(const SpinRw& l) : lock(l) { lock.lock(); }
  ~ExclusiveHold() { lock.unlock(); }
  const SpinRw& lock;
};

}  // namespace

struct Region {
  std::uint64_t base = 0;
  std::uint64_t page_count = 0;
  std::uint64_t word_count = 0;
  std::unique_ptr<Word[]> prot, valid, written, ban, guard;
  int slot = -1;
  SpinRw lock;
  std::unique_ptr<std::atomic<std::uint16_t>[]> releasing;
  // Counts every time tracking widened the page's host access (claimed,
  // guard lifted, disarmed): a fault that finds nothing to claim compares it
  // with what it saw when the same address faulted before.
  std::unique_ptr<std::atomic<std::uint32_t>[]> changes;
  Word armed_first_word{kNoWord};
  Word armed_last_word{0};
  bool os_watch = false;
  bool in_heap = false;  // else inside the alias window
};

namespace {

// ---- bitmaps ----

std::uint64_t bit(std::uint64_t page) { return std::uint64_t{1} << (page % 64); }
bool test(const std::unique_ptr<Word[]>& bits, std::uint64_t page) {
  return (bits[page / 64].load(std::memory_order_acquire) & bit(page)) != 0;
}
void set(const std::unique_ptr<Word[]>& bits, std::uint64_t page) { bits[page / 64].fetch_or(bit(page)); }
void clear(const std::unique_ptr<Word[]>& bits, std::uint64_t page) { bits[page / 64].fetch_and(~bit(page)); }
bool any_in(const std::unique_ptr<Word[]>& bits, std::uint64_t first, std::uint64_t end) {
  for (std::uint64_t p = first; p < end; ++p)
    if (test(bits, p)) return true;
  return false;
}
bool all_in(const std::unique_ptr<Word[]>& bits, std::uint64_t first, std::uint64_t end) {
  for (std::uint64_t p = first; p < end; ++p)
    if (!test(bits, p)) return false;
  return true;
}

bool in_region(const Region* r, std::uint64_t first, std::uint64_t count) {
  return r && count != 0 && first < r->page_count && count <= r->page_count - first;
}
std::uint64_t page_address(const Region& r, std::uint64_t page) { return r.base + page * kPage; }
void note_access_widened(const Region& r, std::uint64_t page) {
  r.changes[page].fetch_add(1, std::memory_order_acq_rel);
}
bool holds(const Region& r, std::uint64_t address) {
  return address >= r.base && (address - r.base) / kPage < r.page_count;
}

// ---- process-wide state ----

std::atomic<Region*> g_table[kMaxRegions];
std::atomic<std::uint64_t> g_slot_base[kMaxRegions];
std::atomic<int> g_high{0};
std::atomic<int> g_count{0};
std::atomic<int> g_handlers{0};
std::mutex g_table_mutex;

struct HostSlot {
  std::atomic<std::uint64_t> start{0};
  std::atomic<std::uint64_t> end{0};
};
HostSlot g_host[kHostSlots];
std::atomic<std::int32_t> g_overflow{0};

std::atomic<GuardCallback> g_guard_callback{nullptr};
std::atomic<std::uint64_t> g_claimed{0}, g_guard_hits{0}, g_spins{0}, g_invalidated{0}, g_failed_reads{0};
std::atomic<bool> g_poll_paused{false};
std::atomic<bool> g_stats_on{false};

// Armed runs (maximal runs of armed pages) split the host's mappings: each
// one can add two. Their number is held well below vm.max_map_count so
// arming never starves the heap's lazy commit and the allocator of mappings.
std::atomic<std::int64_t> g_armed_runs{0};
std::atomic<bool> g_budget_logged{false};

std::int64_t armed_run_limit() {
  const std::int64_t maps = detail::max_map_count();
  return std::max<std::int64_t>(64, (maps - std::max<std::int64_t>(8192, maps / 4)) / 2);
}

bool prot_at(const Region& r, std::int64_t page) {
  return page >= 0 && static_cast<std::uint64_t>(page) < r.page_count && test(r.prot, static_cast<std::uint64_t>(page));
}

// Runs of armed pages that start inside [first, end] (end included: its run
// start depends on page end - 1).
std::int64_t runs_starting(const Region& r, std::uint64_t first, std::uint64_t end) {
  std::int64_t runs = 0;
  for (std::uint64_t p = first; p <= end && p < r.page_count; ++p)
    if (test(r.prot, p) && !prot_at(r, static_cast<std::int64_t>(p) - 1)) ++runs;
  return runs;
}

// A page left the armed set: its run split, shrank or vanished.
void note_page_disarmed(const Region& r, std::uint64_t page) {
  const bool left = prot_at(r, static_cast<std::int64_t>(page) - 1);
  const bool right = prot_at(r, static_cast<std::int64_t>(page) + 1);
  if (left && right) g_armed_runs.fetch_add(1, std::memory_order_relaxed);
  else if (!left && !right) g_armed_runs.fetch_sub(1, std::memory_order_relaxed);
}

// ---- the fault log ----
// The fault handler cannot log: it leaves records here, and a small thread
// (or drain_fault_log) writes them out.

enum class RecordKind : std::uint32_t { kUnclaimed, kStatsReport };

struct Record {
  std::atomic<std::uint64_t> ready{0};
  RecordKind kind = RecordKind::kUnclaimed;
  std::uint64_t address = 0;
  std::uint64_t region = 0;
  std::uint64_t pages = 0;
  int prot = 0, valid = 0, guard = 0, ban = 0, releasing = 0;
  std::uint64_t window_ms = 0;
};

constexpr std::uint64_t kRing = 64;
Record g_ring[kRing];
std::atomic<std::uint64_t> g_ring_write{0}, g_ring_read{0};
std::mutex g_drain_lock;
sem_t g_sem;
std::once_flag g_logger_once;

Record* reserve_record(std::uint64_t* seq_out) {
  std::uint64_t seq = g_ring_write.load(std::memory_order_relaxed);
  do {
    if (seq - g_ring_read.load(std::memory_order_acquire) >= kRing) return nullptr;
  } while (!g_ring_write.compare_exchange_weak(seq, seq + 1, std::memory_order_acq_rel));
  *seq_out = seq;
  return &g_ring[seq % kRing];
}

void publish(Record* r, std::uint64_t seq) {
  r->ready.store(seq + 1, std::memory_order_release);
  sem_post(&g_sem);
}

std::uint64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000;
}

// ---- fault statistics ([diag] ww_stats), lock-free for the handler ----

constexpr std::uint64_t kStatBlocks = 4096;
std::atomic<std::uint64_t> g_slot_faults[kMaxRegions];
std::atomic<std::uint64_t> g_block_key[kStatBlocks];
std::atomic<std::uint64_t> g_block_count[kStatBlocks];
std::atomic<std::uint64_t> g_window_start{0};
std::atomic<bool> g_report_pending{false};

void count_fault(const Region& r, std::uint64_t address) {
  g_slot_faults[r.slot].fetch_add(1, std::memory_order_relaxed);
  const std::uint64_t key = (address & ~(kBlock64K - 1)) | static_cast<std::uint64_t>(r.slot + 1);
  std::uint64_t h = (key * 0x9E3779B97F4A7C15ull) >> 52;
  for (std::uint64_t i = 0; i < 16; ++i) {
    const std::uint64_t at = (h + i) % kStatBlocks;
    std::uint64_t expected = 0;
    if (g_block_key[at].load(std::memory_order_relaxed) == key ||
        g_block_key[at].compare_exchange_strong(expected, key, std::memory_order_relaxed) || expected == key) {
      g_block_count[at].fetch_add(1, std::memory_order_relaxed);
      break;
    }
  }
  const std::uint64_t now = now_ms();
  std::uint64_t start = g_window_start.load(std::memory_order_relaxed);
  if (start == 0) {
    g_window_start.compare_exchange_strong(start, now, std::memory_order_relaxed);
    return;
  }
  if (now - start <= 9999) return;
  bool expected = false;
  if (!g_report_pending.compare_exchange_strong(expected, true)) return;
  std::uint64_t seq = 0;
  Record* rec = reserve_record(&seq);
  if (!rec) {
    g_report_pending.store(false);
    return;
  }
  rec->kind = RecordKind::kStatsReport;
  rec->window_ms = now - start;
  g_window_start.store(now, std::memory_order_relaxed);
  publish(rec, seq);
}

void write_stats_report(std::uint64_t window_ms) {
  const double seconds = static_cast<double>(window_ms) / 1000.0;
  for (int slot = 0; slot < kMaxRegions; ++slot) {
    const std::uint64_t n = g_slot_faults[slot].exchange(0, std::memory_order_relaxed);
    if (n)
      log::message(log::kInfo, "ww", "faults over %.1f s: region %llx: %.0f/s", seconds,
                   static_cast<ull>(g_slot_base[slot].load()), static_cast<double>(n) / seconds);
  }
  struct Pair {
    std::uint64_t key, count;
  };
  std::vector<Pair> pairs;
  for (std::uint64_t i = 0; i < kStatBlocks; ++i) {
    const std::uint64_t key = g_block_key[i].exchange(0, std::memory_order_relaxed);
    const std::uint64_t count = g_block_count[i].exchange(0, std::memory_order_relaxed);
    if (key && count) pairs.push_back(Pair{key, count});
  }
  std::sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) { return a.count > b.count; });
  if (pairs.size() > 10) pairs.resize(10);
  for (const Pair& p : pairs) {
    const int slot = static_cast<int>(p.key & 0xFFFF) - 1;
    log::message(log::kInfo, "ww", "  region %llx block %llx: %.0f faults/s",
                 static_cast<ull>(g_slot_base[slot].load()), static_cast<ull>(p.key & ~(kBlock64K - 1)),
                 static_cast<double>(p.count) / seconds);
  }
  g_report_pending.store(false);
}

unsigned long protection_code(std::uint64_t address) {
  platform::Block block;
  if (!platform::query(address, &block) || block.state != platform::BlockState::kCommitted) return 0x01;
  switch (block.access) {
    case platform::Access::kRead: return 0x02;
    case platform::Access::kReadWrite: return 0x04;
    case platform::Access::kReadExecute: return 0x20;
    case platform::Access::kReadWriteExecute: return 0x40;
    case platform::Access::kNone: break;
  }
  return 0x01;
}

void start_logger() {
  std::call_once(g_logger_once, [] {
    sem_init(&g_sem, 0, 0);
    platform::start_thread([] {
      log::set_thread_name("ww-fault-log");
      for (;;) {
        if (sem_wait(&g_sem) != 0) continue;
        drain_fault_log();
      }
    }).detach();
  });
}

// ---- claims ----

enum class ClaimResult { kClaimed, kFinishedElsewhere, kNothing, kFailed };

// The caller holds the region's lock shared.
ClaimResult claim_page(Region& r, std::uint64_t page) {
  bool counted = false;
  if (test(r.prot, page)) {
    r.releasing[page].fetch_add(1, std::memory_order_acq_rel);
    counted = true;
  }
  const std::uint64_t mask = bit(page);
  Word& word = r.prot[page / 64];
  std::uint64_t old = word.load(std::memory_order_acquire);
  bool cleared = false;
  while (old & mask) {
    if (word.compare_exchange_weak(old, old & ~mask, std::memory_order_acq_rel)) {
      cleared = true;
      break;
    }
  }
  clear(r.valid, page);
  set(r.written, page);
  if (cleared) {
    note_page_disarmed(r, page);
    const bool ok = !test(r.guard, page) &&
                    platform::protect_untracked(page_address(r, page), kPage, platform::Access::kReadWrite);
    note_access_widened(r, page);
    if (counted) r.releasing[page].fetch_sub(1, std::memory_order_acq_rel);
    return ok ? ClaimResult::kClaimed : ClaimResult::kFailed;
  }
  if (counted) r.releasing[page].fetch_sub(1, std::memory_order_acq_rel);
  // Another thread cleared the bit: wait until it has made the page writable.
  bool waited = false;
  for (int n = 0; r.releasing[page].load(std::memory_order_acquire) != 0; ++n) {
    g_spins.fetch_add(1, std::memory_order_relaxed);
    waited = true;
    backoff(n);
  }
  return waited ? ClaimResult::kFinishedElsewhere : ClaimResult::kNothing;
}

// Scans the table with the handler count held, so no region is freed under it.
struct ScanHold {
  ScanHold() { g_handlers.fetch_add(1, std::memory_order_acq_rel); }
  ~ScanHold() { g_handlers.fetch_sub(1, std::memory_order_acq_rel); }
};

template <class Fn>
void for_each_region(Fn&& fn) {
  const int high = g_high.load(std::memory_order_acquire);
  for (int slot = 0; slot < high; ++slot) {
    Region* r = g_table[slot].load(std::memory_order_acquire);
    if (r) fn(*r);
  }
}

bool guarded_anywhere(std::uint64_t page) {
  bool found = false;
  for_each_region([&](Region& r) {
    if (!found && holds(r, page) && test(r.guard, (page - r.base) / kPage)) found = true;
  });
  return found;
}

void lift_guard_everywhere(std::uint64_t page) {
  for_each_region([&](Region& r) {
    if (!holds(r, page)) return;
    const std::uint64_t i = (page - r.base) / kPage;
    if (!test(r.guard, i)) return;
    ExclusiveHold hold(r.lock);
    if (!test(r.guard, i)) return;
    platform::protect_untracked(page, kPage, platform::Access::kRead);
    clear(r.guard, i);
    note_access_widened(r, i);
  });
}

void guard_touched(std::uint64_t page) {
  g_guard_hits.fetch_add(1, std::memory_order_relaxed);
  if (GuardCallback cb = g_guard_callback.load(std::memory_order_acquire)) cb(page);
  lift_guard_everywhere(page);
}

// The last fault this thread let run again with nothing claimed: a claim by
// another thread may have finished between the fault and the scan. The same
// address faulting again with nothing changed since (the page's change
// counts in every region, the memory layer's protection generation) is a
// real fault. Comparing the counts keeps a marker left by a lost race long
// ago from passing a later lost race on as a real fault.
struct RetryMarker {
  std::uint64_t address;
  std::uint64_t changes;
  std::uint64_t generation;
};
thread_local RetryMarker t_retry __attribute__((tls_model("initial-exec"))) = {0, 0, 0};
thread_local std::uint64_t t_logged __attribute__((tls_model("initial-exec"))) = 0;

std::uint64_t change_count(std::uint64_t address) {
  std::uint64_t sum = 0;
  for_each_region([&](Region& r) {
    if (holds(r, address)) sum += r.changes[(address - r.base) / kPage].load(std::memory_order_acquire);
  });
  return sum;
}

void record_unclaimed(std::uint64_t address) {
  if (t_logged == address) return;
  t_logged = address;
  for_each_region([&](Region& r) {
    if (!holds(r, address)) return;
    const std::uint64_t i = (address - r.base) / kPage;
    std::uint64_t seq = 0;
    Record* rec = reserve_record(&seq);
    if (!rec) return;
    rec->kind = RecordKind::kUnclaimed;
    rec->address = address;
    rec->region = r.base;
    rec->pages = r.page_count;
    rec->prot = test(r.prot, i);
    rec->valid = test(r.valid, i);
    rec->guard = test(r.guard, i);
    rec->ban = test(r.ban, i);
    rec->releasing = r.releasing[i].load();
    publish(rec, seq);
  });
}

// A heap page the host has not committed yet: the heap's lazy commit, later
// in the chain, resolves the fault.
bool awaits_lazy_commit(std::uint64_t address) {
  const detail::Heap& h = detail::heap();
  return address >= kHeapBase && address - kHeapBase < h.high_water.load(std::memory_order_acquire) &&
         !detail::host_committed_page(h, (address - kHeapBase) / kPage);
}

platform::FaultAction fault_handler(const platform::FaultInfo& fault, void*) {
  if ((fault.signal != SIGSEGV && fault.signal != SIGBUS) || g_count.load(std::memory_order_acquire) == 0)
    return platform::FaultAction::kContinueSearch;
  const bool timed = diag::category_timing_on();
  const std::uint64_t t0 = timed ? diag::now_ticks() : 0;
  struct Timing {
    bool on;
    std::uint64_t t0;
    ~Timing() {
      if (on) diag::add_category_time(kCategoryHandler, diag::now_ticks() - t0);
    }
  } timing{timed, t0};

  ScanHold scan;
  const std::uint64_t page = fault.address & ~(kPage - 1);
  if (guarded_anywhere(page)) {
    guard_touched(page);
    return platform::FaultAction::kResume;
  }
  bool any = false;
  for_each_region([&](Region& r) { any = any || holds(r, fault.address); });
  if (!any || awaits_lazy_commit(fault.address)) return platform::FaultAction::kContinueSearch;

  if (fault.write) {
    for (int pass = 0; pass < 2; ++pass) {
      bool claimed = false, guard_hit = false;
      const Region* claimer = nullptr;
      for_each_region([&](Region& r) {
        if (claimed || !holds(r, fault.address)) return;
        const std::uint64_t i = (fault.address - r.base) / kPage;
        SharedHold hold(r.lock);
        if (test(r.guard, i)) {
          guard_hit = true;
          return;
        }
        if (pass == 1 || test(r.prot, i)) {
          ClaimResult result = claim_page(r, i);
          if (result == ClaimResult::kClaimed || result == ClaimResult::kFinishedElsewhere) {
            claimed = true;
            claimer = &r;
          }
        }
      });
      if (guard_hit) {
        guard_touched(page);
        return platform::FaultAction::kResume;
      }
      if (claimed) {
        g_claimed.fetch_add(1, std::memory_order_relaxed);
        if (g_stats_on.load(std::memory_order_relaxed)) count_fault(*claimer, fault.address);
        t_retry.address = 0;
        return platform::FaultAction::kResume;
      }
    }
  }
  const RetryMarker now{fault.address, change_count(fault.address), protection_generation()};
  if (t_retry.address != now.address || t_retry.changes != now.changes || t_retry.generation != now.generation) {
    t_retry = now;
    return platform::FaultAction::kResume;
  }
  t_retry.address = 0;
  if (fault.write) record_unclaimed(fault.address);
  return platform::FaultAction::kContinueSearch;
}

// ---- host-access windows ----

std::int32_t take_host_slot(std::uint64_t address, std::uint64_t size) {
  const std::uint64_t start = address & ~(kPage - 1);
  const std::uint64_t end = (address + size + kPage - 1) & ~(kPage - 1);
  for (std::int32_t i = 0; i < kHostSlots; ++i) {
    if (g_host[i].end.load(std::memory_order_acquire) != 0) continue;
    std::uint64_t expected = 0;
    if (!g_host[i].start.compare_exchange_strong(expected, start | 1, std::memory_order_acq_rel)) continue;
    g_host[i].start.store(start, std::memory_order_release);
    g_host[i].end.store(end, std::memory_order_release);
    return i;
  }
  g_overflow.fetch_add(1, std::memory_order_acq_rel);
  return kHostSlots;
}

void release_host_slot(std::int32_t slot) {
  if (slot < 0) return;
  if (slot >= kHostSlots) {
    g_overflow.fetch_sub(1, std::memory_order_acq_rel);
    return;
  }
  g_host[slot].end.store(0, std::memory_order_release);
  g_host[slot].start.store(0, std::memory_order_release);
}

bool host_window_overlaps(std::uint64_t start, std::uint64_t end) {
  for (const HostSlot& s : g_host) {
    const std::uint64_t e = s.end.load(std::memory_order_acquire);
    if (e == 0) continue;
    const std::uint64_t b = s.start.load(std::memory_order_acquire) & ~std::uint64_t{1};
    if (b < end && start < e) return true;
  }
  return false;
}

// Only the regions' overlaps are walked: host changes can span gigabytes.
void lift_guards_in(std::uint64_t start, std::uint64_t end) {
  for_each_region([&](Region& r) {
    const std::uint64_t a = std::max(start, r.base), b = std::min(end, r.base + r.page_count * kPage);
    for (std::uint64_t p = a; p < b; p += kPage)
      if (test(r.guard, (p - r.base) / kPage)) guard_touched(p);
  });
}

struct Gauges {
  Gauges() {
    diag::register_gauge("mem.ww.faults", [] { return static_cast<std::int64_t>(g_claimed.load()); });
    diag::register_gauge("mem.ww.regions", [] { return static_cast<std::int64_t>(g_count.load()); });
  }
  ~Gauges() {
    diag::unregister_gauge("mem.ww.faults");
    diag::unregister_gauge("mem.ww.regions");
  }
};
Gauges g_gauges;

}  // namespace

void drain_fault_log() {
  if (g_ring_read.load(std::memory_order_acquire) == g_ring_write.load(std::memory_order_acquire)) return;
  std::lock_guard lock(g_drain_lock);
  for (;;) {
    const std::uint64_t seq = g_ring_read.load(std::memory_order_relaxed);
    Record& r = g_ring[seq % kRing];
    if (r.ready.load(std::memory_order_acquire) != seq + 1) break;
    if (r.kind == RecordKind::kUnclaimed) {
      log::message(log::kError, "mem.ww",
                   "unclaimed write fault at %llx (protection %lx): region %llx (+%llu pages) prot %d valid %d guard %d ban %d releasing %d",
                   static_cast<ull>(r.address), protection_code(r.address), static_cast<ull>(r.region),
                   static_cast<ull>(r.pages), r.prot, r.valid, r.guard, r.ban, r.releasing);
    } else {
      write_stats_report(r.window_ms);
    }
    g_ring_read.store(seq + 1, std::memory_order_release);
  }
}

Region* register_region(std::uint64_t address, std::uint64_t size) {
  if (size == 0) return nullptr;
  static const bool vamm_write_watch = config::get_bool("memory", "vamm_write_watch", true);
  static const bool stats = config::get_bool("diag", "ww_stats", false);
  g_stats_on.store(stats, std::memory_order_relaxed);
  const std::uint64_t start = address & ~(kPage - 1);
  const std::uint64_t end = (address + size + kPage - 1) & ~(kPage - 1);
  if (end <= start) return nullptr;
  const std::uint64_t alias = alias_base();
  const bool in_alias = start >= alias && end <= alias + kAliasSize;
  if (in_alias) {
    if (!vamm_write_watch) return nullptr;
  } else if (!heap_created() || start < kHeapBase || end > kHeapBase + heap_reserved_size()) {
    return nullptr;
  }

  auto region = std::make_unique<Region>();
  region->base = start;
  region->page_count = (end - start) / kPage;
  region->word_count = (region->page_count + 63) / 64;
  for (auto* bits : {&region->prot, &region->valid, &region->written, &region->ban, &region->guard})
    *bits = std::make_unique<Word[]>(region->word_count);
  region->releasing = std::make_unique<std::atomic<std::uint16_t>[]>(region->page_count);
  region->changes = std::make_unique<std::atomic<std::uint32_t>[]>(region->page_count);
  // No operating-system write watch here: the alias window is tracked through
  // protection faults like the heap.
  region->os_watch = false;
  region->in_heap = !in_alias;
  start_logger();

  {
    std::lock_guard lock(g_table_mutex);
    static const bool installed =
        platform::set_fault_handler(platform::FaultSlot::kWriteTracking, fault_handler, nullptr);
    if (!installed) {
      log::message(log::kWarn, "mem.ww", "AddVectoredExceptionHandler failed: no write tracking");
      return nullptr;
    }
    int slot = -1;
    for (int i = 0; i < kMaxRegions; ++i) {
      if (!g_table[i].load(std::memory_order_acquire)) {
        slot = i;
        break;
      }
    }
    if (slot < 0) {
      log::message(log::kWarn, "mem.ww", "region table full (%d): no write tracking for %llx", kMaxRegions,
                   static_cast<ull>(start));
      return nullptr;
    }
    region->slot = slot;
    g_slot_base[slot].store(start);
    g_slot_faults[slot].store(0);
    g_table[slot].exchange(region.get(), std::memory_order_acq_rel);
    if (g_high.load() < slot + 1) g_high.store(slot + 1, std::memory_order_release);
    g_count.fetch_add(1, std::memory_order_acq_rel);
  }
  for (const AliasView& view : alias_views()) {
    const std::uint64_t a = std::max(start, kHeapBase + view.offset);
    const std::uint64_t b = std::min(end, kHeapBase + view.offset + view.size);
    const std::uint64_t first = (a + kPage - 1) & ~(kPage - 1), last = b & ~(kPage - 1);
    for (std::uint64_t p = first; p < last; p += kPage) set(region->ban, (p - start) / kPage);
  }
  return region.release();
}

void unregister_region(Region* region) {
  if (!region) return;
  std::unique_ptr<Region> owned(region);
  {
    ExclusiveHold hold(region->lock);
    for (std::uint64_t p = 0; p < region->page_count;) {
      if (!test(region->prot, p)) {
        ++p;
        continue;
      }
      std::uint64_t q = p + 1;
      while (q < region->page_count && test(region->prot, q)) ++q;
      for (std::uint64_t i = p; i < q; ++i) {
        clear(region->prot, i);
        clear(region->guard, i);
      }
      g_armed_runs.fetch_sub(1, std::memory_order_relaxed);
      platform::protect_untracked(page_address(*region, p), (q - p) * kPage, platform::Access::kReadWrite);
      p = q;
    }
  }
  {
    std::lock_guard lock(g_table_mutex);
    g_table[region->slot].store(nullptr, std::memory_order_release);
    g_count.fetch_sub(1, std::memory_order_acq_rel);
  }
  while (g_handlers.load(std::memory_order_acquire) != 0) sched_yield();
}

std::uint64_t region_base(const Region* region) { return region ? region->base : 0; }
std::uint64_t page_count(const Region* region) { return region ? region->page_count : 0; }
bool is_os_watched(const Region* region) { return region && region->os_watch; }

bool arm_range(Region* region, std::uint64_t first, std::uint64_t count) {
  if (!in_region(region, first, count)) return false;
  const bool timed = diag::category_timing_on();
  const std::uint64_t t0 = timed ? diag::now_ticks() : 0;
  Region& r = *region;
  const std::uint64_t end = first + count;
  const std::uint64_t address = page_address(r, first), size = count * kPage;
  const std::uint64_t generation = protection_generation();
  const std::uint8_t writable = range_writable(address, size);

  bool ok = false;
  {
    ExclusiveHold hold(r.lock);
    [&] {
      if (any_in(r.ban, first, end) || g_overflow.load() != 0 || host_window_overlaps(address, address + size) ||
          writable == 0)
        return;
      if (writable == 1 && generation == protection_generation()) {
        if (any_in(r.guard, first, end)) return;
        bool shared_armed = false;
        for_each_region([&](Region& other) {
          if (&other == &r || shared_armed) return;
          const std::uint64_t a = std::max(address, other.base);
          const std::uint64_t b = std::min(address + size, other.base + other.page_count * kPage);
          for (std::uint64_t p = a; p < b && !shared_armed; p += kPage)
            if (test(other.prot, (p - other.base) / kPage)) shared_armed = true;
        });
        if (shared_armed) return;
      } else {
        for (std::uint64_t a = address; a < address + size;) {
          platform::Block block;
          if (!platform::query(a, &block) || block.state != platform::BlockState::kCommitted) return;
          // Outside the heap only private memory is armed: a view of the
          // heap's section there is also written through the heap's own
          // address, which no fault here would notice.
          if (!r.in_heap && block.type_code != platform::kTypePrivate) return;
          const std::uint64_t stop = std::min(block.base + block.size, address + size);
          if (block.access == platform::Access::kRead) {
            if (!all_in(r.prot, (a - r.base) / kPage, (stop - r.base + kPage - 1) / kPage)) return;
          } else if (block.access != platform::Access::kReadWrite) {
            return;
          }
          a = stop;
        }
      }
      const std::int64_t before = runs_starting(r, first, end);
      const std::int64_t after = prot_at(r, static_cast<std::int64_t>(first) - 1) ? 0 : 1;
      const std::int64_t delta = after - before;
      if (delta > 0 && g_armed_runs.load(std::memory_order_relaxed) + delta > armed_run_limit()) {
        if (!g_budget_logged.exchange(true))
          log::message(log::kWarn, "mem.ww",
                       "arming %llx (+%llu pages) refused: %lld armed runs would split the host's mappings past vm.max_map_count (%lld); raise vm.max_map_count to track more",
                       static_cast<ull>(address), static_cast<ull>(count),
                       static_cast<long long>(g_armed_runs.load() + delta), static_cast<long long>(detail::max_map_count()));
        return;
      }
      for (std::uint64_t p = first; p < end; ++p) {
        set(r.prot, p);
        set(r.valid, p);
      }
      if (!platform::protect_untracked(address, size, platform::Access::kRead)) {
        const int error = errno;
        for (std::uint64_t p = first; p < end; ++p) {
          clear(r.valid, p);
          clear(r.prot, p);
        }
        platform::protect_untracked(address, size, platform::Access::kReadWrite);
        log::message(log::kWarn, "mem.ww", "arming %llx (+%llu pages) failed: mprotect error %d%s",
                     static_cast<ull>(address), static_cast<ull>(count), error,
                     error == ENOMEM ? " (the host's mapping limit vm.max_map_count is reached)" : "");
        return;
      }
      g_armed_runs.fetch_add(delta, std::memory_order_relaxed);
      std::uint64_t lo = r.armed_first_word.load(), hi = r.armed_last_word.load();
      if (lo == kNoWord || first / 64 < lo) r.armed_first_word.store(first / 64);
      if (lo == kNoWord || (end - 1) / 64 > hi) r.armed_last_word.store((end - 1) / 64);
      ok = true;
    }();
  }
  if (timed) diag::add_category_time(kCategoryArming, diag::now_ticks() - t0);
  return ok;
}

bool range_valid(const Region* region, std::uint64_t first, std::uint64_t count) {
  return in_region(region, first, count) && all_in(region->valid, first, first + count);
}

bool page_valid(const Region* region, std::uint64_t page) {
  return region && page < region->page_count && test(region->valid, page);
}

bool any_valid(const Region* region, std::uint64_t first, std::uint64_t count) {
  if (!region || count == 0 || first >= region->page_count) return false;
  return any_in(region->valid, first, first + std::min(count, region->page_count - first));
}

bool page_banned(const Region* region, std::uint64_t page) {
  return !region || page >= region->page_count || test(region->ban, page);
}

void invalidate_range(Region* region, std::uint64_t first, std::uint64_t count) {
  if (!region || first >= region->page_count) return;
  const std::uint64_t end = first + std::min(count, region->page_count - first);
  for (std::uint64_t p = first; p < end; ++p) clear(region->valid, p);
}

bool range_armed(const Region* region, std::uint64_t first, std::uint64_t count) {
  return in_region(region, first, count) && all_in(region->prot, first, first + count);
}

bool range_valid_or_armed(const Region* region, std::uint64_t first, std::uint64_t count, const std::uint64_t* mask) {
  if (!in_region(region, first, count) || !mask) return false;
  for (std::uint64_t p = first; p < first + count; ++p) {
    if (test(region->valid, p)) continue;
    if (test(region->prot, p) && (mask[p / 64] & bit(p))) continue;
    return false;
  }
  return true;
}

bool guard_range(Region* region, std::uint64_t first, std::uint64_t count) {
  if (!in_region(region, first, count) || region->os_watch) return false;
  Region& r = *region;
  const std::uint64_t end = first + count;
  const std::uint64_t address = page_address(r, first), size = count * kPage;
  ExclusiveHold hold(r.lock);
  if (!all_in(r.prot, first, end) || any_in(r.ban, first, end) || g_overflow.load() != 0 ||
      host_window_overlaps(address, address + size))
    return false;
  for (std::uint64_t p = first; p < end; ++p) set(r.guard, p);
  if (!platform::protect_untracked(address, size, platform::Access::kNone)) {
    platform::protect_untracked(address, size, platform::Access::kRead);
    for (std::uint64_t p = first; p < end; ++p) clear(r.guard, p);
    return false;
  }
  return true;
}

void unguard_range(Region* region, std::uint64_t first, std::uint64_t count) {
  if (!region || first >= region->page_count) return;
  Region& r = *region;
  const std::uint64_t end = first + std::min(count, r.page_count - first);
  if (!any_in(r.guard, first, end)) return;
  ExclusiveHold hold(r.lock);
  for (std::uint64_t p = first; p < end;) {
    if (!test(r.guard, p)) {
      ++p;
      continue;
    }
    std::uint64_t q = p + 1;
    while (q < end && test(r.guard, q)) ++q;
    platform::protect_untracked(page_address(r, p), (q - p) * kPage, platform::Access::kRead);
    for (std::uint64_t i = p; i < q; ++i) {
      clear(r.guard, i);
      note_access_widened(r, i);
    }
    p = q;
  }
}

void set_guard_callback(GuardCallback callback) { g_guard_callback.store(callback, std::memory_order_release); }

void mark_page_written(Region* region, std::uint64_t page) {
  if (!region || page >= region->page_count) return;
  Region& r = *region;
  ExclusiveHold hold(r.lock);
  if (test(r.prot, page)) {
    note_page_disarmed(r, page);
    clear(r.prot, page);
    // An unarmed page must take writes: nothing would claim its next fault.
    if (!r.os_watch) {
      clear(r.guard, page);
      platform::protect_untracked(page_address(r, page), kPage, platform::Access::kReadWrite);
      note_access_widened(r, page);
    }
  }
  clear(r.valid, page);
  set(r.written, page);
}

void scan_written(Region* region, std::vector<std::uint64_t>&) {
  // Only operating-system watched regions are scanned; this host has none.
  (void)region;
}

void poll_written(Region* region, std::vector<std::uint64_t>& out) {
  if (!region) return;
  Region& r = *region;
  ExclusiveHold hold(r.lock);
  std::uint64_t lo = kNoWord, hi = 0;
  for (std::uint64_t w = 0; w < r.word_count; ++w) {
    if (r.prot[w].load(std::memory_order_relaxed) == 0) continue;
    if (lo == kNoWord) lo = w;
    hi = w;
  }
  r.armed_first_word.store(lo);
  r.armed_last_word.store(hi);
  for (std::uint64_t w = 0; w < r.word_count; ++w) {
    std::uint64_t bits = r.written[w].exchange(0, std::memory_order_acq_rel);
    while (bits) {
      const std::uint64_t page = w * 64 + static_cast<std::uint64_t>(__builtin_ctzll(bits));
      bits &= bits - 1;
      if (page < r.page_count) out.push_back(page);
    }
  }
}

Counters take_counters() {
  return Counters{g_invalidated.exchange(0), g_failed_reads.exchange(0)};
}

void set_poll_paused(bool paused) { g_poll_paused.store(paused); }
std::uint64_t guard_hits() { return g_guard_hits.load(); }
std::uint64_t claimed_faults() { return g_claimed.load(); }
std::uint64_t claim_spins() { return g_spins.load(); }

std::int32_t begin_host_change(std::uint64_t address, std::uint64_t size) {
  if (size == 0) return -1;
  const std::int32_t slot = take_host_slot(address, size);
  if (g_count.load(std::memory_order_acquire) == 0) return slot;
  const std::uint64_t start = address & ~(kPage - 1);
  const std::uint64_t end = (address + size + kPage - 1) & ~(kPage - 1);
  ScanHold scan;
  lift_guards_in(start, end);
  for_each_region([&](Region& r) {
    const std::uint64_t a = std::max(start, r.base), b = std::min(end, r.base + r.page_count * kPage);
    if (a >= b) return;
    SharedHold hold(r.lock);
    for (std::uint64_t p = (a - r.base) / kPage; p < (b - r.base) / kPage; ++p)
      if (test(r.prot, p)) claim_page(r, p);
  });
  return slot;
}

void end_host_change(std::int32_t slot) { release_host_slot(slot); }

std::int32_t begin_host_read(std::uint64_t address, std::uint64_t size) {
  if (size == 0) return -1;
  const std::int32_t slot = take_host_slot(address, size);
  if (g_count.load(std::memory_order_acquire) == 0) return slot;
  ScanHold scan;
  lift_guards_in(address & ~(kPage - 1), (address + size + kPage - 1) & ~(kPage - 1));
  return slot;
}

void end_host_read(std::int32_t slot) { release_host_slot(slot); }

void host_wrote_range(std::uint64_t address, std::uint64_t size, bool ban) {
  if (size == 0 || g_count.load(std::memory_order_acquire) == 0) return;
  const std::uint64_t start = address & ~(kPage - 1);
  const std::uint64_t end = (address + size + kPage - 1) & ~(kPage - 1);
  ScanHold scan;
  for_each_region([&](Region& r) {
    const std::uint64_t a = std::max(start, r.base), b = std::min(end, r.base + r.page_count * kPage);
    if (a >= b) return;
    const std::uint64_t p0 = (a - r.base) / kPage, p1 = (b - r.base) / kPage;
    SharedHold hold(r.lock);
    if (ban)
      for (std::uint64_t p = p0; p < p1; ++p) set(r.ban, p);
    if (!any_in(r.prot, p0, p1) && !any_in(r.valid, p0, p1)) return;
    for (std::uint64_t p = p0; p < p1; ++p) {
      if (test(r.valid, p)) g_invalidated.fetch_add(1, std::memory_order_relaxed);
      if (test(r.guard, p)) {
        platform::protect_untracked(page_address(r, p), kPage, platform::Access::kRead);
        clear(r.guard, p);
        note_access_widened(r, p);
      }
      if (test(r.prot, p)) claim_page(r, p);
      clear(r.valid, p);
      set(r.written, p);
    }
  });
}

void heap_gains_alias(std::uint64_t offset, std::uint64_t size) { host_wrote_range(kHeapBase + offset, size, true); }

}  // namespace vexa::mem::ww
