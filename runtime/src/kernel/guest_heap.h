#pragma once
// The guest heap at 0x78_0000_0000: one reservation made on first use whose
// pages the host commits lazily, optionally a file section that alias views
// and second views show at other addresses.

#include <cstdint>
#include <vector>

#include "platform/fault.h"

namespace vexa::mem {

// Page-access bytes of heap pages.
enum : std::uint8_t { kHeapNever = 0, kHeapNoAccess = 1, kHeapRead = 2, kHeapReadWrite = 3 };

bool heap_create(std::uint64_t size);
bool heap_commit(std::uint64_t offset, std::uint64_t size);
bool heap_decommit(std::uint64_t offset, std::uint64_t size);
// Commits on the host the pages of [first_page, end_page) not committed yet.
bool lazy_commit(std::uint64_t first_page, std::uint64_t end_page);

bool heap_created();
bool heap_is_section();
std::uint64_t heap_reserved_size();
std::uint64_t heap_section_size();  // the same value, under the name other code uses
std::uint64_t heap_high_water();
std::uint64_t heap_extent();        // the high-water offset, under the name other code uses
std::uint64_t heap_host_committed();

void* map_heap_view(std::uint64_t offset, std::uint64_t size);
bool unmap_heap_view(void* view);

// access 1: read only, anything else read-write. target 0: search the alias
// region.
void* heap_alias(std::uint64_t offset, std::uint64_t size, std::uint64_t target, int access);
bool heap_alias_unmap(std::uint64_t address);

struct AliasView {
  std::uint64_t offset = 0;  // section offset
  std::uint64_t size = 0;
};
std::vector<AliasView> alias_views();
std::uint64_t alias_count();

bool heap_offset_of(std::uint64_t address, std::uint64_t* offset);

platform::FaultAction heap_fault_handler(const platform::FaultInfo& fault, void* user);
std::uint32_t heap_fault_count();
// Writes the log lines the fault handler recorded (it cannot log itself).
void drain_fault_log();

}  // namespace vexa::mem
