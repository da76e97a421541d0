#include "kernel/guest_pointer.h"

#include "kernel/address_space.h"
#include "kernel/region_map.h"

namespace vexa::mem {

bool guest_range_ok(std::uint64_t address, std::uint64_t size) {
  if (address < kSpaceBase || address >= kSpaceEnd || size > kSpaceEnd - address) return false;
  return range_valid(address, size == 0 ? 1 : size);
}

}  // namespace vexa::mem
