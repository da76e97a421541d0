#pragma once
// TEMPORARY stand-ins for what the memory and information supervisor calls
// use of code other work items own (the title configuration). Same names and
// signatures as the real code, and only the least of its behaviour; delete
// this pair of files when that code lands.

#include <cstdint>

namespace vexa::title {
struct TitleConfig {
  std::uint64_t program_id = 0;
  std::uint64_t system_resource_size = 0;
};
// Read afresh on every call here; the real one loads once.
TitleConfig config();
// `[process] program_id` when set, else `[title] program_id` (default 0).
std::uint64_t program_id();
}  // namespace vexa::title
