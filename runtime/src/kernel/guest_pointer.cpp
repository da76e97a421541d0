#include "kernel/guest_pointer.h"

#include "kernel/address_space.h"
#include "kernel/region_map.h"

namespace vexa::mem {
namespace {

bool in_space(std::uint64_t address, std::uint64_t size) {
  return address >= kSpaceBase && address < kSpaceEnd && size <= kSpaceEnd - address;
}

}  // namespace

bool guest_range_ok(std::uint64_t address, std::uint64_t size) {
  if (size == 0) size = 1;
  return in_space(address, size) && range_valid(address, size);
}

bool guest_range_writable(std::uint64_t address, std::uint64_t size) {
  if (size == 0) size = 1;
  if (!in_space(address, size)) return false;
  // What alloc_kernel handed out is read-write for good (TLS pages, stacks).
  const std::uint64_t bump = kernel_bump();
  if (address >= kKernelBase && address <= bump && size <= bump - address) return true;
  return range_permits(address, size, kPermWrite) && range_mapped_writable(address, size);
}

}  // namespace vexa::mem
