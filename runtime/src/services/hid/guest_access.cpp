// The checks made before the hid code follows an address the guest handed it.

#include "kernel/guest_pointer.h"
#include "kernel/region_map.h"
#include "platform/vm.h"
#include "services/hid/hid_internal.h"

namespace vexa::services::hid_detail {

bool guest_readable(std::uint64_t address, std::uint64_t size) {
  return address != 0 && mem::guest_range_ok(address, size) && mem::range_mapped(address, size == 0 ? 1 : size);
}

bool guest_writable(std::uint64_t address, std::uint64_t size) {
  if (!guest_readable(address, size)) return false;
  const std::uint8_t heap = mem::range_writable(address, size);
  if (heap != 255) return heap == 1;
  // Outside the heap the host mapping itself says whether a write lands.
  const std::uint64_t end = address + (size == 0 ? 1 : size);
  for (std::uint64_t a = address; a < end;) {
    platform::Block block;
    if (!platform::query(a, &block) || block.size == 0) return false;
    if (block.access != platform::Access::kReadWrite && block.access != platform::Access::kReadWriteExecute)
      return false;
    a = block.base + block.size;
  }
  return true;
}

}  // namespace vexa::services::hid_detail
