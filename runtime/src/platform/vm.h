#pragma once
// Host virtual memory: fixed reservations, commit and protection, file-backed
// sections seen at several addresses, and a query of what lies at an address.
// Guest addresses are host addresses, so callers pass plain 64-bit values.
//
// Errors come back as host error numbers (errno on this host); nothing here
// logs, so the same calls are usable from the fault path where noted.

#include <cstdint>

namespace vexa::platform {

enum class Access : std::uint8_t { kNone, kRead, kReadWrite, kReadExecute, kReadWriteExecute };

enum class ReserveStatus { kOk, kFailed, kElsewhere };

// Reserves [address, address + size) with no access, exactly there and
// without replacing anything; a mapping the host placed elsewhere is undone
// and reported as kElsewhere with its address in *landed. With `tracked`
// off the caller keeps the commit state of the range itself (query then
// reports its no-access pages as reserved).
ReserveStatus reserve_fixed(std::uint64_t address, std::uint64_t size, std::uint64_t* landed, int* error,
                            bool tracked = true);

// Gives a reserved (or mapped) range back to the host.
bool release(std::uint64_t address, std::uint64_t size, int* error);

// Makes reserved pages usable with the given access; committed pages read as
// zero until written. Pages already committed keep their contents.
bool commit(std::uint64_t address, std::uint64_t size, Access access, int* error);

// Drops the contents of committed pages and returns them to the reserved state.
bool decommit(std::uint64_t address, std::uint64_t size, int* error);

// Changes the access of committed pages.
bool protect(std::uint64_t address, std::uint64_t size, Access access, int* error);

// Async-signal-safe protection change for ranges whose commit state the
// caller tracks itself (the guest heap): no bookkeeping, no locks.
bool protect_untracked(std::uint64_t address, std::uint64_t size, Access access);

enum class BlockState : std::uint8_t { kFree, kReserved, kCommitted };

// Windows-style classification of a blocking mapping, for diagnostics.
inline constexpr unsigned long kStateCommit = 0x1000, kStateReserve = 0x2000;
inline constexpr unsigned long kTypePrivate = 0x20000, kTypeMapped = 0x40000, kTypeImage = 0x1000000;

struct Block {
  std::uint64_t base = 0;
  std::uint64_t size = 0;
  BlockState state = BlockState::kFree;
  Access access = Access::kNone;
  unsigned long state_code = 0;  // kState* (0 when free)
  unsigned long type_code = 0;   // kType* (0 when free)
};

// The run of pages from `address` on with one state and access. Ranges made
// through this layer are answered from its own books; anything else from the
// host's mapping list, where a mapping counts as committed.
bool query(std::uint64_t address, Block* out);
// The same from this layer's own books only: false when no range made
// through this layer holds the address.
bool query_tracked(std::uint64_t address, Block* out);

// True when nothing at all is mapped in [address, address + size); *blocker
// receives the first mapping found otherwise (all zero when the check failed).
bool range_free(std::uint64_t address, std::uint64_t size, Block* blocker);

// A shareable memory object that views map at one or more addresses.
class Section {
 public:
  Section() = default;
  ~Section();
  Section(Section&& other) noexcept;
  Section& operator=(Section&& other) noexcept;
  Section(const Section&) = delete;
  Section& operator=(const Section&) = delete;

  // Creates an unnamed object of `size` bytes; its pages take host memory
  // only when touched.
  static Section create(std::uint64_t size, const char* debug_name, int* error);

  bool valid() const { return fd_ >= 0; }
  std::uint64_t size() const { return size_; }
  int fd() const { return fd_; }
  void reset();

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// Maps [offset, offset + size) of the section exactly at address (nothing may
// be there). kElsewhere: the host ignored the address; the view is undone.
ReserveStatus map_view_fixed(const Section& section, std::uint64_t offset, std::uint64_t size,
                             std::uint64_t address, Access access, std::uint64_t* landed, int* error);

// Maps a view at an address the host chooses; null on failure.
void* map_view(const Section& section, std::uint64_t offset, std::uint64_t size, Access access, int* error);

bool unmap_view(std::uint64_t address, std::uint64_t size, int* error);

std::uint64_t page_size();

}  // namespace vexa::platform
