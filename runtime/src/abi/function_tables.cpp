// Lifted functions by guest address: the flat tables for the two module
// ranges, the function hash for everything else, and a per-thread cache in
// front of the hash. Lookups take no lock; writers hold the table mutex.
#include <link.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "config/log.h"
#include "diag/immortal.h"
#include "abi/dispatch.h"
#include "abi/dispatch_internal.h"
#include "diag/host_exception.h"

std::uint32_t* nx_fn_flat = nullptr;
std::uint64_t nx_fn_flat_n = 0;
std::uint64_t nx_fn_flat_host = 0;

namespace vexa::dispatch {
namespace {

constexpr std::uint64_t kHashMultiplier = 0x9E3779B97F4A7C15ull;
constexpr std::uint64_t kInitialCapacity = 4096;
constexpr std::size_t kCacheSlots = 8192;
constexpr std::uint64_t kLiftedReach = 0x400000;

struct HashSlot {
  std::atomic<std::uint64_t> address{0};  // 0 = empty; written after fn
  std::atomic<HostFunction> fn{nullptr};
};

struct FunctionHash {
  explicit FunctionHash(std::uint64_t capacity)
      : mask(capacity - 1), entries(std::make_unique<HashSlot[]>(capacity)) {}
  std::uint64_t mask;
  std::unique_ptr<HashSlot[]> entries;
  std::uint64_t used = 0;
};

struct FlatTable {
  std::uint32_t* entries = nullptr;
  std::uint64_t count = 0;
  bool owned = false;  // mapped here (else provided by the executable)
};

struct Tables {
  std::mutex mutex;
  // Every hash ever published: readers may still probe an old one.
  std::vector<std::unique_ptr<FunctionHash>> all;
  bool flat_tried = false;
  bool flat2_tried = false;
  FlatTable flat;
  FlatTable flat2;

  std::mutex list_mutex;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> host_to_guest;  // {host, guest}
  std::uint64_t list_built_at = ~0ull;
};

// Process lifetime: guest threads may still call in while the process exits.
Tables& tables() {
  static diag::Immortal<Tables> t;
  return t.value;
}

std::atomic<FunctionHash*> g_hash{nullptr};
std::atomic<std::uint32_t*> g_flat2{nullptr};
std::atomic<std::uint32_t> g_epoch{1};
std::atomic<std::uint64_t> g_function_count{0};
// Raised on every change of the tables, so the host-to-guest list notices
// replacements too.
std::atomic<std::uint64_t> g_changes{0};

struct CacheSlot {
  std::uint64_t address;
  HostFunction fn;
};
struct ThreadCache {
  std::uint32_t epoch = 0;
  CacheSlot slots[kCacheSlots] = {};
};

__thread ThreadCache* t_cache __attribute__((tls_model("initial-exec"))) = nullptr;

struct CacheOwner {
  std::unique_ptr<ThreadCache> cache;
  ~CacheOwner() { t_cache = nullptr; }
};

__attribute__((noinline)) ThreadCache* make_cache() {
  static thread_local CacheOwner owner;
  owner.cache = std::make_unique<ThreadCache>();
  t_cache = owner.cache.get();
  return t_cache;
}

inline ThreadCache* thread_cache() {
  ThreadCache* c = t_cache;
  if (!c) c = make_cache();
  const std::uint32_t epoch = g_epoch.load(std::memory_order_acquire);
  if (c->epoch != epoch) {
    std::memset(c->slots, 0, sizeof c->slots);
    c->epoch = epoch;
  }
  return c;
}

inline std::uint64_t cache_index(std::uint64_t a) { return ((a >> 2) ^ (a >> 12)) & (kCacheSlots - 1); }

inline std::uint64_t probe_start(std::uint64_t a, std::uint64_t mask) {
  return (((a >> 2) * kHashMultiplier) >> 24) & mask;
}

// The slot holding the address, or the empty slot where it would go. The
// table is never more than half full, so the probe ends.
HashSlot* probe(const FunctionHash& t, std::uint64_t a) {
  for (std::uint64_t i = probe_start(a, t.mask);; i = (i + 1) & t.mask) {
    HashSlot& s = t.entries[i];
    const std::uint64_t k = s.address.load(std::memory_order_acquire);
    if (k == a || k == 0) return &s;
  }
}

FunctionHash* grow(Tables& s, FunctionHash* old) {
  auto table = std::make_unique<FunctionHash>(old ? (old->mask + 1) * 2 : kInitialCapacity);
  if (old) {
    for (std::uint64_t i = 0; i <= old->mask; ++i) {
      const std::uint64_t a = old->entries[i].address.load(std::memory_order_relaxed);
      if (a == 0) continue;
      HashSlot* slot = probe(*table, a);
      slot->fn.store(old->entries[i].fn.load(std::memory_order_relaxed), std::memory_order_relaxed);
      slot->address.store(a, std::memory_order_relaxed);
      ++table->used;
    }
  }
  FunctionHash* raw = table.get();
  s.all.push_back(std::move(table));
  g_hash.store(raw, std::memory_order_release);
  return raw;
}

std::uint64_t executable_base() {
  std::uint64_t base = 0;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* out) -> int {
        std::uint64_t lowest = ~0ull;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          if (info->dlpi_phdr[i].p_type == PT_LOAD) lowest = std::min<std::uint64_t>(lowest, info->dlpi_phdr[i].p_vaddr);
        }
        if (lowest == ~0ull) lowest = 0;
        *static_cast<std::uint64_t*>(out) = info->dlpi_addr + (lowest & ~0xFFFull);
        return 1;  // the first object is the executable
      },
      &base);
  return base;
}

std::uint32_t* map_zeroed(std::uint64_t entries) {
  void* p = mmap(nullptr, entries * sizeof(std::uint32_t), PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) {
    log::message(log::kWarn, "dispatch", "function table of %llu entries could not be mapped: the hash serves alone",
                 static_cast<unsigned long long>(entries));
    return nullptr;
  }
  return static_cast<std::uint32_t*>(p);
}

// The first registration adopts the executable's table or makes one.
void ensure_flat(Tables& s) {
  if (s.flat_tried) return;
  s.flat_tried = true;
  if (std::uint32_t* given = __atomic_load_n(&nx_fn_flat, __ATOMIC_ACQUIRE)) {
    s.flat = {given, __atomic_load_n(&nx_fn_flat_n, __ATOMIC_ACQUIRE), false};
    return;
  }
  std::uint32_t* table = map_zeroed(kFlatEntries);
  // The host base is needed by the second table even without the first.
  __atomic_store_n(&nx_fn_flat_host, executable_base(), __ATOMIC_RELEASE);
  if (!table) return;
  s.flat = {table, kFlatEntries, true};
  __atomic_store_n(&nx_fn_flat, table, __ATOMIC_RELEASE);
  __atomic_store_n(&nx_fn_flat_n, kFlatEntries, __ATOMIC_RELEASE);
}

std::uint32_t* ensure_flat2(Tables& s) {
  if (!s.flat2_tried) {
    s.flat2_tried = true;
    if (std::uint32_t* table = map_zeroed(kFlat2Entries)) {
      s.flat2 = {table, kFlat2Entries, true};
      g_flat2.store(table, std::memory_order_release);
    }
  }
  return s.flat2.entries;
}

// Offset of a host function from the executable's base, 0 when it does not
// fit an entry (the hash then serves it).
std::uint32_t flat_offset(HostFunction fn) {
  const std::uint64_t f = reinterpret_cast<std::uint64_t>(fn);
  const std::uint64_t base = __atomic_load_n(&nx_fn_flat_host, __ATOMIC_RELAXED);
  return f > base && f - base < (1ull << 32) ? static_cast<std::uint32_t>(f - base) : 0;
}

void set_flat_entry(Tables& s, std::uint64_t address, HostFunction fn) {
  ensure_flat(s);
  const std::uint32_t offset = flat_offset(fn);
  const std::uint64_t i = std::rotr(address - kFlatBase, 2);
  if (s.flat.entries && i < s.flat.count) {
    __atomic_store_n(&s.flat.entries[i], offset, __ATOMIC_RELEASE);
    return;
  }
  const std::uint64_t j = std::rotr(address - kFlat2Base, 2);
  if (j < kFlat2Entries) {
    if (std::uint32_t* flat2 = ensure_flat2(s)) __atomic_store_n(&flat2[j], offset, __ATOMIC_RELEASE);
  }
}

void zero_flat(FlatTable& t) {
  if (!t.entries) return;
  const std::size_t bytes = t.count * sizeof(std::uint32_t);
  // Dropping the pages of our own mapping zeroes them without touching each.
  if (!t.owned || madvise(t.entries, bytes, MADV_DONTNEED) != 0) std::memset(t.entries, 0, bytes);
}

inline std::uint64_t call_host(HostFunction fn, GuestContext* ctx) { return fn(ctx); }

__attribute__((noinline)) std::uint64_t call_slow(GuestContext* ctx, std::uint64_t address) {
  if (std::uint32_t* flat2 = g_flat2.load(std::memory_order_acquire)) {
    const std::uint64_t j = std::rotr(address - kFlat2Base, 2);
    if (j < kFlat2Entries) {
      const std::uint32_t e = __atomic_load_n(&flat2[j], __ATOMIC_RELAXED);
      if (e != 0) {
        return call_host(reinterpret_cast<HostFunction>(__atomic_load_n(&nx_fn_flat_host, __ATOMIC_RELAXED) + e), ctx);
      }
    }
  }
  ThreadCache* cache = thread_cache();
  CacheSlot& slot = cache->slots[cache_index(address)];
  if (slot.fn && slot.address == address) return call_host(slot.fn, ctx);
  if (const FunctionHash* t = g_hash.load(std::memory_order_acquire)) {
    HashSlot* s = probe(*t, address);
    if (s->address.load(std::memory_order_relaxed) == address) {
      if (HostFunction fn = s->fn.load(std::memory_order_acquire)) {
        slot = {address, fn};
        return call_host(fn, ctx);
      }
    }
  }
  raise_guest_trap(detail::kUnknownAddress, address);
}

}  // namespace

std::uint64_t call(GuestContext* ctx, std::uint64_t address) {
  if ((address >> 24) == (kThunkBase >> 24)) return detail::call_thunk(ctx, address);
  // The rotation folds the alignment check into the bounds check.
  const std::uint64_t i = std::rotr(address - kFlatBase, 2);
  if (i < __atomic_load_n(&nx_fn_flat_n, __ATOMIC_ACQUIRE)) {
    const std::uint32_t e = __atomic_load_n(&nx_fn_flat[i], __ATOMIC_RELAXED);
    if (e != 0) return call_host(reinterpret_cast<HostFunction>(nx_fn_flat_host + e), ctx);
  }
  return call_slow(ctx, address);
}

void register_function(std::uint64_t address, HostFunction fn) {
  if (address == 0 || fn == nullptr) return;
  Tables& s = tables();
  std::lock_guard lock(s.mutex);
  FunctionHash* t = g_hash.load(std::memory_order_relaxed);
  if (!t || 2 * t->used + 2 > t->mask + 1) t = grow(s, t);
  HashSlot* slot = probe(*t, address);
  if (slot->address.load(std::memory_order_relaxed) == address) {
    slot->fn.store(fn, std::memory_order_release);
    set_flat_entry(s, address, fn);
    g_epoch.fetch_add(1, std::memory_order_acq_rel);
  } else {
    slot->fn.store(fn, std::memory_order_relaxed);
    slot->address.store(address, std::memory_order_release);
    set_flat_entry(s, address, fn);
    ++t->used;
    g_function_count.fetch_add(1, std::memory_order_relaxed);
  }
  g_changes.fetch_add(1, std::memory_order_release);
}

HostFunction find_host_function(std::uint64_t address) {
  const FunctionHash* t = g_hash.load(std::memory_order_acquire);
  if (!t || address == 0) return nullptr;
  HashSlot* s = probe(*t, address);
  return s->address.load(std::memory_order_relaxed) == address ? s->fn.load(std::memory_order_acquire) : nullptr;
}

std::uint64_t function_count() { return g_function_count.load(std::memory_order_relaxed); }

std::uint64_t hash_capacity() {
  const FunctionHash* t = g_hash.load(std::memory_order_acquire);
  return t ? t->mask + 1 : 0;
}

void reset_function_tables() {
  Tables& s = tables();
  {
    std::lock_guard lock(s.mutex);
    g_hash.store(nullptr, std::memory_order_release);
    zero_flat(s.flat);
    zero_flat(s.flat2);
    g_epoch.fetch_add(1, std::memory_order_acq_rel);
    s.all.clear();
    g_function_count.store(0, std::memory_order_relaxed);
    g_changes.fetch_add(1, std::memory_order_release);
  }
  std::lock_guard lock(s.list_mutex);
  std::vector<std::pair<std::uint64_t, std::uint64_t>>().swap(s.host_to_guest);
  s.list_built_at = ~0ull;
}

std::uint64_t lifted_function_at(std::uint64_t host_address) {
  Tables& s = tables();
  std::lock_guard lock(s.list_mutex);
  const std::uint64_t changes = g_changes.load(std::memory_order_acquire);
  if (changes != s.list_built_at) {
    s.host_to_guest.clear();
    if (const FunctionHash* t = g_hash.load(std::memory_order_acquire)) {
      for (std::uint64_t i = 0; i <= t->mask; ++i) {
        const std::uint64_t a = t->entries[i].address.load(std::memory_order_acquire);
        const HostFunction fn = t->entries[i].fn.load(std::memory_order_acquire);
        if (a != 0 && fn) s.host_to_guest.emplace_back(reinterpret_cast<std::uint64_t>(fn), a);
      }
    }
    std::sort(s.host_to_guest.begin(), s.host_to_guest.end());
    s.list_built_at = changes;
  }
  auto it = std::upper_bound(s.host_to_guest.begin(), s.host_to_guest.end(), host_address,
                             [](std::uint64_t v, const auto& pair) { return v < pair.first; });
  if (it == s.host_to_guest.begin()) return 0;
  --it;
  return host_address - it->first <= kLiftedReach ? it->second : 0;
}

void raise_guest_trap(const char* message, std::uint64_t value) {
  log::message(log::kError, "guest", "GUEST TRAP: %s (0x%llx)", message ? message : "",
               static_cast<unsigned long long>(value));
  log::flush();
  diag::raise_host_exception(diag::kGuestTrap);
  std::_Exit(2);
}

}  // namespace vexa::dispatch
