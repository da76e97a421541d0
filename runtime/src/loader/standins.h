#pragma once
// TEMPORARY stand-ins for kernel, dispatch, registry and cheat-engine entries
// the loader calls, under their final names; removed when the real areas land.
// Every definition is weak, so a real one linked beside it wins.

#include <cstdint>
#include <string>

#include "plexon/ctx.h"

// Guest address space (kernel).
namespace vexa::mem {
bool reserve_region(std::uint64_t base, std::uint64_t size, const char* name);
bool release_region(std::uint64_t base);
bool guest_commit(std::uint64_t address, std::uint64_t size, int protection);
}  // namespace vexa::mem

// Cheat engine: the main module's build id and text end.
void cheats_set_main_module(const std::string& build_id_hex, std::uint64_t text_end);

namespace vexa::dispatch {
void reset_function_tables();
using HostFunction = std::uint64_t (*)(GuestContext*);
std::uint64_t register_hle(const char* name, HostFunction function);
bool is_hle_thunk(std::uint64_t address);
const char* hle_name(std::uint64_t address);
}  // namespace vexa::dispatch

namespace vexa::core {
void reset_lifted_modules();
}  // namespace vexa::core

namespace vexa::loader::standin {
// What the cheat-engine stand-in was last told (empty id before any call).
std::string main_build_id();
std::uint64_t main_text_end();
}  // namespace vexa::loader::standin
