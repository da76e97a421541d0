#include "kernel/guest_heap.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <semaphore.h>
#include <string>
#include <thread>

#include "config/log.h"
#include "config/settings.h"
#include "diag/immortal.h"
#include "kernel/address_space.h"
#include "kernel/mem_internal.h"
#include "kernel/write_tracking.h"
#include "platform/host_thread.h"

namespace vexa::mem {
namespace {

using ull = unsigned long long;
using detail::Heap;

// ---- fault log ----
// The fault handler runs inside a signal handler and cannot log. It leaves a
// record in this ring and posts a semaphore; a small thread (and every
// ordinary heap call) writes the records out in order.

enum class FaultKind : std::uint32_t { kCommitted, kWidening, kCommitFailed };

struct FaultRecord {
  std::atomic<std::uint64_t> ready{0};  // sequence number + 1 once written
  FaultKind kind = FaultKind::kCommitted;
  int error = 0;
  std::uint32_t count = 0;
  std::uint64_t address = 0;
  std::uint64_t block_bytes = 0;
  std::uint64_t block_offset = 0;
  std::uint64_t host_committed = 0;
  std::uint64_t high_water = 0;
};

constexpr std::uint64_t kRing = 64;
FaultRecord g_ring[kRing];
std::atomic<std::uint64_t> g_ring_write{0};
std::atomic<std::uint64_t> g_ring_read{0};
std::atomic<std::uint64_t> g_ring_dropped{0};
std::mutex g_drain_lock;
sem_t g_fault_sem;
std::once_flag g_logger_once;

void record_fault(std::uint32_t count, std::uint64_t address, std::uint64_t block_bytes, std::uint64_t block_offset,
                  std::uint64_t host_committed, std::uint64_t high_water, FaultKind kind = FaultKind::kCommitted,
                  int error = 0) {
  std::uint64_t seq = g_ring_write.load(std::memory_order_relaxed);
  do {
    if (seq - g_ring_read.load(std::memory_order_acquire) >= kRing) {
      g_ring_dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  } while (!g_ring_write.compare_exchange_weak(seq, seq + 1, std::memory_order_acq_rel));
  FaultRecord& r = g_ring[seq % kRing];
  r.kind = kind;
  r.error = error;
  r.count = count;
  r.address = address;
  r.block_bytes = block_bytes;
  r.block_offset = block_offset;
  r.host_committed = host_committed;
  r.high_water = high_water;
  r.ready.store(seq + 1, std::memory_order_release);
  sem_post(&g_fault_sem);
}

void start_fault_logger() {
  std::call_once(g_logger_once, [] {
    sem_init(&g_fault_sem, 0, 0);
    platform::start_thread([] {
      log::set_thread_name("heap-fault-log");
      for (;;) {
        if (sem_wait(&g_fault_sem) != 0 && errno == EINTR) continue;
        drain_fault_log();
      }
    }).detach();
  });
}

// ---- the host's mapping limit ----

const char* map_limit_hint(int error) {
  return error == ENOMEM ? " (the host's limit of memory mappings, vm.max_map_count, is reached; raise it, for "
                           "example with sysctl -w vm.max_map_count=1048576)"
                         : "";
}

// ---- helpers over the books ----

bool bit(const std::vector<std::uint64_t>& bits, std::uint64_t page) { return (bits[page / 64] >> (page % 64)) & 1; }
void set_bit(std::vector<std::uint64_t>& bits, std::uint64_t page, bool on) {
  if (on) bits[page / 64] |= std::uint64_t{1} << (page % 64);
  else bits[page / 64] &= ~(std::uint64_t{1} << (page % 64));
}

void mark_host_committed(Heap& h, std::uint64_t first, std::uint64_t end) {
  std::atomic<std::uint64_t>* bits = h.host_bits.load(std::memory_order_acquire);
  std::uint64_t newly = 0;
  for (std::uint64_t p = first; p < end; ++p) {
    std::uint64_t mask = std::uint64_t{1} << (p % 64);
    if (!(bits[p / 64].fetch_or(mask, std::memory_order_acq_rel) & mask)) ++newly;
  }
  h.host_committed.fetch_add(newly * kPage, std::memory_order_relaxed);
}

void log_lazy_failure(std::uint64_t page, std::uint64_t pages, int error) {
  log::message(log::kError, "mem", "lazy commit [%llx, +%llx): VirtualAlloc failed, error %lu%s",
               static_cast<ull>(page * kPage), static_cast<ull>(pages * kPage), static_cast<unsigned long>(error),
               map_limit_hint(error));
}

void set_up_books(Heap& h, std::uint64_t size) {
  std::uint64_t pages = size / kPage;
  std::uint64_t words = (pages + 63) / 64;
  h.reserved = size;
  h.committed.assign(words, 0);
  h.access.assign(pages, kHeapNever);
  h.host_storage = std::make_unique<std::atomic<std::uint64_t>[]>(words);
  for (std::uint64_t i = 0; i < words; ++i) h.host_storage[i].store(0, std::memory_order_relaxed);
  h.host_bits.store(h.host_storage.get(), std::memory_order_release);
  h.host_words.store(words, std::memory_order_release);
  h.high_water.store(0);
  h.host_committed.store(0);
  h.runs.store(0);
  h.widening.store(false);
  // A sixteenth of the host's mappings for separate runs; then chunks of at
  // least 2 MiB, at most 2048 of them over the whole heap.
  h.run_budget.store(std::max<std::int64_t>(256, detail::max_map_count() / 16));
  std::uint64_t chunk = 2 << 20;
  while (chunk < size / 2048) chunk <<= 1;
  h.chunk_pages.store(chunk / kPage);
  h.instance.fetch_add(1, std::memory_order_relaxed);
  std::int64_t mb = config::get_int("memory", "heap_commit_mb", 0);
  h.eager_limit = mb > 0 ? static_cast<std::uint64_t>(mb) << 20 : 0;
  start_fault_logger();
  static std::once_flag installed;
  std::call_once(installed, [] {
    if (!platform::set_fault_handler(platform::FaultSlot::kHeapCommit, heap_fault_handler, nullptr))
      log::message(log::kWarn, "mem", "AddVectoredExceptionHandler failed: the heap cannot commit lazily");
  });
}

// The last heap fault this thread let run again (see heap_fault_handler).
struct Retry {
  std::uint64_t address;
  std::uint64_t instance;
  std::uint64_t generation;  // protection changes since: a different situation
};
thread_local Retry t_retry __attribute__((tls_model("initial-exec"))) = {0, 0, 0};

bool inside(const Heap& h, std::uint64_t offset, std::uint64_t size) {
  return offset <= h.reserved && size <= h.reserved - offset;
}

std::atomic<bool> g_widening_noted{false};

// Commits what a first touch of [first, end) needs, without a lock (the
// fault handler runs it). Past the run budget the range widens to whole
// chunks below the high-water mark, so runs merge instead of multiplying;
// when the host refuses for want of mappings, every gap below the
// high-water mark is filled, which only ever merges mappings.
bool commit_touched(Heap& h, std::uint64_t first, std::uint64_t end, std::uint64_t* fail_page,
                    std::uint64_t* fail_pages, int* error, bool* widened) {
  const std::uint64_t limit = h.high_water.load(std::memory_order_acquire) / kPage;
  *widened = false;
  if (!h.widening.load(std::memory_order_relaxed) &&
      h.runs.load(std::memory_order_relaxed) >= h.run_budget.load(std::memory_order_relaxed))
    h.widening.store(true, std::memory_order_relaxed);
  if (h.widening.load(std::memory_order_relaxed) && end <= limit) {
    const std::uint64_t chunk = h.chunk_pages.load(std::memory_order_relaxed);
    first = first / chunk * chunk;
    end = std::min((end + chunk - 1) / chunk * chunk, limit);
    *widened = true;
  }
  if (detail::lazy_commit_raw(h, first, end, fail_page, fail_pages, error)) return true;
  if (*error != ENOMEM || end > limit) return false;
  *widened = true;
  return detail::lazy_commit_raw(h, 0, limit, fail_page, fail_pages, error);
}

}  // namespace

namespace detail {

std::int64_t max_map_count() {
  static const std::int64_t value = [] {
    std::int64_t v = 65530;
    if (FILE* f = std::fopen("/proc/sys/vm/max_map_count", "re")) {
      long long read = 0;
      if (std::fscanf(f, "%lld", &read) == 1 && read > 0) v = read;
      std::fclose(f);
    }
    return v;
  }();
  return value;
}

Heap& heap() {
  // Never destroyed: the fault handler reads it until the process ends.
  static diag::Immortal<Heap> h;
  return h.value;
}

bool heap_fast_range(const Heap& h, std::uint64_t address, std::uint64_t size) {
  return fast_query() && h.reserved != 0 && address >= kHeapBase && address - kHeapBase <= h.reserved &&
         size <= h.reserved - (address - kHeapBase);
}

bool host_committed_page(const Heap& h, std::uint64_t page) {
  std::atomic<std::uint64_t>* bits = h.host_bits.load(std::memory_order_acquire);
  if (!bits || page / 64 >= h.host_words.load(std::memory_order_acquire)) return false;
  return (bits[page / 64].load(std::memory_order_acquire) >> (page % 64)) & 1;
}

bool lazy_commit_raw(Heap& h, std::uint64_t first, std::uint64_t end, std::uint64_t* fail_page,
                     std::uint64_t* fail_pages, int* error) {
  std::uint64_t p = first;
  while (p < end) {
    if (host_committed_page(h, p)) {
      ++p;
      continue;
    }
    std::uint64_t run_end = p + 1;
    while (run_end < end && !host_committed_page(h, run_end)) ++run_end;
    if (!platform::protect_untracked(kHeapBase + p * kPage, (run_end - p) * kPage, platform::Access::kReadWrite)) {
      *fail_page = p;
      *fail_pages = run_end - p;
      *error = errno;
      return false;
    }
    const bool joins_left = p > 0 && host_committed_page(h, p - 1);
    const bool joins_right = host_committed_page(h, run_end);
    h.runs.fetch_add(1 - (joins_left ? 1 : 0) - (joins_right ? 1 : 0), std::memory_order_relaxed);
    mark_host_committed(h, p, run_end);
    p = run_end;
  }
  return true;
}

void heap_release_all() {
  Heap& h = heap();
  std::lock_guard lock(h.lock);
  for (const auto& [address, view] : h.aliases) {
    int error = 0;
    if (!platform::unmap_view(address, view.size, &error))
      log::message(log::kError, "mem", "shutdown: UnmapViewOfFile(alias %llx) failed, error %lu",
                   static_cast<ull>(address), static_cast<unsigned long>(error));
  }
  h.aliases.clear();
  h.used.clear();
  for (const auto& [address, size] : h.views) platform::unmap_view(address, size, nullptr);
  h.views.clear();
  if (h.reserved) {
    int error = 0;
    // The primary view and a private reservation both go with one unmap.
    if (!platform::release(kHeapBase, h.reserved, &error))
      log::message(log::kError, "mem", "shutdown: UnmapViewOfFile(heap) failed, error %lu",
                   static_cast<unsigned long>(error));
  }
  h.section.reset();
  // The fault handler may still look at the bits: stop it first.
  h.high_water.store(0, std::memory_order_release);
  h.host_words.store(0, std::memory_order_release);
  h.host_bits.store(nullptr, std::memory_order_release);
  h.host_storage.reset();
  h.committed.clear();
  h.access.clear();
  h.reserved = 0;
  h.host_committed.store(0);
  h.runs.store(0);
  h.eager_limit = 0;
}

}  // namespace detail

void drain_fault_log() {
  if (g_ring_read.load(std::memory_order_acquire) == g_ring_write.load(std::memory_order_acquire)) return;
  std::lock_guard lock(g_drain_lock);
  for (;;) {
    std::uint64_t seq = g_ring_read.load(std::memory_order_relaxed);
    FaultRecord& r = g_ring[seq % kRing];
    if (r.ready.load(std::memory_order_acquire) != seq + 1) break;
    switch (r.kind) {
      case FaultKind::kCommitted:
        log::message(log::kInfo, "mem", "heap fault #%u at %llx: committed %llu KiB at +%llx (real %llu MiB of %llu)",
                     r.count, static_cast<ull>(r.address), static_cast<ull>(r.block_bytes >> 10),
                     static_cast<ull>(r.block_offset), static_cast<ull>(r.host_committed >> 20),
                     static_cast<ull>(r.high_water >> 20));
        break;
      case FaultKind::kWidening:
        log::message(log::kWarn, "mem",
                     "heap: %llu separate committed runs near the host's mapping limit (vm.max_map_count %lld): a first "
                     "touch now commits the %llu KiB around it",
                     static_cast<ull>(r.host_committed), static_cast<long long>(detail::max_map_count()),
                     static_cast<ull>(r.block_bytes >> 10));
        break;
      case FaultKind::kCommitFailed:
        log::message(log::kError, "mem", "heap fault at %llx: lazy commit [%llx, +%llx) failed, error %d%s",
                     static_cast<ull>(r.address), static_cast<ull>(r.block_offset), static_cast<ull>(r.block_bytes),
                     r.error, map_limit_hint(r.error));
        break;
    }
    g_ring_read.store(seq + 1, std::memory_order_release);
  }
}

bool heap_create(std::uint64_t size) {
  if (!initialised() && !init(InitOptions{0, true})) return false;
  drain_fault_log();
  Heap& h = detail::heap();
  std::lock_guard lock(h.lock);
  if (h.reserved) return true;
  if (size == 0) size = default_heap_size();
  if (size == 0) {
    log::message(log::kError, "mem", "heap_create: no size given and no configured default");
    return false;
  }
  std::uint64_t rounded = (size + kBlock64K - 1) & ~(kBlock64K - 1);
  if (rounded < size || rounded > kHeapLimit) {
    log::message(log::kError, "mem", "heap_create: %llu bytes exceed the heap region limit of %llu bytes",
                 static_cast<ull>(rounded < size ? size : rounded), static_cast<ull>(kHeapLimit));
    return false;
  }
  const std::uint64_t mib = rounded >> 20;
  const std::string setting = config::get_string("memory", "heap_section", "auto");
  const bool strict = setting == "1";
  // A native Linux process is never under Wine; "auto" therefore means a section.
  std::string reason = "[memory] heap_section = 0";
  if (setting != "0") {
    int error = 0;
    platform::Section section = platform::Section::create(rounded, "vexa-guest-heap", &error);
    if (!section.valid()) {
      if (strict) {
        log::message(log::kError, "mem", "heap_create: CreateFileMapping(%llu MiB) failed, error %lu", static_cast<ull>(mib),
                     static_cast<unsigned long>(error));
        return false;
      }
      log::message(log::kWarn, "mem", "heap_create: CreateFileMapping(%llu MiB) failed, error %lu: private memory instead (no alias views)",
                   static_cast<ull>(mib), static_cast<unsigned long>(error));
      reason = "CreateFileMapping failed";
    } else {
      std::uint64_t landed = 0;
      switch (platform::map_view_fixed(section, 0, rounded, kHeapBase, platform::Access::kNone, &landed, &error)) {
        case platform::ReserveStatus::kOk:
          h.section = std::move(section);
          set_up_books(h, rounded);
          log::message(log::kInfo, "mem", "heap: section of %llu MiB, primary view at %llx", static_cast<ull>(mib),
                       static_cast<ull>(kHeapBase));
          return true;
        case platform::ReserveStatus::kElsewhere:
          log::message(log::kError, "mem", "heap_create: primary view landed at %p, not %llx", reinterpret_cast<void*>(landed),
                       static_cast<ull>(kHeapBase));
          return false;
        case platform::ReserveStatus::kFailed:
          if (strict) {
            log::message(log::kError, "mem", "heap_create: MapViewOfFileEx at %llx failed, error %lu",
                         static_cast<ull>(kHeapBase), static_cast<unsigned long>(error));
            return false;
          }
          log::message(log::kWarn, "mem", "heap_create: MapViewOfFileEx(%llu MiB) at %llx failed, error %lu: private memory instead (no alias views)",
                       static_cast<ull>(mib), static_cast<ull>(kHeapBase), static_cast<unsigned long>(error));
          reason = "MapViewOfFileEx failed";
          break;
      }
    }
  }
  std::uint64_t landed = 0;
  int error = 0;
  if (platform::reserve_fixed(kHeapBase, rounded, &landed, &error, /*tracked=*/false) != platform::ReserveStatus::kOk) {
    log::message(log::kError, "mem", "heap_create: VirtualAlloc(MEM_RESERVE %llu MiB) at %llx failed, error %lu",
                 static_cast<ull>(mib), static_cast<ull>(kHeapBase), static_cast<unsigned long>(error));
    return false;
  }
  set_up_books(h, rounded);
  log::message(log::kInfo, "mem", "heap: private memory of %llu MiB at %llx, no section (%s): no alias views, pools import at their own address",
               static_cast<ull>(mib), static_cast<ull>(kHeapBase), reason.c_str());
  return true;
}

bool heap_commit(std::uint64_t offset, std::uint64_t size) {
  drain_fault_log();
  Heap& h = detail::heap();
  std::lock_guard lock(h.lock);
  if (!h.reserved) {
    log::message(log::kWarn, "mem", "heap_commit: no heap");
    return false;
  }
  if (size == 0) return true;
  if (!inside(h, offset, size)) {
    log::message(log::kError, "mem", "heap_commit: [%llx, +%llx) is outside the %llu MiB section", static_cast<ull>(offset),
                 static_cast<ull>(size), static_cast<ull>(h.reserved >> 20));
    return false;
  }
  const std::uint64_t p0 = offset / kPage, p1 = detail::page_ceil(offset + size) / kPage;
  // Pages the host holds but that lost access (decommitted, or re-protected)
  // become read-write again, as the books will say.
  for (std::uint64_t p = p0; p < p1;) {
    auto restorable = [&](std::uint64_t q) {
      return h.access[q] != kHeapReadWrite && h.access[q] != kHeapNever && detail::host_committed_page(h, q);
    };
    if (!restorable(p)) {
      ++p;
      continue;
    }
    std::uint64_t q = p + 1;
    while (q < p1 && restorable(q)) ++q;
    if (!platform::protect_untracked(kHeapBase + p * kPage, (q - p) * kPage, platform::Access::kReadWrite))
      log::message(log::kError, "mem", "heap_commit: VirtualProtect [%llx, +%llx) failed, error %lu",
                   static_cast<ull>(p * kPage), static_cast<ull>((q - p) * kPage), static_cast<unsigned long>(errno));
    p = q;
  }
  for (std::uint64_t p = p0; p < p1; ++p) {
    set_bit(h.committed, p, true);
    h.access[p] = kHeapReadWrite;
  }
  if (h.high_water.load() < p1 * kPage) h.high_water.store(p1 * kPage, std::memory_order_release);

  std::uint64_t eager_end = p1 * kPage;
  if (h.eager_limit != 0) eager_end = std::min(eager_end, std::max(h.eager_limit, kBlock64K));
  if (p0 * kPage < eager_end) {
    std::uint64_t e1 = detail::page_ceil(eager_end) / kPage;
    std::int32_t slot = ww::begin_host_change(kHeapBase + p0 * kPage, (e1 - p0) * kPage);
    std::uint64_t fp = 0, fn = 0;
    int error = 0;
    bool ok = detail::lazy_commit_raw(h, p0, e1, &fp, &fn, &error);
    ww::end_host_change(slot);
    if (!ok) {
      log_lazy_failure(fp, fn, error);
      return false;
    }
  }
  detail::bump_protection_generation();
  return true;
}

bool heap_decommit(std::uint64_t offset, std::uint64_t size) {
  drain_fault_log();
  Heap& h = detail::heap();
  std::lock_guard lock(h.lock);
  if (!h.reserved) return false;
  if (size == 0) return true;
  if (!inside(h, offset, size)) {
    log::message(log::kError, "mem", "heap_decommit: [%llx, +%llx) is outside the section", static_cast<ull>(offset),
                 static_cast<ull>(size));
    return false;
  }
  const std::uint64_t p0 = offset / kPage, p1 = detail::page_ceil(offset + size) / kPage;
  if (p1 * kPage >= h.high_water.load()) h.high_water.store(p0 * kPage, std::memory_order_release);
  std::int32_t slot = ww::begin_host_change(kHeapBase + p0 * kPage, (p1 - p0) * kPage);
  bool ok = true;
  for (std::uint64_t p = p0; p < p1;) {
    if (!bit(h.committed, p)) {
      ++p;
      continue;
    }
    std::uint64_t q = p + 1;
    while (q < p1 && bit(h.committed, q)) ++q;
    // Pages the host never committed are marked host-committed as they lose
    // access, so the fault handler cannot hand them back to the guest.
    if (!platform::protect_untracked(kHeapBase + p * kPage, (q - p) * kPage, platform::Access::kNone)) {
      log::message(log::kError, "mem", "heap_decommit [%llx, +%llx): VirtualProtect failed, error %lu",
                   static_cast<ull>(p * kPage), static_cast<ull>((q - p) * kPage), static_cast<unsigned long>(errno));
      ok = false;
      break;
    }
    mark_host_committed(h, p, q);
    for (std::uint64_t r = p; r < q; ++r) {
      set_bit(h.committed, r, false);
      h.access[r] = kHeapNoAccess;
    }
    detail::bump_protection_generation();
    p = q;
  }
  ww::end_host_change(slot);
  return ok;
}

bool lazy_commit(std::uint64_t first_page, std::uint64_t end_page) {
  Heap& h = detail::heap();
  if (first_page >= end_page) return true;
  std::uint64_t fp = 0, fn = 0;
  int error = 0;
  bool widened = false;
  if (!commit_touched(h, first_page, end_page, &fp, &fn, &error, &widened)) {
    log_lazy_failure(fp, fn, error);
    return false;
  }
  return true;
}

bool heap_created() {
  Heap& h = detail::heap();
  std::lock_guard lock(h.lock);
  return h.reserved != 0;
}

bool heap_is_section() {
  Heap& h = detail::heap();
  std::lock_guard lock(h.lock);
  return h.reserved != 0 && h.section.valid();
}

std::uint64_t heap_reserved_size() {
  Heap& h = detail::heap();
  std::lock_guard lock(h.lock);
  return h.reserved;
}

std::uint64_t heap_section_size() { return heap_reserved_size(); }

std::uint64_t heap_high_water() { return detail::heap().high_water.load(std::memory_order_acquire); }

std::uint64_t heap_extent() { return heap_high_water(); }

std::uint64_t heap_host_committed() { return detail::heap().host_committed.load(std::memory_order_relaxed); }

std::uint32_t heap_fault_count() { return detail::heap().faults.load(std::memory_order_relaxed); }

void* map_heap_view(std::uint64_t offset, std::uint64_t size) {
  Heap& h = detail::heap();
  std::lock_guard lock(h.lock);
  if ((offset & (kBlock64K - 1)) != 0 || size == 0 || !h.reserved || !h.section.valid() || !inside(h, offset, size))
    return nullptr;
  std::uint64_t fp = 0, fn = 0;
  int error = 0;
  if (!detail::lazy_commit_raw(h, offset / kPage, detail::page_ceil(offset + size) / kPage, &fp, &fn, &error)) {
    log_lazy_failure(fp, fn, error);
    return nullptr;
  }
  void* view = platform::map_view(h.section, offset, size, platform::Access::kReadWrite, &error);
  if (view) h.views[reinterpret_cast<std::uint64_t>(view)] = size;
  return view;
}

bool unmap_heap_view(void* view) {
  if (!view) return false;
  Heap& h = detail::heap();
  std::lock_guard lock(h.lock);
  auto it = h.views.find(reinterpret_cast<std::uint64_t>(view));
  if (it == h.views.end()) return false;
  if (!platform::unmap_view(it->first, it->second, nullptr)) return false;
  h.views.erase(it);
  return true;
}

namespace {

void record_alias(Heap& h, std::uint64_t address, std::uint64_t offset, std::uint64_t size) {
  h.aliases[address] = detail::AliasRecord{size, offset};
  h.used[address] = size;
  log::message(log::kInfo, "mem", "heap alias: section %llx (+%llx) at %llx", static_cast<ull>(offset), static_cast<ull>(size),
               static_cast<ull>(address));
}

// The used range that overlaps [candidate, candidate + size), if any.
bool overlapping_used(const Heap& h, std::uint64_t candidate, std::uint64_t size, std::uint64_t* used_end) {
  auto it = h.used.upper_bound(candidate);
  if (it != h.used.begin()) {
    auto prev = std::prev(it);
    if (prev->first + prev->second > candidate) {
      *used_end = prev->first + prev->second;
      return true;
    }
  }
  if (it != h.used.end() && it->first < candidate + size) {
    *used_end = it->first + it->second;
    return true;
  }
  return false;
}

}  // namespace

void* heap_alias(std::uint64_t offset, std::uint64_t size, std::uint64_t target, int access) {
  release_alias_guard();
  Heap& h = detail::heap();
  std::lock_guard lock(h.lock);
  if (!h.reserved || !h.section.valid()) {
    log::message(log::kWarn, "mem", "heap_alias: %s",
                 !h.reserved ? "no heap" : "the heap is private memory (no section): no alias views");
    return nullptr;
  }
  if ((offset & (kBlock64K - 1)) != 0 || (size & (kBlock64K - 1)) != 0 || size == 0 || !inside(h, offset, size)) {
    log::message(log::kWarn, "mem", "heap_alias: [%llx, +%llx) must be 64 KiB multiples inside the section",
                 static_cast<ull>(offset), static_cast<ull>(size));
    return nullptr;
  }
  if ((target & (kBlock64K - 1)) != 0) {
    log::message(log::kWarn, "mem", "heap_alias: target %llx is not 64 KiB aligned", static_cast<ull>(target));
    return nullptr;
  }
  std::uint64_t fp = 0, fn = 0;
  int error = 0;
  if (!detail::lazy_commit_raw(h, offset / kPage, (offset + size) / kPage, &fp, &fn, &error)) {
    log_lazy_failure(fp, fn, error);
    return nullptr;
  }
  const platform::Access view_access = access == 1 ? platform::Access::kRead : platform::Access::kReadWrite;
  ww::heap_gains_alias(offset, size);

  if (target) {
    std::uint64_t landed = 0;
    switch (platform::map_view_fixed(h.section, offset, size, target, view_access, &landed, &error)) {
      case platform::ReserveStatus::kFailed:
        log::message(log::kError, "mem", "heap_alias at %llx (section %llx, +%llx): MapViewOfFileEx failed, error %lu",
                     static_cast<ull>(target), static_cast<ull>(offset), static_cast<ull>(size),
                     static_cast<unsigned long>(error));
        return nullptr;
      case platform::ReserveStatus::kElsewhere:
        log::message(log::kError, "mem", "heap_alias: view landed at %p, not %llx", reinterpret_cast<void*>(landed),
                     static_cast<ull>(target));
        return nullptr;
      case platform::ReserveStatus::kOk: break;
    }
    record_alias(h, target, offset, size);
    return reinterpret_cast<void*>(target);
  }

  const std::uint64_t window = alias_base(), window_end = window + kAliasSize;
  std::uint64_t candidate = window;
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::uint64_t used_end = 0;
    while (overlapping_used(h, candidate, size, &used_end))
      candidate = std::max(candidate, (used_end + kBlock64K - 1) & ~(kBlock64K - 1));
    if (candidate + size > window_end || candidate + size < candidate) break;
    std::uint64_t landed = 0;
    if (platform::map_view_fixed(h.section, offset, size, candidate, view_access, &landed, &error) ==
        platform::ReserveStatus::kOk) {
      record_alias(h, candidate, offset, size);
      return reinterpret_cast<void*>(candidate);
    }
    log::message(log::kWarn, "mem", "heap_alias: %llx is taken (error %lu): marking it unusable", static_cast<ull>(candidate),
                 static_cast<unsigned long>(error));
    h.used[candidate] = size;
  }
  log::message(log::kError, "mem", "heap_alias: no free range for %llx bytes in the alias region", static_cast<ull>(size));
  return nullptr;
}

bool heap_alias_unmap(std::uint64_t address) {
  Heap& h = detail::heap();
  std::lock_guard lock(h.lock);
  auto it = h.aliases.find(address);
  if (it == h.aliases.end()) {
    log::message(log::kWarn, "mem", "heap_alias_unmap: %llx is not an alias view", static_cast<ull>(address));
    return false;
  }
  int error = 0;
  if (!platform::unmap_view(address, it->second.size, &error)) {
    log::message(log::kError, "mem", "heap_alias_unmap %llx: UnmapViewOfFile failed, error %lu", static_cast<ull>(address),
                 static_cast<unsigned long>(error));
    return false;
  }
  h.used.erase(address);
  h.aliases.erase(it);
  return true;
}

std::vector<AliasView> alias_views() {
  Heap& h = detail::heap();
  std::lock_guard lock(h.lock);
  std::vector<AliasView> out;
  for (const auto& [address, view] : h.aliases) out.push_back(AliasView{view.offset, view.size});
  return out;
}

std::uint64_t alias_count() {
  Heap& h = detail::heap();
  std::lock_guard lock(h.lock);
  return h.aliases.size();
}

bool heap_offset_of(std::uint64_t address, std::uint64_t* offset) {
  if (!offset) return false;
  Heap& h = detail::heap();
  std::lock_guard lock(h.lock);
  if (h.reserved && address >= kHeapBase && address - kHeapBase < h.reserved) {
    *offset = address - kHeapBase;
    return true;
  }
  auto it = h.aliases.upper_bound(address);
  if (it == h.aliases.begin()) return false;
  --it;
  if (address - it->first >= it->second.size) return false;
  *offset = it->second.offset + (address - it->first);
  return true;
}

platform::FaultAction heap_fault_handler(const platform::FaultInfo& fault, void*) {
  if (fault.signal != SIGSEGV) return platform::FaultAction::kContinueSearch;
  Heap& h = detail::heap();
  const std::uint64_t high_water = h.high_water.load(std::memory_order_acquire);
  if (fault.address < kHeapBase || fault.address - kHeapBase >= high_water) return platform::FaultAction::kContinueSearch;
  const std::uint64_t offset = fault.address - kHeapBase;
  if (detail::host_committed_page(h, offset / kPage)) {
    // Usually a real fault (no access, tracking). But another thread may
    // have committed the block between this fault and now: let the access
    // run once more, and pass it on when the same address faults again.
    const std::uint64_t instance = h.instance.load(std::memory_order_relaxed);
    const std::uint64_t generation = protection_generation();
    if (t_retry.address == fault.address && t_retry.instance == instance && t_retry.generation == generation) {
      t_retry.address = 0;
      return platform::FaultAction::kContinueSearch;
    }
    t_retry = Retry{fault.address, instance, generation};
    return platform::FaultAction::kResume;
  }
  const std::uint64_t block = offset & ~(kBlock64K - 1);
  const std::uint64_t length = std::min(kBlock64K, high_water - block);
  std::uint64_t fp = 0, fn = 0;
  int error = 0;
  bool widened = false;
  if (!commit_touched(h, block / kPage, detail::page_ceil(block + length) / kPage, &fp, &fn, &error, &widened)) {
    // The crash report that follows drains this line first.
    record_fault(h.faults.load(std::memory_order_relaxed), fault.address, fn * kPage, fp * kPage,
                 h.host_committed.load(std::memory_order_relaxed), high_water, FaultKind::kCommitFailed, error);
    return platform::FaultAction::kContinueSearch;
  }
  if (widened && !g_widening_noted.exchange(true))
    record_fault(0, fault.address, h.chunk_pages.load(std::memory_order_relaxed) * kPage, block,
                 static_cast<std::uint64_t>(h.run_budget.load(std::memory_order_relaxed)), high_water,
                 FaultKind::kWidening);
  std::uint32_t count = h.faults.fetch_add(1, std::memory_order_relaxed);
  if (count < 8 || count % 4096 == 0)
    record_fault(count, fault.address, length, block, h.host_committed.load(std::memory_order_relaxed), high_water);
  return platform::FaultAction::kResume;
}

}  // namespace vexa::mem
