#include "kernel/address_space.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <string>

#include "config/log.h"
#include "config/settings.h"
#include "diag/gauges.h"
#include "kernel/guest_heap.h"
#include "kernel/mem_internal.h"
#include "kernel/region_map.h"
#include "kernel/write_tracking.h"
#include "title/game_profile.h"

namespace vexa::mem {
namespace {

using ull = unsigned long long;

struct Reservation {
  std::uint64_t size = 0;
  std::string name;
};

std::mutex g_init_lock;
std::mutex g_alias_lock;
std::mutex g_kernel_lock;
std::mutex g_reserve_lock;

std::atomic<bool> g_initialised{false};
std::atomic<std::uint64_t> g_default_heap{0};
std::atomic<std::uint64_t> g_kernel_bump{kKernelBase};
std::atomic<std::uint64_t> g_alias_base{0};
std::atomic<std::uint64_t> g_alias_guard{0};
std::atomic<std::uint64_t> g_protection_generation{0};
std::map<std::uint64_t, Reservation> g_reservations;

// Keeps the host-change window of write tracking open for a scope.
class HostChange {
 public:
  HostChange(std::uint64_t address, std::uint64_t size) : slot_(ww::begin_host_change(address, size)) {}
  ~HostChange() { ww::end_host_change(slot_); }
  HostChange(const HostChange&) = delete;
  HostChange& operator=(const HostChange&) = delete;

 private:
  std::int32_t slot_;
};

std::int64_t fixed_stat(bool bytes) {
  std::lock_guard lock(g_reserve_lock);
  if (!bytes) return static_cast<std::int64_t>(g_reservations.size());
  std::uint64_t sum = 0;
  for (const auto& [base, r] : g_reservations) sum += r.size;
  return static_cast<std::int64_t>(sum);
}

struct Gauges {
  static constexpr const char* kNames[] = {"mem.heap_reserved", "mem.heap_committed", "mem.aliases",   "mem.alias_used",
                                           "mem.fixed_regions", "mem.fixed_bytes",    "mem.vm_blocks"};
  Gauges() {
    diag::register_gauge("mem.heap_reserved", [] {
      auto& h = detail::heap();
      std::lock_guard lock(h.lock);
      return static_cast<std::int64_t>(h.reserved);
    });
    diag::register_gauge("mem.heap_committed", [] { return static_cast<std::int64_t>(heap_host_committed()); });
    diag::register_gauge("mem.aliases", [] { return static_cast<std::int64_t>(alias_count()); });
    diag::register_gauge("mem.alias_used", [] {
      auto& h = detail::heap();
      std::lock_guard lock(h.lock);
      return static_cast<std::int64_t>(h.used.size());
    });
    diag::register_gauge("mem.fixed_regions", [] { return fixed_stat(false); });
    diag::register_gauge("mem.fixed_bytes", [] { return fixed_stat(true); });
    diag::register_gauge("mem.vm_blocks", [] { return static_cast<std::int64_t>(region_count()); });
  }
  ~Gauges() {
    for (const char* name : kNames) diag::unregister_gauge(name);
  }
};
Gauges g_gauges;

std::uint64_t configured_heap_bytes() {
  const GameProfile* profile = active_profile();
  std::int64_t fallback = profile && profile->console_model == 1 ? 12 : 6;
  std::int64_t gb = config::get_int("memory", "heap_gb", fallback);
  if (gb < 1 || gb > 1024) {
    log::message(log::kWarn, "mem", "[memory] heap_gb=%lld is out of range: using 6", static_cast<long long>(gb));
    gb = 6;
  }
  return static_cast<std::uint64_t>(gb) << 30;
}

// Called with the alias lock held.
void take_alias_guard_locked() {
  if (g_alias_guard.load() != 0) return;
  std::uint64_t base = g_alias_base.load();
  std::uint64_t landed = 0;
  int error = 0;
  platform::ReserveStatus status = platform::reserve_fixed(base, kAliasSize, &landed, &error);
  if (status != platform::ReserveStatus::kOk) {
    log::message(log::kWarn, "mem", "init: alias guard %llx (+%llx) failed (error %lu)", static_cast<ull>(base),
                 static_cast<ull>(kAliasSize), static_cast<unsigned long>(error));
    return;
  }
  g_alias_guard.store(base);
}

}  // namespace

namespace detail {

bool fast_query() {
  static const bool on = config::get_bool("memory", "fast_query", true);
  return on;
}

platform::Access access_of(int protection) {
  switch (protection) {
    case kProtRead: return platform::Access::kRead;
    case kProtReadWrite: return platform::Access::kReadWrite;
    case kProtReadExec: return platform::Access::kReadExecute;
    case kProtReadWriteExec: return platform::Access::kReadWriteExecute;
    default: return platform::Access::kNone;
  }
}

std::uint8_t heap_byte_of(int protection) {
  switch (protection) {
    case kProtRead:
    case kProtReadExec:
    case kProtReadWriteExec: return kHeapRead;
    case kProtReadWrite: return kHeapReadWrite;
    default: return kHeapNoAccess;
  }
}

void bump_protection_generation() { g_protection_generation.fetch_add(1, std::memory_order_relaxed); }

}  // namespace detail

bool init(const InitOptions& options) {
  std::lock_guard init_lock(g_init_lock);
  if (g_initialised.load()) return true;

  std::uint64_t bytes = options.heap_bytes ? options.heap_bytes : configured_heap_bytes();
  bytes = (bytes + kBlock64K - 1) & ~(kBlock64K - 1);
  g_default_heap.store(bytes);

  if (options.reserve_regions) {
    if (!reserve_region(kStackBase, kStackSize, "stack")) {
      log::message(log::kError, "mem", "init failed: the stack region could not be reserved");
      return false;
    }
    if (!reserve_region(kKernelBase, kKernelSize, "kernel")) {
      log::message(log::kError, "mem", "init failed: the kernel region could not be reserved");
      release_region(kStackBase);
      return false;
    }
    std::lock_guard alias_lock(g_alias_lock);
    if (g_alias_base.load() == 0) g_alias_base.store(place_alias_region());
    take_alias_guard_locked();
  }
  {
    std::lock_guard kernel_lock(g_kernel_lock);
    g_kernel_bump.store(kKernelBase);
  }
  g_initialised.store(true);
  log::message(log::kInfo, "mem", "init: stack %llx (+%llx), kernel %llx (+%llx), default heap %llu MiB, regions %s",
               static_cast<ull>(kStackBase), static_cast<ull>(kStackSize), static_cast<ull>(kKernelBase),
               static_cast<ull>(kKernelSize), static_cast<ull>(bytes >> 20),
               options.reserve_regions ? "reserved" : "skipped");
  return true;
}

bool initialised() { return g_initialised.load(); }

std::uint64_t default_heap_size() { return g_default_heap.load(); }

std::uint64_t protection_generation() { return g_protection_generation.load(std::memory_order_relaxed); }

bool reserve_region(std::uint64_t base, std::uint64_t size, const char* name) {
  const char* label = name ? name : "";
  if ((base & (kBlock64K - 1)) != 0 || base >= kUserTop || size == 0 || size > kUserTop - base) {
    log::message(log::kError, "mem", "reserve %llx (+%llx) %s: address must be 64 KiB aligned and inside the user address space",
                 static_cast<ull>(base), static_cast<ull>(size), label);
    return false;
  }
  std::lock_guard lock(g_reserve_lock);
  std::uint64_t rounded = detail::page_ceil(size);
  std::uint64_t landed = 0;
  int error = 0;
  switch (platform::reserve_fixed(base, rounded, &landed, &error)) {
    case platform::ReserveStatus::kFailed:
      log::message(log::kError, "mem", "reserve %llx (+%llx) %s: VirtualAlloc failed, error %lu", static_cast<ull>(base),
                   static_cast<ull>(rounded), label, static_cast<unsigned long>(error));
      return false;
    case platform::ReserveStatus::kElsewhere:
      log::message(log::kError, "mem", "reserve %llx %s: got %p instead", static_cast<ull>(base), label,
                   reinterpret_cast<void*>(landed));
      return false;
    case platform::ReserveStatus::kOk: break;
  }
  g_reservations[base] = Reservation{rounded, label};
  log::message(log::kDebug, "mem", "reserved %llx (+%llx) %s", static_cast<ull>(base), static_cast<ull>(rounded), label);
  return true;
}

bool release_region(std::uint64_t base) {
  std::lock_guard lock(g_reserve_lock);
  auto it = g_reservations.find(base);
  if (it == g_reservations.end()) {
    log::message(log::kWarn, "mem", "release %llx: no reservation of this module starts there", static_cast<ull>(base));
    return false;
  }
  int error = 0;
  if (!platform::release(base, it->second.size, &error)) {
    log::message(log::kError, "mem", "release %llx: VirtualFree failed, error %lu", static_cast<ull>(base),
                 static_cast<unsigned long>(error));
    return false;
  }
  g_reservations.erase(it);
  return true;
}

std::uint64_t place_alias_region() {
  platform::Block blocker;
  if (platform::range_free(kAliasDefaultBase, kAliasSize, &blocker)) return kAliasDefaultBase;

  std::vector<std::uint64_t> candidates = {0x40'0000'0000ull, 0x30'0000'0000ull, 0x10'0000'0000ull, 0x50'0000'0000ull};
  for (std::uint64_t b = 0x8'0000'0000ull; b <= 0x51'0000'0000ull; b += 0x1000'0000ull) candidates.push_back(b);
  for (std::uint64_t candidate : candidates) {
    if (!platform::range_free(candidate, kAliasSize, nullptr)) continue;
    log::message(log::kWarn, "mem", "alias region %llx (+%llx) blocked on host at %p (+%llx, state 0x%lx, type 0x%lx); using %llx instead",
                 static_cast<ull>(kAliasDefaultBase), static_cast<ull>(kAliasSize), reinterpret_cast<void*>(blocker.base),
                 static_cast<ull>(blocker.size), blocker.state_code, blocker.type_code, static_cast<ull>(candidate));
    return candidate;
  }
  log::message(log::kWarn, "mem", "alias region %llx (+%llx) blocked on host at %p (+%llx) and no free 128 GiB window found; keeping %llx",
               static_cast<ull>(kAliasDefaultBase), static_cast<ull>(kAliasSize), reinterpret_cast<void*>(blocker.base),
               static_cast<ull>(blocker.size), static_cast<ull>(kAliasDefaultBase));
  return kAliasDefaultBase;
}

std::uint64_t alias_base() {
  std::uint64_t base = g_alias_base.load(std::memory_order_acquire);
  if (base) return base;
  std::lock_guard lock(g_alias_lock);
  base = g_alias_base.load();
  if (!base) {
    base = place_alias_region();
    g_alias_base.store(base, std::memory_order_release);
  }
  return base;
}

void release_alias_guard() {
  if (g_alias_guard.load() == 0) return;
  std::lock_guard lock(g_alias_lock);
  std::uint64_t guard = g_alias_guard.exchange(0);
  if (!guard) return;
  int error = 0;
  if (!platform::release(guard, kAliasSize, &error)) {
    log::message(log::kWarn, "mem", "release_alias_guard %llx: VirtualFree failed, error %lu", static_cast<ull>(guard),
                 static_cast<unsigned long>(error));
    return;
  }
  log::message(log::kDebug, "mem", "released alias guard at %llx (+%llx)", static_cast<ull>(guard),
               static_cast<ull>(kAliasSize));
}

bool guest_commit(std::uint64_t address, std::uint64_t size, int protection) {
  if (!detail::in_user_space(address, size)) return false;
  std::uint64_t first = detail::page_floor(address), end = detail::page_ceil(address + size);
  if (first == end) return true;
  HostChange window(first, end - first);
  int error = 0;
  if (!platform::commit(first, end - first, detail::access_of(protection), &error)) {
    log::message(log::kError, "mem", "commit %llx (+%llx): VirtualAlloc failed, error %lu", static_cast<ull>(first),
                 static_cast<ull>(end - first), static_cast<unsigned long>(error));
    return false;
  }
  return true;
}

bool guest_decommit(std::uint64_t address, std::uint64_t size) {
  if (!detail::in_user_space(address, size)) return false;
  std::uint64_t first = detail::page_floor(address), end = detail::page_ceil(address + size);
  if (first == end) return true;
  HostChange window(first, end - first);
  int error = 0;
  if (!platform::decommit(first, end - first, &error)) {
    log::message(log::kError, "mem", "decommit %llx (+%llx): VirtualFree failed, error %lu", static_cast<ull>(first),
                 static_cast<ull>(end - first), static_cast<unsigned long>(error));
    return false;
  }
  return true;
}

namespace {

// Heap pages that are committed but have no access look reserved to the
// host; the heap's own books tell them apart.
bool committed_for_protect(std::uint64_t address, std::uint64_t end, std::uint64_t* uncommitted, int* error) {
  auto& h = detail::heap();
  for (std::uint64_t a = address; a < end;) {
    platform::Block block;
    if (!platform::query(a, &block)) {
      *uncommitted = a;
      *error = errno;
      return false;
    }
    std::uint64_t block_end = block.base + block.size;
    if (block.state != platform::BlockState::kCommitted) {
      bool heap_ok = false;
      std::uint64_t heap_end = kHeapBase + heap_reserved_size();
      if (a >= kHeapBase && a < heap_end) {
        std::lock_guard lock(h.lock);
        std::uint64_t stop = std::min({block_end, end, heap_end});
        heap_ok = true;
        for (std::uint64_t p = a; p < stop; p += kPage) {
          if (!detail::host_committed_page(h, (p - kHeapBase) / kPage)) {
            a = p;
            heap_ok = false;
            break;
          }
        }
        if (heap_ok) block_end = stop;
      }
      if (!heap_ok) {
        *uncommitted = a;
        *error = 0;
        return false;
      }
    }
    a = block_end;
  }
  return true;
}

}  // namespace

bool protect(std::uint64_t address, std::uint64_t size, int protection) {
  if (!detail::in_user_space(address, size)) return false;
  std::uint64_t first = detail::page_floor(address), end = detail::page_ceil(address + size);
  if (first == end) return true;
  HostChange window(first, end - first);
  platform::Access access = detail::access_of(protection);

  if (detail::fast_query()) {
    auto& h = detail::heap();
    std::lock_guard lock(h.lock);
    if (detail::heap_fast_range(h, first, end - first)) {
      std::uint64_t p0 = (first - kHeapBase) / kPage, p1 = (end - kHeapBase) / kPage;
      bool all_known = true;
      for (std::uint64_t p = p0; p < p1 && all_known; ++p) all_known = h.access[p] != kHeapNever;
      // Pages the host has not committed yet are committed first, so the
      // fault handler never widens the access given here.
      std::uint64_t fp = 0, fn = 0;
      int error = 0;
      if (all_known && detail::lazy_commit_raw(h, p0, p1, &fp, &fn, &error) &&
          platform::protect_untracked(first, end - first, access)) {
        std::uint8_t byte = detail::heap_byte_of(protection);
        for (std::uint64_t p = p0; p < p1; ++p) h.access[p] = byte;
        detail::bump_protection_generation();
        return true;
      }
    }
  }

  std::uint64_t uncommitted = 0;
  int error = 0;
  if (!committed_for_protect(first, end, &uncommitted, &error)) {
    if (error)
      log::message(log::kError, "mem", "protect %llx: VirtualQuery failed, error %lu", static_cast<ull>(uncommitted),
                   static_cast<unsigned long>(error));
    else
      log::message(log::kError, "mem", "protect %llx: page is not committed", static_cast<ull>(uncommitted));
    return false;
  }
  detail::bump_protection_generation();
  if (!platform::protect(first, end - first, access, &error)) {
    log::message(log::kError, "mem", "protect %llx (+%llx): VirtualProtect failed, error %lu", static_cast<ull>(first),
                 static_cast<ull>(end - first), static_cast<unsigned long>(error));
    return false;
  }
  return true;
}

std::uint64_t alloc_kernel(std::uint64_t size, std::uint64_t alignment) {
  if (!initialised() && !init(InitOptions{0, true})) return 0;
  if (alignment == 0) alignment = kPage;
  if ((alignment & (alignment - 1)) != 0) {
    log::message(log::kError, "mem", "alloc_kernel: alignment %llx is not a power of two", static_cast<ull>(alignment));
    return 0;
  }
  if (size > kKernelSize) return 0;
  std::lock_guard lock(g_kernel_lock);
  const std::uint64_t kernel_end = kKernelBase + kKernelSize;
  std::uint64_t align = std::max(alignment, kPage);
  std::uint64_t bump = g_kernel_bump.load();
  std::uint64_t start = (bump + align - 1) & ~(align - 1);
  std::uint64_t length = size ? detail::page_ceil(size) : kPage;
  if (start < bump || start > kernel_end || start + length < start || start + length > kernel_end) {
    log::message(log::kError, "mem", "alloc_kernel: kernel region exhausted (%llx used of %llx)",
                 static_cast<ull>(bump - kKernelBase), static_cast<ull>(kKernelSize));
    return 0;
  }
  if (!guest_commit(start, length, kProtReadWrite)) return 0;
  g_kernel_bump.store(start + length);
  return start;
}

std::uint64_t kernel_bump() { return g_kernel_bump.load(std::memory_order_relaxed); }

void shutdown() {
  std::lock_guard init_lock(g_init_lock);
  detail::heap_release_all();
  {
    std::lock_guard lock(g_reserve_lock);
    for (const auto& [base, r] : g_reservations) {
      int error = 0;
      if (!platform::release(base, r.size, &error))
        log::message(log::kError, "mem", "shutdown: VirtualFree(%llx) failed, error %lu", static_cast<ull>(base),
                     static_cast<unsigned long>(error));
    }
    g_reservations.clear();
  }
  clear_regions();
  {
    std::lock_guard lock(g_kernel_lock);
    g_kernel_bump.store(kKernelBase);
  }
  release_alias_guard();
  g_default_heap.store(0);
  g_alias_base.store(0);
  g_initialised.store(false);
  log::message(log::kInfo, "mem", "shutdown: all mappings of this module released");
}

}  // namespace vexa::mem
