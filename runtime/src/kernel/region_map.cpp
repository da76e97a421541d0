#include "kernel/region_map.h"

#include <atomic>
#include <map>
#include <mutex>

#include "kernel/address_space.h"
#include "kernel/guest_heap.h"
#include "kernel/mem_internal.h"

namespace vexa::mem {
namespace {

struct Entry {
  std::uint64_t size;
  std::uint32_t state;
  std::uint32_t permission;
};

std::mutex g_region_lock;
std::map<std::uint64_t, Entry> g_regions;
std::atomic<std::uint64_t> g_region_generation{0};

constexpr const char* kStateNames[] = {"free",  "io", "static", "code", "code-data",    "heap", "shared", "?",          "?",
                                       "?",     "?",  "stack",  "thread-local", "transfer", "alias", "?",  "inaccessible"};

}  // namespace

const char* state_name(std::uint32_t state) { return state < std::size(kStateNames) ? kStateNames[state] : "?"; }

void mark_region(std::uint64_t address, std::uint64_t size, std::uint32_t state, std::uint32_t permission) {
  if (size == 0 || address + size <= address) return;
  const std::uint64_t end = address + size;
  std::lock_guard lock(g_region_lock);
  g_region_generation.fetch_add(1, std::memory_order_relaxed);
  auto it = g_regions.upper_bound(address);
  if (it != g_regions.begin()) {
    auto prev = std::prev(it);
    if (prev->first + prev->second.size > address) it = prev;
  }
  while (it != g_regions.end() && it->first < end) {
    const std::uint64_t base = it->first;
    const Entry old = it->second;
    it = g_regions.erase(it);
    if (base < address) g_regions.emplace(base, Entry{address - base, old.state, old.permission});
    if (base + old.size > end) {
      it = g_regions.emplace(end, Entry{base + old.size - end, old.state, old.permission}).first;
      break;
    }
  }
  if (state != kStateFree) g_regions[address] = Entry{size, state, permission};
}

RegionInfo query_region(std::uint64_t address) {
  std::lock_guard lock(g_region_lock);
  auto next = g_regions.upper_bound(address);
  std::uint64_t gap_base = 0;
  if (next != g_regions.begin()) {
    auto at = std::prev(next);
    if (address - at->first < at->second.size)
      return RegionInfo{at->first, at->second.size, at->second.state, at->second.permission};
    gap_base = at->first + at->second.size;
  }
  std::uint64_t gap_end = next == g_regions.end() ? kSpaceEnd : next->first;
  // An address beyond the reported space lies in no gap that ends there.
  if (gap_end < gap_base) gap_end = gap_base;
  return RegionInfo{gap_base, gap_end - gap_base, kStateFree, 0};
}

std::uint64_t region_generation() { return g_region_generation.load(std::memory_order_relaxed); }

std::size_t region_count() {
  std::lock_guard lock(g_region_lock);
  return g_regions.size();
}

void clear_regions() {
  std::lock_guard lock(g_region_lock);
  g_regions.clear();
  g_region_generation.fetch_add(1, std::memory_order_relaxed);
}

bool range_mapped(std::uint64_t address, std::uint64_t size) {
  if (!detail::in_user_space(address, size)) return false;
  if (detail::fast_query()) {
    auto& h = detail::heap();
    std::unique_lock lock(h.lock);
    if (detail::heap_fast_range(h, address, size)) {
      const std::uint64_t p0 = (address - kHeapBase) / kPage;
      const std::uint64_t p1 = detail::page_ceil(address + size - kHeapBase) / kPage;
      if (!lazy_commit(p0, p1)) return false;
      for (std::uint64_t p = p0; p < p1; ++p)
        if (h.access[p] < kHeapRead) return false;
      return true;
    }
  }
  const std::uint64_t first = detail::page_floor(address), end = detail::page_ceil(address + size);
  for (std::uint64_t a = first; a < end;) {
    platform::Block block;
    if (!platform::query(a, &block)) return false;
    if (block.state != platform::BlockState::kCommitted || block.access == platform::Access::kNone) return false;
    a = block.base + block.size;
  }
  return true;
}

bool range_mapped_writable(std::uint64_t address, std::uint64_t size) {
  if (size == 0 || !detail::in_user_space(address, size)) return false;
  {
    auto& h = detail::heap();
    std::lock_guard lock(h.lock);
    if (h.reserved && address >= kHeapBase && address - kHeapBase < h.reserved) {
      if (size > h.reserved - (address - kHeapBase)) return false;
      const std::uint64_t p0 = (address - kHeapBase) / kPage;
      const std::uint64_t p1 = detail::page_ceil(address + size - kHeapBase) / kPage;
      for (std::uint64_t p = p0; p < p1; ++p)
        if (h.access[p] != kHeapReadWrite) return false;
      return true;
    }
  }
  const std::uint64_t first = detail::page_floor(address), end = detail::page_ceil(address + size);
  for (std::uint64_t a = first; a < end;) {
    platform::Block block;
    if (!platform::query(a, &block)) return false;
    if (block.state != platform::BlockState::kCommitted ||
        (block.access != platform::Access::kReadWrite && block.access != platform::Access::kReadWriteExecute))
      return false;
    a = block.base + block.size;
  }
  return true;
}

bool range_permits(std::uint64_t address, std::uint64_t size, std::uint32_t need) {
  if (size == 0 || address + size < address) return false;
  const std::uint64_t end = address + size;
  std::lock_guard lock(g_region_lock);
  auto it = g_regions.upper_bound(address);
  if (it != g_regions.begin()) --it;
  for (; it != g_regions.end() && it->first < end; ++it) {
    const Entry& e = it->second;
    if (it->first + e.size <= address) continue;
    if (e.state == kStateIo || e.state == kStateInaccessible || (e.permission & need) != need) return false;
  }
  return true;
}

bool range_valid(std::uint64_t address, std::uint64_t size) {
  const std::uint64_t bump = kernel_bump();
  if (address >= kKernelBase && address <= bump && size <= bump - address) return true;
  {
    std::lock_guard lock(g_region_lock);
    auto it = g_regions.upper_bound(address);
    if (it != g_regions.begin()) {
      --it;
      const Entry& e = it->second;
      const std::uint64_t off = address - it->first;
      if (off < e.size && size <= e.size - off && e.state != kStateFree && e.state != kStateIo &&
          e.state != kStateHeap && e.state != kStateInaccessible && (e.permission & 1))
        return true;
    }
  }
  return range_mapped(address, size);
}

std::uint8_t range_writable(std::uint64_t address, std::uint64_t size) {
  if (!detail::in_user_space(address, size)) return 255;
  auto& h = detail::heap();
  std::lock_guard lock(h.lock);
  if (!detail::heap_fast_range(h, address, size)) return 255;
  const std::uint64_t p0 = (address - kHeapBase) / kPage;
  const std::uint64_t p1 = detail::page_ceil(address + size - kHeapBase) / kPage;
  if (!lazy_commit(p0, p1)) return 0;
  for (std::uint64_t p = p0; p < p1; ++p)
    if (h.access[p] != kHeapReadWrite) return 0;
  return 1;
}

std::uint8_t readable_extent(std::uint64_t address, std::uint64_t end, std::uint64_t* out_end) {
  if (!detail::fast_query()) return 255;
  auto& h = detail::heap();
  std::lock_guard lock(h.lock);
  if (!h.reserved || address < kHeapBase || address - kHeapBase >= h.reserved) return 255;
  const std::uint64_t heap_end = kHeapBase + h.reserved;
  if (end > heap_end) end = heap_end;
  std::uint64_t p = (address - kHeapBase) / kPage;
  auto readable = [&](std::uint64_t q) { return h.access[q] >= kHeapRead && detail::host_committed_page(h, q); };
  if (!readable(p)) return 0;
  const std::uint64_t last = detail::page_ceil(end - kHeapBase) / kPage;
  while (p + 1 < last && readable(p + 1)) ++p;
  const std::uint64_t run_end = kHeapBase + (p + 1) * kPage;
  if (out_end) *out_end = std::min(end, run_end);
  return 1;
}

}  // namespace vexa::mem
