#pragma once
// Pieces of the dispatcher shared between its translation units.

#include <cstdint>

#include "plexon/ctx.h"

namespace vexa::dispatch::detail {

// A call into the thunk window (address >> 24 == 0x7400).
std::uint64_t call_thunk(GuestContext* ctx, std::uint64_t address);

inline constexpr const char* kUnknownAddress = "indirect call to an address that is not a known function";

}  // namespace vexa::dispatch::detail
