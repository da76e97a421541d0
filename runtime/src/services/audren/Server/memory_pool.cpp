#include "services/audren/Server/memory_pool.h"

namespace vexa::audren {

bool MemoryPoolInfo::Contains(std::uint64_t at, std::uint64_t length) const {
  // Written so that no sum can wrap past the top of the address space.
  return address <= at && length <= size && at - address <= size - length;
}

std::uint64_t AddressInfo::GetReference(bool mark) {
  if (pool && pool->dsp_address != 0) {
    if (mark) pool->used = 1;
    return pool->Contains(address, size) ? pool->dsp_address + (address - pool->address) : 0;
  }
  return forced;
}

ErrorInfo PoolMapper::Attach(AddressInfo& info, std::uint64_t address, std::uint64_t size, bool& mapped) const {
  info = AddressInfo{address, size, 0, nullptr};
  if (address != 0) {
    for (MemoryPoolInfo& pool : pools_) {
      if (pool.Contains(address, size) && !(pool.address == 0 && pool.size == 0)) {
        info.pool = &pool;
        mapped = true;
        return {};
      }
    }
  }
  if (force_mapping_ && address != 0) info.forced = address;
  mapped = force_mapping_;
  return {kResultUnmappedAddress, 0, address};
}

}  // namespace vexa::audren
