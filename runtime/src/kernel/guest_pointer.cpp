#include "kernel/guest_pointer.h"

#include "kernel/address_space.h"
#include "kernel/guest_heap.h"
#include "platform/vm.h"
#include "kernel/region_map.h"

namespace vexa::mem {
namespace {

bool in_space(std::uint64_t address, std::uint64_t size) {
  return address >= kSpaceBase && address < kSpaceEnd && size <= kSpaceEnd - address;
}

// Memory the guest's memory layer made: the kernel region's blocks, the heap
// reservation, or ranges reserved through the host layer. Anything else the
// host happens to have mapped at those addresses (a sanitizer's shadow
// memory, for one) is no guest memory, whatever its protection.
bool made_for_guest(std::uint64_t address, std::uint64_t size) {
  const std::uint64_t bump = kernel_bump();
  if (address >= kKernelBase && address <= bump && size <= bump - address) return true;
  const std::uint64_t heap = heap_reserved_size();
  if (heap && address >= kHeapBase && address - kHeapBase <= heap && size <= heap - (address - kHeapBase)) return true;
  const std::uint64_t end = address + size;
  for (std::uint64_t a = address; a < end;) {
    platform::Block block;
    if (!platform::query_tracked(a, &block) || block.size == 0) return false;
    a = block.base + block.size;
  }
  return true;
}

}  // namespace

bool guest_range_ok(std::uint64_t address, std::uint64_t size) {
  if (size == 0) size = 1;
  return in_space(address, size) && made_for_guest(address, size) && range_valid(address, size);
}

bool guest_range_writable(std::uint64_t address, std::uint64_t size) {
  if (size == 0) size = 1;
  if (!in_space(address, size)) return false;
  // What alloc_kernel handed out is read-write for good (TLS pages, stacks).
  const std::uint64_t bump = kernel_bump();
  if (address >= kKernelBase && address <= bump && size <= bump - address) return true;
  return made_for_guest(address, size) && range_permits(address, size, kPermWrite) &&
         range_mapped_writable(address, size);
}

}  // namespace vexa::mem
