#pragma once
// Guest memory pools the game attaches to a renderer, and guest buffers
// resolved against them. Guest addresses are host addresses, so a pool maps
// every address onto itself; the pools decide which buffers count as valid.

#include <cstdint>
#include <span>

#include "services/audren/Server/behaviour_info.h"

namespace vexa::audren {

struct MemoryPoolInfo {
  std::uint64_t address = 0;
  std::uint64_t dsp_address = 0;
  std::uint64_t size = 0;
  std::uint32_t location = 0;
  std::uint8_t used = 0;

  bool Contains(std::uint64_t at, std::uint64_t length) const;
};
static_assert(sizeof(MemoryPoolInfo) == 32);

enum PoolState : std::uint32_t { kPoolRequestDetach = 2, kPoolDetached = 3, kPoolRequestAttach = 4, kPoolAttached = 5 };

struct AddressInfo {
  std::uint64_t address = 0;
  std::uint64_t size = 0;
  std::uint64_t forced = 0;
  MemoryPoolInfo* pool = nullptr;

  // The address the commands use: the pool's translation (marking the pool
  // used when asked), the forced address, or 0.
  std::uint64_t GetReference(bool mark);
};
static_assert(sizeof(AddressInfo) == 32);

class PoolMapper {
 public:
  PoolMapper(std::uint32_t process_handle, std::span<MemoryPoolInfo> pools, bool force_mapping)
      : process_handle_(process_handle), pools_(pools), force_mapping_(force_mapping) {}
  // Resolves one buffer into `info`; `mapped` says whether it counts as
  // usable (a forced buffer does, but still reports its error).
  ErrorInfo Attach(AddressInfo& info, std::uint64_t address, std::uint64_t size, bool& mapped) const;

 private:
  std::uint32_t process_handle_;
  std::span<MemoryPoolInfo> pools_;
  bool force_mapping_;
};

}  // namespace vexa::audren
