#include "kernel/svc_memory.h"

#include <cstring>
#include <map>
#include <vector>

#include "config/log.h"
#include "diag/gauges.h"
#include "diag/immortal.h"
#include "kernel/address_space.h"
#include "kernel/guest_heap.h"
#include "kernel/guest_pointer.h"
#include "kernel/region_map.h"
#include "diag/frame_profiler.h"
#include "kernel/svc.h"
#include "kernel/svc_info.h"
#include "kernel/svc_memory_internal.h"
#include "title/game_profile.h"

namespace vexa::kernel {
namespace {

using ull = unsigned long long;
using mem::kHeapBase;
using mem::kPage;

constexpr std::uint64_t k2MiB = 0x20'0000;
constexpr std::uint64_t kHeapMaxModel1 = 0x3'0000'0000;
constexpr std::uint64_t kHeapMaxDefault = 0x1'0000'0000;
constexpr std::uint64_t kBudgetReserve = 0x400'0000;

struct StackMapping {
  std::uint64_t destination;
  std::uint64_t source;
  std::uint64_t size;
  std::uint32_t source_state;
  std::uint32_t source_permission;
};

// Guarded by the memory-SVC lock.
struct State {
  std::mutex lock;
  std::uint64_t heap_size = 0;
  std::vector<StackMapping> mappings;
  std::map<std::uint64_t, std::uint64_t> locks;  // base -> size
};

State& state() {
  // Never destroyed: gauges and late guest threads may still read it.
  static diag::Immortal<State> s;
  return s.value;
}

bool page_aligned(std::uint64_t v) { return (v & (kPage - 1)) == 0; }

// Under the memory-SVC lock.
bool overlaps_lock(const State& s, std::uint64_t address, std::uint64_t size) {
  auto it = s.locks.upper_bound(address);
  if (it != s.locks.begin()) {
    auto prev = std::prev(it);
    if (prev->first + prev->second > address) return true;
  }
  return it != s.locks.end() && it->first < address + size;
}

// The range consists only of region-map entries of the given states, each
// followed to its end, without gaps.
bool only_states(std::uint64_t address, std::uint64_t size, std::uint32_t a, std::uint32_t b) {
  const std::uint64_t end = address + size;
  for (std::uint64_t at = address; at < end;) {
    mem::RegionInfo r = mem::query_region(at);
    if (r.state != a && r.state != b) return false;
    if (r.size == 0 || r.base + r.size <= at) return false;
    at = r.base + r.size;
  }
  return true;
}

bool inside(std::uint64_t address, std::uint64_t size, std::uint64_t base, std::uint64_t length) {
  return address >= base && address - base <= length && size <= length - (address - base);
}

std::uint32_t console_model() {
  const GameProfile* p = active_profile();
  return p ? p->console_model : 0;
}

void set_result(GuestContext* ctx, std::uint64_t code) { ctx->x[0] = code; }

// Timing of MapMemory's phases while the frame trace runs.
class Phases {
 public:
  Phases() : on_(prof::trace_on.load(std::memory_order_relaxed)) {
    if (on_) start_ = last_ = prof::monotonic_ns();
  }
  void mark(const char* name) {
    if (!on_) return;
    std::uint64_t now = prof::monotonic_ns();
    prof::record_event(prof::zone_id(name), last_, now, 0);
    last_ = now;
  }
  bool on() const { return on_; }
  std::uint64_t start() const { return start_; }

 private:
  bool on_;
  std::uint64_t start_ = 0;
  std::uint64_t last_ = 0;
};

// ---- handlers ----

void set_heap_size(GuestContext* ctx) {
  const std::uint64_t size = ctx->x[1];
  log::message(log::kInfo, "svc", "SetHeapSize(0x%llx)", static_cast<ull>(size));
  if (size % k2MiB != 0) return memsvc::refuse(ctx, "SetHeapSize", kResultBadSize, size, 0, 0);
  if (size > kHeapMaxModel1 || (size > kHeapMaxDefault && console_model() != 1))
    return memsvc::refuse(ctx, "SetHeapSize", kResultOutOfMemory, size, 0, 0);
  const std::uint64_t modules = module_bytes(), budget = app_memory_size();
  if (size + modules + kBudgetReserve > budget)
    return memsvc::refuse(ctx, "SetHeapSize", kResultOutOfMemory, size, modules, budget);

  State& s = state();
  std::uint64_t old = 0;
  {
    std::lock_guard lock(s.lock);
    if (!mem::heap_created()) {
      if (!mem::heap_create(0)) return memsvc::refuse(ctx, "SetHeapSize", kResultOutOfMemory, size, 0, 0);
      s.heap_size = 0;
    }
    old = s.heap_size;
    if (old < size) {
      if (!mem::heap_commit(old, size - old))
        return memsvc::refuse(ctx, "SetHeapSize (commit)", kResultOutOfMemory, size, old, 0);
      mem::mark_region(kHeapBase + old, size - old, mem::kStateHeap, 3);
    } else if (size < old) {
      if (!mem::heap_decommit(size, old - size))
        return memsvc::refuse(ctx, "SetHeapSize (decommit)", kResultBadState, size, old, 0);
      mem::mark_region(kHeapBase + size, old - size, mem::kStateFree, 0);
    }
    s.heap_size = size;
  }
  ctx->x[1] = kHeapBase;
  set_result(ctx, 0);
  const std::uint64_t host = mem::heap_host_committed();
  log::message(log::kInfo, "svc", "SetHeapSize: guest heap %llu MiB, host commit %llu MiB (%s)",
               static_cast<ull>(size >> 20), static_cast<ull>(host >> 20),
               host < size ? "the rest commits on first touch, [memory] heap_commit_mb" : "all eager");
  if (log::enabled(log::kDebug))
    log::message(log::kDebug, "svc", "SetHeapSize(%llx) -> %llx (was %llx)", static_cast<ull>(size),
                 static_cast<ull>(kHeapBase), static_cast<ull>(old));
}

void set_memory_permission(GuestContext* ctx) {
  const std::uint64_t address = ctx->x[0], size = ctx->x[1];
  const std::uint32_t permission = static_cast<std::uint32_t>(ctx->x[2]);
  const char* label = "SetMemoryPermission";
  if (!page_aligned(address)) return memsvc::refuse(ctx, label, kResultBadAddress, address, size, permission);
  if (size == 0 || !page_aligned(size)) return memsvc::refuse(ctx, label, kResultBadSize, address, size, permission);
  if (permission != 0 && permission != 1 && permission != 3)
    return memsvc::refuse(ctx, label, kResultBadPermission, address, size, permission);
  const std::uint64_t masked = permission & 3;
  if (address + size < address) return memsvc::refuse(ctx, label, kResultBadState, address, size, masked);

  State& s = state();
  std::lock_guard lock(s.lock);
  const bool allowed = inside(address, size, kHeapBase, s.heap_size) ||
                       inside(address, size, mem::kStackBase, mem::kStackSize) ||
                       only_states(address, size, mem::kStateCodeData, 9);
  if (!allowed || !mem::range_mapped(address, size) || overlaps_lock(s, address, size))
    return memsvc::refuse(ctx, label, kResultBadState, address, size, masked);
  const int index = permission == 0 ? mem::kProtNone : permission == 1 ? mem::kProtRead : mem::kProtReadWrite;
  if (!mem::protect(address, size, index))
    return memsvc::refuse(ctx, "SetMemoryPermission (protect)", kResultBadState, address, size, masked);
  mem::mark_region(address, size, mem::query_region(address).state, permission);
  if (log::enabled(log::kDebug))
    log::message(log::kDebug, "svc", "SetMemoryPermission(%llx, %llx, %u)", static_cast<ull>(address),
                 static_cast<ull>(size), permission);
  set_result(ctx, 0);
}

void set_memory_attribute(GuestContext* ctx) {
  const std::uint64_t address = ctx->x[0], size = ctx->x[1];
  const std::uint32_t mask = static_cast<std::uint32_t>(ctx->x[2]), value = static_cast<std::uint32_t>(ctx->x[3]);
  const char* label = "SetMemoryAttribute";
  if (!page_aligned(address)) return memsvc::refuse(ctx, label, kResultBadAddress, address, size, mask);
  if (size == 0 || !page_aligned(size)) return memsvc::refuse(ctx, label, kResultBadSize, address, size, mask);
  if ((value & ~mask) != 0 || (mask & ~0x18u) != 0 || ((mask & 0x10) != 0) != ((value & 0x10) != 0))
    return memsvc::refuse(ctx, label, kResultBadCombination, address, mask, value);
  if (address + size < address) return memsvc::refuse(ctx, label, kResultBadState, address, mask, value);
  if (mask & 0x10) {
    State& s = state();
    std::lock_guard lock(s.lock);
    if (!only_states(address, size, mem::kStateCodeData, 9) || overlaps_lock(s, address, size))
      return memsvc::refuse(ctx, "SetMemoryAttribute (permission lock)", kResultBadState, address, mask, value);
    s.locks[address] = size;
  }
  if (log::enabled(log::kDebug))
    log::message(log::kDebug, "svc", "SetMemoryAttribute(%llx, %llx, mask %u, value %u)", static_cast<ull>(address),
                 static_cast<ull>(size), mask, value);
  set_result(ctx, 0);
}

void set_gpu_memory_attribute(GuestContext* ctx) {
  if (log::enabled(log::kDebug))
    log::message(log::kDebug, "svc", "SetGpuMemoryAttribute(%llx, %llx, %llx, %llx)", static_cast<ull>(ctx->x[0]),
                 static_cast<ull>(ctx->x[1]), static_cast<ull>(ctx->x[2]), static_cast<ull>(ctx->x[3]));
  set_result(ctx, 0);
}

void flush_entire_data_cache(GuestContext* ctx) {
  log::message(log::kDebug, "svc", "FlushEntireDataCache: no-op");
  set_result(ctx, 0);
}

void flush_data_cache(GuestContext* ctx) {
  if (log::enabled(log::kDebug))
    log::message(log::kDebug, "svc", "FlushDataCache(%llx, %llx): no-op", static_cast<ull>(ctx->x[0]),
                 static_cast<ull>(ctx->x[1]));
  set_result(ctx, 0);
}

void map_memory(GuestContext* ctx) {
  const std::uint64_t dst = ctx->x[0], src = ctx->x[1], size = ctx->x[2];
  if (!page_aligned(dst) || !page_aligned(src)) return memsvc::refuse(ctx, "MapMemory", kResultBadAddress, dst, src, size);
  if (size == 0 || !page_aligned(size)) return memsvc::refuse(ctx, "MapMemory", kResultBadSize, dst, src, size);

  Phases phases;
  State& s = state();
  {
    std::unique_lock lock(s.lock);
    phases.mark("mm.lock");
    const mem::RegionInfo source = mem::query_region(src);
    const std::uint64_t alias = mem::alias_base();
    const bool src_ok = src + size > src &&
                        ((source.state == mem::kStateCodeData && inside(src, size, source.base, source.size)) ||
                         inside(src, size, kHeapBase, s.heap_size) || inside(src, size, alias, mem::kAliasSize));
    if (!inside(dst, size, mem::kStackBase, mem::kStackSize) || !src_ok || !mem::range_mapped(src, size))
      return memsvc::refuse(ctx, "MapMemory (range)", kResultBadState, dst, src, size);
    phases.mark("mm.checks");
    const mem::RegionInfo target = mem::query_region(dst);
    if (target.state != mem::kStateFree || !inside(dst, size, target.base, target.size))
      return memsvc::refuse(ctx, "MapMemory (destination in use)", kResultBadState, dst, src, size);
    if (!mem::guest_commit(dst, size, mem::kProtReadWrite))
      return memsvc::refuse(ctx, "MapMemory (commit)", kResultOutOfMemory, dst, src, size);
    phases.mark("mm.commit");
    std::memcpy(reinterpret_cast<void*>(dst), reinterpret_cast<const void*>(src), size);
    phases.mark("mm.memcpy");
    if (!mem::protect(src, size, mem::kProtNone)) {
      mem::guest_decommit(dst, size);
      return memsvc::refuse(ctx, "MapMemory (protect source)", kResultBadState, dst, src, size);
    }
    phases.mark("mm.protect");
    mem::mark_region(dst, size, mem::kStateStack, 3);
    const mem::RegionInfo before = mem::query_region(src);
    mem::mark_region(src, size, before.state, 0);
    phases.mark("mm.vmset");
    s.mappings.push_back(StackMapping{dst, src, size, before.state, before.permission});
  }
  if (log::enabled(log::kDebug))
    log::message(log::kDebug, "svc", "MapMemory(dst %llx, src %llx, size %llx)", static_cast<ull>(dst),
                 static_cast<ull>(src), static_cast<ull>(size));
  set_result(ctx, 0);
  if (phases.on()) {
    const std::uint64_t end = prof::monotonic_ns();
    if (end - phases.start() > 999'999)
      prof::record_event(prof::zone_id("MapMemory.pages"), phases.start(), end,
                         static_cast<std::uint32_t>(size / kPage));
  }
}

void unmap_memory(GuestContext* ctx) {
  const std::uint64_t dst = ctx->x[0], src = ctx->x[1], size = ctx->x[2];
  if (!page_aligned(dst) || !page_aligned(src)) return memsvc::refuse(ctx, "UnmapMemory", kResultBadAddress, dst, src, size);
  if (size == 0 || !page_aligned(size)) return memsvc::refuse(ctx, "UnmapMemory", kResultBadSize, dst, src, size);

  State& s = state();
  std::lock_guard lock(s.lock);
  auto it = s.mappings.begin();
  bool front = false;
  for (; it != s.mappings.end(); ++it) {
    if (size > it->size) continue;
    if (dst == it->destination && src == it->source) {
      front = true;
      break;
    }
    if (dst + size == it->destination + it->size && src + size == it->source + it->size) break;
  }
  if (it == s.mappings.end())
    return memsvc::refuse(ctx, "UnmapMemory (no such mapping)", kResultBadState, dst, src, size);
  if (!mem::protect(src, size, mem::kProtReadWrite))
    return memsvc::refuse(ctx, "UnmapMemory (protect source)", kResultBadState, dst, src, size);
  std::memcpy(reinterpret_cast<void*>(src), reinterpret_cast<const void*>(dst), size);
  mem::mark_region(dst, size, mem::kStateFree, 0);
  if (!mem::guest_decommit(dst, size))
    log::message(log::kError, "svc", "UnmapMemory: decommit(%llx, %llx) failed", static_cast<ull>(dst),
                 static_cast<ull>(size));
  if (it->source_permission == 0 || it->source_permission == 1) {
    if (!mem::protect(src, size, static_cast<int>(it->source_permission)))
      log::message(log::kError, "svc", "UnmapMemory: protect(%llx, %llx) failed", static_cast<ull>(src),
                   static_cast<ull>(size));
  }
  mem::mark_region(src, size, it->source_state, it->source_permission);
  if (front) {
    it->destination += size;
    it->source += size;
  }
  it->size -= size;
  if (it->size == 0) s.mappings.erase(it);
  if (log::enabled(log::kDebug))
    log::message(log::kDebug, "svc", "UnmapMemory(dst %llx, src %llx, size %llx)", static_cast<ull>(dst),
                 static_cast<ull>(src), static_cast<ull>(size));
  set_result(ctx, 0);
}

#pragma pack(push, 1)
struct MemoryInfo {
  std::uint64_t base;
  std::uint64_t size;
  std::uint32_t type;
  std::uint32_t attribute;
  std::uint32_t permission;
  std::uint32_t reserved0;
  std::uint32_t reserved1;
  std::uint32_t padding;
};
#pragma pack(pop)
static_assert(sizeof(MemoryInfo) == 40);

void query_memory(GuestContext* ctx) {
  const std::uint64_t record = ctx->x[0], address = ctx->x[2];
  if (record == 0) return memsvc::refuse(ctx, "QueryMemory", kResultBadAddress, 0, address, 0);
  if (!mem::guest_range_writable(record, sizeof(MemoryInfo)))
    return memsvc::refuse(ctx, "QueryMemory (record not writable)", kResultNotAccessible, record, address, 0);
  const mem::RegionInfo r = mem::query_region(address);
  MemoryInfo info{r.base, r.size, r.state, 0, r.permission, 0, 0, 0};
  {
    State& s = state();
    std::lock_guard lock(s.lock);
    if (r.state != mem::kStateFree && r.size != 0 && overlaps_lock(s, r.base, r.size)) info.attribute = 0x10;
  }
  std::memcpy(reinterpret_cast<void*>(record), &info, sizeof info);
  ctx->x[1] = 0;
  set_result(ctx, 0);
  if (log::enabled(log::kDebug))
    log::message(log::kDebug, "svc", "QueryMemory(%llx) -> base %llx size %llx type %u perm %u",
                 static_cast<ull>(address), static_cast<ull>(r.base), static_cast<ull>(r.size), r.state, r.permission);
}

struct Gauges {
  static constexpr const char* kNames[] = {"mem.heap_bytes",    "mem.maps",         "mem.map_bytes",
                                           "mem.windows",       "mem.window_bytes", "mem.alias_reservations",
                                           "mem.physical_bytes"};
  Gauges() {
    diag::register_gauge("mem.heap_bytes", [] {
      std::lock_guard lock(state().lock);
      return static_cast<std::int64_t>(state().heap_size);
    });
    diag::register_gauge("mem.maps", [] {
      std::lock_guard lock(state().lock);
      return static_cast<std::int64_t>(state().mappings.size());
    });
    diag::register_gauge("mem.map_bytes", [] {
      std::lock_guard lock(state().lock);
      std::uint64_t sum = 0;
      for (const auto& m : state().mappings) sum += m.size;
      return static_cast<std::int64_t>(sum);
    });
    diag::register_gauge("mem.windows", [] {
      std::lock_guard lock(state().lock);
      return static_cast<std::int64_t>(memsvc::window_stats_locked().windows);
    });
    diag::register_gauge("mem.window_bytes", [] {
      std::lock_guard lock(state().lock);
      return static_cast<std::int64_t>(memsvc::window_stats_locked().window_bytes);
    });
    diag::register_gauge("mem.alias_reservations", [] {
      std::lock_guard lock(state().lock);
      return static_cast<std::int64_t>(memsvc::window_stats_locked().reservations);
    });
    diag::register_gauge("mem.physical_bytes", [] {
      std::lock_guard lock(state().lock);
      return static_cast<std::int64_t>(memsvc::physical_bytes_locked());
    });
  }
  ~Gauges() {
    for (const char* name : kNames) diag::unregister_gauge(name);
  }
};
Gauges g_gauges;

}  // namespace

namespace memsvc {

std::mutex& lock() { return state().lock; }

void refuse(GuestContext* ctx, const char* label, std::uint32_t code, std::uint64_t a, std::uint64_t b,
            std::uint64_t c) {
  log::message(log::kWarn, "svc", "%s returned 0x%X (args %llx, %llx, %llx)", label, code, static_cast<ull>(a),
               static_cast<ull>(b), static_cast<ull>(c));
  ctx->x[0] = code;
}

bool in_map_area(std::uint64_t address, std::uint64_t size) {
  if (address + size < address) return false;
  // The HLE thunk window never holds guest memory: a range that only
  // touches it is refused as well.
  if (address < mem::kThunkWindowBase + mem::kThunkWindowSize && mem::kThunkWindowBase < address + size) return false;
  if (address >= mem::kSpaceBase && address + size <= mem::kMapAreaEnd) return true;
  return inside(address, size, mem::alias_base(), mem::kAliasSize);
}

}  // namespace memsvc

std::uint64_t guest_heap_size() {
  State& s = state();
  std::lock_guard lock(s.lock);
  return s.heap_size;
}

std::uint64_t extend_heap(std::uint64_t bytes) {
  if (!mem::heap_created()) return 0;
  State& s = state();
  std::lock_guard lock(s.lock);
  const std::uint64_t count = (bytes + kPage - 1) & ~(kPage - 1);
  if (count == 0 || count < bytes) return 0;
  const std::uint64_t reserved = mem::heap_reserved_size();
  if (s.heap_size + count > reserved || s.heap_size + count < count) {
    log::message(log::kError, "svc", "heap extend by %llu MiB: %llu of the %llu MiB section are already in use",
                 static_cast<ull>(count >> 20), static_cast<ull>(s.heap_size >> 20), static_cast<ull>(reserved >> 20));
    return 0;
  }
  const std::uint64_t address = kHeapBase + s.heap_size;
  if (!mem::heap_commit(s.heap_size, count)) {
    log::message(log::kError, "svc", "heap extend by %llu MiB at %llx: commit failed", static_cast<ull>(count >> 20),
                 static_cast<ull>(address));
    return 0;
  }
  mem::mark_region(address, count, mem::kStateHeap, 3);
  const std::uint64_t old = s.heap_size;
  s.heap_size += count;
  log::message(log::kWarn, "svc", "heap extended by %llu MiB at %llx: the kernel's heap view is now %llu MiB (the guest asked for %llu)",
               static_cast<ull>(count >> 20), static_cast<ull>(address), static_cast<ull>(s.heap_size >> 20),
               static_cast<ull>(old >> 20));
  return address;
}

void mark_module_memory(std::uint64_t address, std::uint64_t size, std::uint32_t permission, std::uint32_t region_state) {
  State& s = state();
  std::lock_guard lock(s.lock);
  for (auto it = s.locks.begin(); it != s.locks.end();) {
    if (it->first < address + size && it->first + it->second > address) it = s.locks.erase(it);
    else ++it;
  }
  mem::mark_region(address, size, region_state, permission);
}

void register_memory_svcs() {
  register_svc(0x01, set_heap_size);
  register_svc(0x02, set_memory_permission);
  register_svc(0x03, set_memory_attribute);
  register_svc(0x80, set_gpu_memory_attribute);
  register_svc(0x04, map_memory);
  register_svc(0x05, unmap_memory);
  register_svc(0x06, query_memory);
  memsvc::register_shared_svcs();
  register_svc(0x2A, flush_entire_data_cache);
  register_svc(0x2B, flush_data_cache);
  memsvc::register_physical_svcs();
}

}  // namespace vexa::kernel

namespace vexa::mem {
std::uint64_t heap_grow(std::uint64_t bytes) { return kernel::extend_heap(bytes); }
}  // namespace vexa::mem
