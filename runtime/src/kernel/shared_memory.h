#pragma once
// Shared and transfer memory: the transfer-memory object, the guarded access
// through which services use a shared-memory block, and the host windows
// that shared and transfer mappings live in.

#include <cstdint>
#include <cstring>
#include <shared_mutex>

#include "kernel/handle_table.h"

namespace vexa::kernel {

// Made by CreateTransferMemory: names an owner's range, owns no memory.
class KTransferMemory final : public KObject {
 public:
  std::uint32_t kind() const override { return kKindTransferMemory; }

  std::uint64_t address = 0;  // the owner's range
  std::uint64_t size = 0;
};

// Keeps a shared-memory block where it is while the holder reads or writes
// it: MapSharedMemory and UnmapSharedMemory wait until it is dropped. Hold it
// only for the access itself and never across a supervisor call.
class SharedMemoryAccess {
 public:
  explicit SharedMemoryAccess(const KSharedMemory& memory)
      : lock_(memory.access), address_(memory.address), size_(memory.size) {}
  std::uint8_t* data() const { return reinterpret_cast<std::uint8_t*>(address_); }
  std::uint64_t address() const { return address_; }
  std::uint64_t size() const { return size_; }

 private:
  std::shared_lock<std::shared_mutex> lock_;
  std::uint64_t address_;
  std::uint64_t size_;
};

// Copies into or out of the block at `offset`; false (nothing copied) when
// the range leaves the block.
bool write_shared_memory(const KSharedMemory& memory, std::uint64_t offset, const void* data, std::uint64_t size);
bool read_shared_memory(const KSharedMemory& memory, std::uint64_t offset, void* out, std::uint64_t size);

// Reserves [address rounded down to 64 KiB, end rounded up) exactly there and
// commits [address, + size) read-write. Called under the memory-SVC lock.
bool reserve_window(std::uint64_t address, std::uint64_t size);
void release_window(std::uint64_t address);

// Hands a reservation to the background releaser.
void defer_release(std::uint64_t base, std::uint64_t size);
// Body of the releaser thread, started by the first deferred release.
[[noreturn]] void release_worker();

}  // namespace vexa::kernel
