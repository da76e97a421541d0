// MapPhysicalMemory and UnmapPhysicalMemory: 64 KiB granules reserved on
// first use (optionally as one run of granules) and committed page by page;
// large unmaps are given back to the host on a background thread.

#include <bit>
#include <condition_variable>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include <pthread.h>

#include "config/log.h"
#include "config/settings.h"
#include "diag/immortal.h"
#include "kernel/address_space.h"
#include "kernel/region_map.h"
#include "kernel/shared_memory.h"
#include "kernel/svc.h"
#include "kernel/svc_info.h"
#include "kernel/svc_memory.h"
#include "kernel/svc_memory_internal.h"
#include "kernel/write_tracking.h"
#include "platform/vm.h"
#include "platform/host_thread.h"

namespace vexa::kernel {
namespace {

using ull = unsigned long long;
using mem::kBlock64K;
using mem::kPage;

constexpr std::uint64_t kPagesPerGranule = kBlock64K / kPage;
constexpr std::uint64_t kDeferThreshold = 64;

struct Run {
  std::uint64_t size;
  std::uint64_t in_use;
};

// Guarded by the memory-SVC lock.
struct Physical {
  std::map<std::uint64_t, std::uint16_t> granules;      // base -> committed-page mask
  std::map<std::uint64_t, Run> runs;                    // run base -> run
  std::map<std::uint64_t, std::uint64_t> granule_runs;  // granule -> run base
  std::uint64_t committed_pages = 0;
};
Physical g_phys;

// The release queue and its thread.
struct Releaser {
  std::mutex lock;
  std::condition_variable work;
  std::condition_variable idle;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> queue;  // base, size
  bool busy = false;
  std::once_flag started;
};
Releaser& releaser() {
  // Never destroyed: the detached releaser thread uses it to the end.
  static diag::Immortal<Releaser> r;
  return r.value;
}

bool page_aligned(std::uint64_t v) { return (v & (kPage - 1)) == 0; }

// Pages of the granule at `g` that lie inside [address, end), as a mask.
std::uint16_t requested_mask(std::uint64_t g, std::uint64_t address, std::uint64_t end) {
  std::uint16_t mask = 0;
  for (std::uint64_t i = 0; i < kPagesPerGranule; ++i) {
    const std::uint64_t p = g + i * kPage;
    if (p >= address && p < end) mask = static_cast<std::uint16_t>(mask | (1u << i));
  }
  return mask;
}

unsigned long protect_code(platform::Access access) {
  switch (access) {
    case platform::Access::kRead: return 0x02;
    case platform::Access::kReadWrite: return 0x04;
    case platform::Access::kReadExecute: return 0x20;
    case platform::Access::kReadWriteExecute: return 0x40;
    case platform::Access::kNone: break;
  }
  return 0x01;
}

void release_now(std::uint64_t base, std::uint64_t size) {
  int error = 0;
  if (!platform::release(base, size, &error))
    log::message(log::kError, "svc", "UnmapPhysicalMemory: releasing %llx failed, error %lu", static_cast<ull>(base),
                 static_cast<unsigned long>(error));
}

void release_or_defer(std::uint64_t base, std::uint64_t size, std::uint64_t granules_touched) {
  if (granules_touched < kDeferThreshold) release_now(base, size);
  else defer_release(base, size);
}

// Commits each maximal run of set bits of `pages` in the granule at `g`.
bool commit_pages(std::uint64_t g, std::uint16_t pages) {
  for (std::uint64_t i = 0; i < kPagesPerGranule;) {
    if (!(pages & (1u << i))) {
      ++i;
      continue;
    }
    std::uint64_t j = i + 1;
    while (j < kPagesPerGranule && (pages & (1u << j))) ++j;
    int error = 0;
    if (!platform::commit(g + i * kPage, (j - i) * kPage, platform::Access::kReadWrite, &error)) {
      log::message(log::kError, "svc", "MapPhysicalMemory: committing %llx failed, error %lu",
                   static_cast<ull>(g + i * kPage), static_cast<unsigned long>(error));
      return false;
    }
    mem::mark_region(g + i * kPage, (j - i) * kPage, mem::kStateAlias, 3);
    i = j;
  }
  return true;
}

bool reserve_exact(std::uint64_t base, std::uint64_t size, int* error) {
  std::uint64_t landed = 0;
  return platform::reserve_fixed(base, size, &landed, error) == platform::ReserveStatus::kOk;
}

void map_physical_memory(GuestContext* ctx) {
  const std::uint64_t address = ctx->x[0], size = ctx->x[1];
  if (!page_aligned(address)) return memsvc::refuse(ctx, "MapPhysicalMemory", kResultBadAddress, address, size, 0);
  if (size == 0 || !page_aligned(size)) return memsvc::refuse(ctx, "MapPhysicalMemory", kResultBadSize, address, size, 0);

  std::lock_guard lock(memsvc::lock());
  memsvc::wait_release_idle();
  if (address + size < address)
    return memsvc::refuse(ctx, "MapPhysicalMemory (outside the map region)", kResultBadState, address, size, 0);
  mem::release_alias_guard();
  if (!memsvc::in_map_area(address, size))
    return memsvc::refuse(ctx, "MapPhysicalMemory (outside the map region)", kResultBadState, address, size, 0);

  Physical& ph = g_phys;
  const std::uint64_t end = address + size;
  const std::uint64_t first = address & ~(kBlock64K - 1);
  const std::uint64_t last = (end + kBlock64K - 1) & ~(kBlock64K - 1);

  // Check pass: nothing changes until every granule is known to be usable.
  std::uint64_t new_pages = 0;
  std::uint64_t host_free_until = 0;
  for (std::uint64_t g = first; g < last; g += kBlock64K) {
    auto rec = ph.granules.find(g);
    const std::uint16_t fresh =
        static_cast<std::uint16_t>(requested_mask(g, address, end) & ~(rec == ph.granules.end() ? 0 : rec->second));
    if (!fresh) continue;
    const bool owned = rec != ph.granules.end() || ph.granule_runs.count(g) != 0;
    if (!owned && host_free_until < g + kBlock64K) {
      platform::Block block;
      if (!platform::query(g, &block)) {
        log::message(log::kWarn, "svc", "MapPhysicalMemory: %llx is not host-free (asked %llx+%llx)", static_cast<ull>(g),
                     static_cast<ull>(address), static_cast<ull>(size));
        return memsvc::refuse(ctx, "MapPhysicalMemory (range holds other memory)", kResultBadState, address, size, 0);
      }
      if (block.state != platform::BlockState::kFree || block.base + block.size < g + kBlock64K) {
        log::message(log::kWarn, "svc",
                     "MapPhysicalMemory: %llx is not host-free (asked %llx+%llx; host block %p+%llx alloc %p state 0x%lx protect 0x%lx type 0x%lx)",
                     static_cast<ull>(g), static_cast<ull>(address), static_cast<ull>(size),
                     reinterpret_cast<void*>(block.base), static_cast<ull>(block.size), reinterpret_cast<void*>(block.base),
                     block.state_code, protect_code(block.access), block.type_code);
        return memsvc::refuse(ctx, "MapPhysicalMemory (range holds other memory)", kResultBadState, address, size, 0);
      }
      host_free_until = block.base + block.size;
    }
    for (std::uint64_t i = 0; i < kPagesPerGranule; ++i) {
      if (!(fresh & (1u << i))) continue;
      const std::uint64_t page = g + i * kPage;
      const mem::RegionInfo r = mem::query_region(page);
      if (r.state != mem::kStateFree) {
        log::message(log::kWarn, "svc", "MapPhysicalMemory: %llx is held by a %s block %llx+%llx (asked %llx+%llx)",
                     static_cast<ull>(page), mem::state_name(r.state), static_cast<ull>(r.base), static_cast<ull>(r.size),
                     static_cast<ull>(address), static_cast<ull>(size));
        return memsvc::refuse(ctx, "MapPhysicalMemory (range holds other memory)", kResultBadState, address, size, 0);
      }
    }
    new_pages += static_cast<std::uint64_t>(std::popcount(fresh));
  }

  const std::uint64_t budget = app_memory_size();
  if (budget != 0 && (ph.committed_pages + new_pages) * kPage > budget)
    return memsvc::refuse(ctx, "MapPhysicalMemory (system resource exhausted)", kResultOutOfMemory, address, size, 0);

  static const bool runs = config::get_bool("memory", "vamm_ww_runs", false);
  if (runs) {
    auto unowned = [&](std::uint64_t g) { return !ph.granules.count(g) && !ph.granule_runs.count(g); };
    for (std::uint64_t g = first; g < last;) {
      if (!unowned(g)) {
        g += kBlock64K;
        continue;
      }
      std::uint64_t stop = g + kBlock64K;
      while (stop < last && unowned(stop)) stop += kBlock64K;
      if (stop - g > kBlock64K) {
        int error = 0;
        if (reserve_exact(g, stop - g, &error)) {
          ph.runs[g] = Run{stop - g, 0};
          for (std::uint64_t q = g; q < stop; q += kBlock64K) ph.granule_runs[q] = g;
        } else {
          log::message(log::kWarn, "svc", "MapPhysicalMemory: one reservation for %llx+%llx failed (error %lu): per granule",
                       static_cast<ull>(g), static_cast<ull>(stop - g), static_cast<unsigned long>(error));
        }
      }
      g = stop;
    }
  }

  for (std::uint64_t g = first; g < last; g += kBlock64K) {
    auto rec = ph.granules.find(g);
    if (rec == ph.granules.end()) {
      auto run = ph.granule_runs.find(g);
      if (run != ph.granule_runs.end()) {
        ph.runs[run->second].in_use += 1;
      } else {
        int error = 0;
        if (!reserve_exact(g, kBlock64K, &error)) {
          log::message(log::kError, "svc", "MapPhysicalMemory: reserving %llx failed, error %lu", static_cast<ull>(g),
                       static_cast<unsigned long>(error));
          ctx->x[0] = kResultOutOfMemory;
          return;
        }
      }
      rec = ph.granules.emplace(g, 0).first;
    }
    const std::uint16_t fresh = static_cast<std::uint16_t>(requested_mask(g, address, end) & ~rec->second);
    if (!fresh) continue;
    mem::ww::host_wrote_range(g, kBlock64K, false);
    if (!commit_pages(g, fresh)) {
      ctx->x[0] = kResultOutOfMemory;
      return;
    }
    rec->second = static_cast<std::uint16_t>(rec->second | fresh);
    ph.committed_pages += static_cast<std::uint64_t>(std::popcount(fresh));
  }
  if (log::enabled(log::kDebug))
    log::message(log::kDebug, "svc", "MapPhysicalMemory(addr %llx, size %llx)", static_cast<ull>(address),
                 static_cast<ull>(size));
  ctx->x[0] = 0;
}

void unmap_physical_memory(GuestContext* ctx) {
  const std::uint64_t address = ctx->x[0], size = ctx->x[1];
  if (!page_aligned(address)) return memsvc::refuse(ctx, "UnmapPhysicalMemory", kResultBadAddress, address, size, 0);
  if (size == 0 || !page_aligned(size))
    return memsvc::refuse(ctx, "UnmapPhysicalMemory", kResultBadSize, address, size, 0);

  std::lock_guard lock(memsvc::lock());
  if (address + size < address)
    return memsvc::refuse(ctx, "UnmapPhysicalMemory (outside the map region)", kResultBadState, address, size, 0);
  mem::release_alias_guard();
  if (!memsvc::in_map_area(address, size))
    return memsvc::refuse(ctx, "UnmapPhysicalMemory (outside the map region)", kResultBadState, address, size, 0);

  Physical& ph = g_phys;
  const std::uint64_t end = address + size;
  const std::uint64_t first = address & ~(kBlock64K - 1);
  const std::uint64_t last = (end + kBlock64K - 1) & ~(kBlock64K - 1);

  for (std::uint64_t g = first; g < last; g += kBlock64K) {
    auto rec = ph.granules.find(g);
    const std::uint16_t other =
        static_cast<std::uint16_t>(requested_mask(g, address, end) & ~(rec == ph.granules.end() ? 0 : rec->second));
    for (std::uint64_t i = 0; i < kPagesPerGranule; ++i) {
      if ((other & (1u << i)) && mem::query_region(g + i * kPage).state != mem::kStateFree)
        return memsvc::refuse(ctx, "UnmapPhysicalMemory (range holds other memory)", kResultBadState, address, size, 0);
    }
  }

  const std::uint64_t touched = (last - first) / kBlock64K;
  for (std::uint64_t g = first; g < last; g += kBlock64K) {
    auto rec = ph.granules.find(g);
    if (rec == ph.granules.end()) continue;
    const std::uint16_t gone = static_cast<std::uint16_t>(requested_mask(g, address, end) & rec->second);
    if (!gone) continue;
    mem::ww::host_wrote_range(g, kBlock64K, false);
    rec->second = static_cast<std::uint16_t>(rec->second & ~gone);
    ph.committed_pages -= static_cast<std::uint64_t>(std::popcount(gone));
    if (rec->second != 0) {
      for (std::uint64_t i = 0; i < kPagesPerGranule; ++i) {
        if (!(gone & (1u << i))) continue;
        int error = 0;
        if (!platform::decommit(g + i * kPage, kPage, &error))
          log::message(log::kError, "svc", "UnmapPhysicalMemory: decommit %llx failed, error %lu",
                       static_cast<ull>(g + i * kPage), static_cast<unsigned long>(error));
        mem::mark_region(g + i * kPage, kPage, mem::kStateFree, 0);
      }
      continue;
    }
    auto run = ph.granule_runs.find(g);
    if (run != ph.granule_runs.end()) {
      platform::decommit(g, kBlock64K, nullptr);
      const std::uint64_t run_base = run->second;
      Run& r = ph.runs[run_base];
      const std::uint64_t was = r.in_use;
      if (r.in_use) r.in_use -= 1;
      if (was <= 1) {
        const std::uint64_t run_size = r.size;
        for (std::uint64_t q = run_base; q < run_base + run_size; q += kBlock64K) ph.granule_runs.erase(q);
        ph.runs.erase(run_base);
        release_or_defer(run_base, run_size, touched);
      }
    } else {
      release_or_defer(g, kBlock64K, touched);
    }
    mem::mark_region(g, kBlock64K, mem::kStateFree, 0);
    ph.granules.erase(rec);
  }
  if (log::enabled(log::kDebug))
    log::message(log::kDebug, "svc", "UnmapPhysicalMemory(addr %llx, size %llx)", static_cast<ull>(address),
                 static_cast<ull>(size));
  ctx->x[0] = 0;
}

}  // namespace

void release_worker() {
  Releaser& r = releaser();
  log::set_thread_name("vamm-release");
  pthread_setname_np(pthread_self(), "vamm-release");
  std::unique_lock lock(r.lock);
  for (;;) {
    r.busy = false;
    r.idle.notify_all();
    r.work.wait(lock, [&] { return !r.queue.empty(); });
    std::vector<std::pair<std::uint64_t, std::uint64_t>> batch;
    batch.swap(r.queue);
    r.busy = true;
    lock.unlock();
    for (const auto& [base, size] : batch) release_now(base, size);
    lock.lock();
  }
}

void defer_release(std::uint64_t base, std::uint64_t size) {
  Releaser& r = releaser();
  std::call_once(r.started, [] { platform::start_thread(release_worker).detach(); });
  std::lock_guard lock(r.lock);
  r.queue.emplace_back(base, size);
  r.work.notify_one();
}

namespace memsvc {

void wait_release_idle() {
  Releaser& r = releaser();
  std::unique_lock lock(r.lock);
  r.idle.wait(lock, [&] { return r.queue.empty() && !r.busy; });
}

std::uint64_t physical_bytes_locked() { return g_phys.committed_pages * kPage; }

void register_physical_svcs() {
  register_svc(0x2C, map_physical_memory);
  register_svc(0x2D, unmap_physical_memory);
}

}  // namespace memsvc
}  // namespace vexa::kernel
