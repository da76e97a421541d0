#include "kernel/shared_memory.h"

#include <map>

#include "config/log.h"
#include "kernel/address_space.h"
#include "kernel/guest_pointer.h"
#include "kernel/region_map.h"
#include "kernel/svc.h"
#include "kernel/svc_memory.h"
#include "kernel/svc_memory_internal.h"
#include "platform/vm.h"

namespace vexa::kernel {
namespace {

using ull = unsigned long long;
using mem::kBlock64K;
using mem::kPage;

constexpr std::uint64_t kMaxSharedSize = 0x1'0000'0000;

struct Window {
  std::uint64_t size;
  bool transfer;
  std::uint64_t saved;  // shared: the object's previous address; transfer: the owner's
};

struct Reservation {
  std::uint64_t base;
  std::uint64_t size;
};

// Guarded by the memory-SVC lock.
std::map<std::uint64_t, Window> g_windows;
std::map<std::uint64_t, Reservation> g_reservations;  // window address -> host reservation

bool page_aligned(std::uint64_t v) { return (v & (kPage - 1)) == 0; }
bool size_ok(std::uint64_t size, std::uint64_t limit) { return size != 0 && page_aligned(size) && size <= limit; }

void copy(std::uint64_t to, std::uint64_t from, std::uint64_t size) {
  std::memmove(reinterpret_cast<void*>(to), reinterpret_cast<const void*>(from), size);
}

void create_shared_memory(GuestContext* ctx) {
  const std::uint64_t size = ctx->x[1];
  if (size == 0) return memsvc::refuse(ctx, "CreateSharedMemory", kResultBadSize, 0, 0, 0);
  if (size > kMaxSharedSize) return memsvc::refuse(ctx, "CreateSharedMemory", kResultOutOfMemory, size, 0, 0);
  const std::uint64_t rounded = (size + kPage - 1) & ~(kPage - 1);
  const std::uint64_t block = mem::alloc_kernel(rounded, kPage);
  if (!block) return memsvc::refuse(ctx, "CreateSharedMemory (alloc)", kResultOutOfMemory, size, 0, 0);
  auto memory = std::make_shared<KSharedMemory>();
  memory->size = rounded;
  memory->address = block;
  const std::uint32_t handle = add_handle(memory);
  if (!handle) return memsvc::refuse(ctx, "CreateSharedMemory (handle table full)", kResultNoHandle, size, 0, 0);
  ctx->x[1] = handle;
  ctx->x[0] = 0;
  if (log::enabled(log::kDebug))
    log::message(log::kDebug, "svc", "CreateSharedMemory(size %llx) -> handle %x", static_cast<ull>(rounded), handle);
}

void map_shared_memory(GuestContext* ctx) {
  const std::uint32_t handle = static_cast<std::uint32_t>(ctx->x[0]);
  const std::uint64_t address = ctx->x[1], size = ctx->x[2];
  const std::uint32_t permission = static_cast<std::uint32_t>(ctx->x[3]);
  auto memory = get_object_as<KSharedMemory>(handle);
  if (!memory) return memsvc::refuse(ctx, "MapSharedMemory (handle)", kResultBadHandle, handle, address, size);
  if (!page_aligned(address)) return memsvc::refuse(ctx, "MapSharedMemory", kResultBadAddress, address, size, handle);
  if (!size_ok(size, memory->size))
    return memsvc::refuse(ctx, "MapSharedMemory", kResultBadSize, address, size, memory->size);
  {
    std::lock_guard lock(memsvc::lock());
    mem::release_alias_guard();
    if (!memsvc::in_map_area(address, size) || !reserve_window(address, size))
      return memsvc::refuse(ctx, "MapSharedMemory (address)", kResultBadState, address, size, handle);
    // Services write through `address`: none may do so while the block moves.
    std::unique_lock hold(memory->access);
    copy(address, memory->address, size);
    g_windows[address] = Window{size, false, memory->address};
    memory->address = address;
    hold.unlock();
    mem::mark_region(address, size, mem::kStateShared, permission);
  }
  if (log::enabled(log::kDebug))
    log::message(log::kDebug, "svc", "MapSharedMemory(handle %x, addr %llx, size %llx, perm %u)", handle,
                 static_cast<ull>(address), static_cast<ull>(size), permission);
  ctx->x[0] = 0;
}

void unmap_shared_memory(GuestContext* ctx) {
  const std::uint32_t handle = static_cast<std::uint32_t>(ctx->x[0]);
  const std::uint64_t address = ctx->x[1], size = ctx->x[2];
  auto memory = get_object_as<KSharedMemory>(handle);
  if (!memory) return memsvc::refuse(ctx, "UnmapSharedMemory (handle)", kResultBadHandle, handle, address, size);
  if (!page_aligned(address)) return memsvc::refuse(ctx, "UnmapSharedMemory", kResultBadAddress, address, size, handle);
  if (!size_ok(size, ~std::uint64_t{0}))
    return memsvc::refuse(ctx, "UnmapSharedMemory", kResultBadSize, address, size, handle);
  {
    std::lock_guard lock(memsvc::lock());
    auto it = g_windows.find(address);
    std::unique_lock hold(memory->access);
    if (it == g_windows.end() || it->second.transfer || it->second.size != size || memory->address != address)
      return memsvc::refuse(ctx, "UnmapSharedMemory (not mapped here)", kResultBadState, address, size, handle);
    copy(it->second.saved, address, size);
    memory->address = it->second.saved;
    hold.unlock();
    release_window(address);
    g_windows.erase(it);
    mem::mark_region(address, size, mem::kStateFree, 0);
  }
  if (log::enabled(log::kDebug))
    log::message(log::kDebug, "svc", "UnmapSharedMemory(handle %x, addr %llx, size %llx)", handle,
                 static_cast<ull>(address), static_cast<ull>(size));
  ctx->x[0] = 0;
}

void create_transfer_memory(GuestContext* ctx) {
  const std::uint64_t address = ctx->x[1], size = ctx->x[2];
  auto memory = std::make_shared<KTransferMemory>();
  memory->address = address;
  memory->size = size;
  const std::uint32_t handle = add_handle(memory);
  if (!handle)
    return memsvc::refuse(ctx, "CreateTransferMemory (handle table full)", kResultNoHandle, address, size, 0);
  ctx->x[1] = handle;
  ctx->x[0] = 0;
  if (log::enabled(log::kDebug))
    log::message(log::kDebug, "svc", "CreateTransferMemory(addr %llx, size %llx) -> handle %x", static_cast<ull>(address),
                 static_cast<ull>(size), handle);
}

void map_transfer_memory(GuestContext* ctx) {
  const std::uint32_t handle = static_cast<std::uint32_t>(ctx->x[0]);
  const std::uint64_t address = ctx->x[1], size = ctx->x[2];
  const std::uint32_t permission = static_cast<std::uint32_t>(ctx->x[3]);
  auto memory = get_object_as<KTransferMemory>(handle);
  if (!memory) return memsvc::refuse(ctx, "MapTransferMemory (handle)", kResultBadHandle, handle, address, size);
  if (!page_aligned(address)) return memsvc::refuse(ctx, "MapTransferMemory", kResultBadAddress, address, size, handle);
  if (!size_ok(size, memory->size))
    return memsvc::refuse(ctx, "MapTransferMemory", kResultBadSize, address, size, memory->size);
  {
    std::lock_guard lock(memsvc::lock());
    mem::release_alias_guard();
    if (!memsvc::in_map_area(address, size) || !mem::range_mapped(memory->address, size) ||
        !reserve_window(address, size))
      return memsvc::refuse(ctx, "MapTransferMemory (address or owner)", kResultBadState, address, memory->address, size);
    copy(address, memory->address, size);
    g_windows[address] = Window{size, true, memory->address};
    mem::mark_region(address, size, mem::kStateTransfer, permission);
  }
  if (log::enabled(log::kDebug))
    log::message(log::kDebug, "svc", "MapTransferMemory(handle %x, addr %llx, size %llx, perm %u)", handle,
                 static_cast<ull>(address), static_cast<ull>(size), permission);
  ctx->x[0] = 0;
}

void unmap_transfer_memory(GuestContext* ctx) {
  const std::uint32_t handle = static_cast<std::uint32_t>(ctx->x[0]);
  const std::uint64_t address = ctx->x[1], size = ctx->x[2];
  auto memory = get_object_as<KTransferMemory>(handle);
  if (!memory) return memsvc::refuse(ctx, "UnmapTransferMemory (handle)", kResultBadHandle, handle, address, size);
  if (!page_aligned(address))
    return memsvc::refuse(ctx, "UnmapTransferMemory", kResultBadAddress, address, size, handle);
  if (!size_ok(size, ~std::uint64_t{0}))
    return memsvc::refuse(ctx, "UnmapTransferMemory", kResultBadSize, address, size, handle);
  {
    std::lock_guard lock(memsvc::lock());
    auto it = g_windows.find(address);
    if (it == g_windows.end() || !it->second.transfer || it->second.size != size || it->second.saved != memory->address)
      return memsvc::refuse(ctx, "UnmapTransferMemory (not mapped here)", kResultBadState, address, size, handle);
    // The mirror's bytes go back to the owner's range.
    if (!mem::guest_range_writable(memory->address, size))
      return memsvc::refuse(ctx, "UnmapTransferMemory (owner gone)", kResultBadState, address, memory->address, size);
    copy(memory->address, address, size);
    release_window(address);
    g_windows.erase(it);
    mem::mark_region(address, size, mem::kStateFree, 0);
  }
  if (log::enabled(log::kDebug))
    log::message(log::kDebug, "svc", "UnmapTransferMemory(handle %x, addr %llx, size %llx)", handle,
                 static_cast<ull>(address), static_cast<ull>(size));
  ctx->x[0] = 0;
}

}  // namespace

bool write_shared_memory(const KSharedMemory& memory, std::uint64_t offset, const void* data, std::uint64_t size) {
  SharedMemoryAccess access(memory);
  if (offset > access.size() || size > access.size() - offset) return false;
  if (size) std::memcpy(access.data() + offset, data, size);
  return true;
}

bool read_shared_memory(const KSharedMemory& memory, std::uint64_t offset, void* out, std::uint64_t size) {
  SharedMemoryAccess access(memory);
  if (offset > access.size() || size > access.size() - offset) return false;
  if (size) std::memcpy(out, access.data() + offset, size);
  return true;
}

bool reserve_window(std::uint64_t address, std::uint64_t size) {
  memsvc::wait_release_idle();
  const std::uint64_t base = address & ~(kBlock64K - 1);
  const std::uint64_t end = (address + size + kBlock64K - 1) & ~(kBlock64K - 1);
  if (end <= base) return false;
  std::uint64_t landed = 0;
  int error = 0;
  if (platform::reserve_fixed(base, end - base, &landed, &error) != platform::ReserveStatus::kOk) return false;
  if (!mem::guest_commit(address, size, mem::kProtReadWrite)) {
    platform::release(base, end - base, nullptr);
    return false;
  }
  g_reservations[address] = Reservation{base, end - base};
  return true;
}

void release_window(std::uint64_t address) {
  auto it = g_reservations.find(address);
  if (it == g_reservations.end()) {
    log::message(log::kError, "svc", "VirtualFree(%llx) failed, error %lu", static_cast<ull>(address), 22ul);
    return;
  }
  const Reservation r = it->second;
  g_reservations.erase(it);
  int error = 0;
  if (!platform::release(r.base, r.size, &error))
    log::message(log::kError, "svc", "VirtualFree(%llx) failed, error %lu", static_cast<ull>(r.base),
                 static_cast<unsigned long>(error));
}

namespace memsvc {

WindowStats window_stats_locked() {
  WindowStats stats;
  stats.windows = g_windows.size();
  for (const auto& [address, w] : g_windows) stats.window_bytes += w.size;
  stats.reservations = g_reservations.size();
  return stats;
}

void register_shared_svcs() {
  register_svc(0x13, map_shared_memory);
  register_svc(0x14, unmap_shared_memory);
  register_svc(0x15, create_transfer_memory);
  register_svc(0x50, create_shared_memory);
  register_svc(0x51, map_transfer_memory);
  register_svc(0x52, unmap_transfer_memory);
}

}  // namespace memsvc
}  // namespace vexa::kernel
