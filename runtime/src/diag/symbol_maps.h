#pragma once
// Symbol maps of the host executable and the guest modules, and the names
// reports give to addresses.

#include <cstddef>
#include <cstdint>
#include <string>

#include "diag/host_exception.h"

std::uint64_t load_host_symbols(const char* map_path);
std::uint64_t guest_name_count();
std::string host_symbol_map_path();
void arm_trace_sites();
std::size_t walk_host_stack(const vexa::diag::ThreadContext* context, std::uint64_t* frames, std::size_t max_frames);

namespace vexa::diag {
std::string describe_host_address(std::uint64_t address);
std::string describe_guest_function(std::uint64_t guest_address);
}  // namespace vexa::diag
