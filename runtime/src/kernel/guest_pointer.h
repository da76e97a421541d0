#pragma once
// The check host code makes before it follows an address the guest handed
// it (buffer descriptors, names, handle arrays, debug text): the range must
// lie inside the guest address space and in mapped guest memory, so a bad
// pointer is answered with an error instead of touching host memory.

#include <cstdint>

namespace vexa::mem {

bool guest_range_ok(std::uint64_t address, std::uint64_t size);

}  // namespace vexa::mem
