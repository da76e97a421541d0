#pragma once
// State shared by the address space, the heap and the region map. Not for
// use outside the memory code.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "kernel/address_space.h"
#include "platform/fault.h"
#include "platform/vm.h"

namespace vexa::mem::detail {

struct AliasRecord {
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
};

// The guest heap's books. `lock` (the heap lock) guards everything except
// the fields the fault handler reads: host_bits, host_words, high_water,
// host_committed and faults, which are atomic.
struct Heap {
  std::mutex lock;
  std::uint64_t reserved = 0;  // 0: no heap
  platform::Section section;   // invalid for a private heap
  std::vector<std::uint64_t> committed;  // one bit per page
  std::vector<std::uint8_t> access;      // page-access bytes
  std::atomic<std::atomic<std::uint64_t>*> host_bits{nullptr};
  std::atomic<std::uint64_t> host_words{0};
  std::unique_ptr<std::atomic<std::uint64_t>[]> host_storage;
  std::atomic<std::uint64_t> high_water{0};
  std::atomic<std::uint64_t> host_committed{0};
  std::uint64_t eager_limit = 0;
  std::atomic<std::uint32_t> faults{0};
  // Runs of host-committed pages: each one splits the heap's host mapping.
  // Past `run_budget` a first touch commits the `chunk_pages` around it, so
  // neighbouring runs merge and the host's mapping count stays bounded.
  std::atomic<std::int64_t> runs{0};
  std::atomic<std::int64_t> run_budget{0};
  std::atomic<std::uint64_t> chunk_pages{16};
  std::atomic<bool> widening{false};  // once past the budget, for good
  std::atomic<std::uint64_t> instance{0};  // counts heap creations
  std::map<std::uint64_t, AliasRecord> aliases;   // view address -> view
  std::map<std::uint64_t, std::uint64_t> used;    // alias-region ranges taken
  std::map<std::uint64_t, std::uint64_t> views;   // second views: address -> size
};

Heap& heap();

// The host's limit of memory mappings per process (vm.max_map_count), read
// once; heap commits and write-tracking arming both split mappings.
std::int64_t max_map_count();

bool fast_query();
platform::Access access_of(int protection);
std::uint8_t heap_byte_of(int protection);
void bump_protection_generation();

// Under the heap lock: whether [address, address + size) lies in the heap
// reservation with the fast paths on.
bool heap_fast_range(const Heap& h, std::uint64_t address, std::uint64_t size);
bool host_committed_page(const Heap& h, std::uint64_t page);
// Under the heap lock (or from the fault handler): commits on the host the
// pages of [first, end) not committed yet. On failure reports the run.
bool lazy_commit_raw(Heap& h, std::uint64_t first, std::uint64_t end, std::uint64_t* fail_page,
                     std::uint64_t* fail_pages, int* error);
// Unmaps every view and the heap, and forgets the heap's books.
void heap_release_all();

inline std::uint64_t page_floor(std::uint64_t a) { return a & ~(kPage - 1); }
inline std::uint64_t page_ceil(std::uint64_t a) { return (a + kPage - 1) & ~(kPage - 1); }

// A range the memory operations accept: size and end within host user space.
inline bool in_user_space(std::uint64_t address, std::uint64_t size) {
  return size <= kUserTop && address <= kUserTop && address + size <= kUserTop;
}

}  // namespace vexa::mem::detail
