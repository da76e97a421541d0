#pragma once
// Safe reads of arbitrary addresses for fault reports: a range is readable
// when every mapping that covers it allows reading, so the report can look at
// guest registers, frame records and pointers without faulting itself.

#include <cstdint>

namespace vexa::diag {

// False for an empty range, one whose end overflows, or any gap or
// non-readable page in it.
bool memory_readable(std::uint64_t address, std::uint64_t size);

// Copies the 8 bytes at address when they are readable.
bool read_u64(std::uint64_t address, std::uint64_t* out);

}  // namespace vexa::diag
