#pragma once
// The check host code makes before it follows an address the guest handed
// it (buffer descriptors, names, handle arrays, debug text, records the
// kernel fills): the range must lie inside the guest address space and in
// guest memory that allows the access the host is about to make, so a bad
// pointer is answered with an error instead of a host fault.

#include <cstdint>

namespace vexa::mem {

// Readable guest memory (a size of 0 checks one byte).
bool guest_range_ok(std::uint64_t address, std::uint64_t size);
// Guest memory the host may write: mapped with write access and not marked
// read-only in the region map (a module's read-only segment, a range the
// guest re-protected). A size of 0 checks one byte.
bool guest_range_writable(std::uint64_t address, std::uint64_t size);

}  // namespace vexa::mem
