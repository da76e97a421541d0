#pragma once
// The guest-visible region map (what QueryMemory reports) and the tests with
// which host code checks a guest range before following a guest pointer.

#include <cstddef>
#include <cstdint>

namespace vexa::mem {

enum : std::uint32_t {
  kStateFree = 0,
  kStateIo = 1,
  kStateStatic = 2,
  kStateCode = 3,
  kStateCodeData = 4,
  kStateHeap = 5,
  kStateShared = 6,
  kStateStack = 11,
  kStateThreadLocal = 12,
  kStateTransfer = 13,
  kStateAlias = 14,
  kStateInaccessible = 16,
};

// Guest permission bits of the region map.
enum : std::uint32_t { kPermRead = 1, kPermWrite = 2, kPermExecute = 4 };

struct RegionInfo {
  std::uint64_t base = 0;
  std::uint64_t size = 0;
  std::uint32_t state = 0;
  std::uint32_t permission = 0;
};

RegionInfo query_region(std::uint64_t address);
inline void query_region(RegionInfo* out, std::uint64_t address) { *out = query_region(address); }
void mark_region(std::uint64_t address, std::uint64_t size, std::uint32_t state, std::uint32_t permission);
const char* state_name(std::uint32_t state);

bool range_valid(std::uint64_t address, std::uint64_t size);
bool range_mapped(std::uint64_t address, std::uint64_t size);
// Host side of a write: every page committed with write access (heap pages:
// committed by the guest read-write; the host commits them on first touch).
bool range_mapped_writable(std::uint64_t address, std::uint64_t size);
// Every region-map entry overlapping the range grants the permission bits
// `need`; gaps (ranges the map does not describe) pass.
bool range_permits(std::uint64_t address, std::uint64_t size, std::uint32_t need);
// Heap only: 1 writable, 0 not, 255 cannot tell.
std::uint8_t range_writable(std::uint64_t address, std::uint64_t size);
std::uint8_t readable_extent(std::uint64_t address, std::uint64_t end, std::uint64_t* out_end);

std::uint64_t region_generation();
std::size_t region_count();
void clear_regions();

}  // namespace vexa::mem
