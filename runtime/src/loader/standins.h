#pragma once
// TEMPORARY stand-ins for the module registry and cheat-engine entries the
// loader calls, under their final names; removed when those areas land.
// Every definition is weak, so a real one linked beside it wins.

#include <cstdint>
#include <string>

// Cheat engine: the main module's build id and text end.
void cheats_set_main_module(const std::string& build_id_hex, std::uint64_t text_end);

namespace vexa::core {
void reset_lifted_modules();
}  // namespace vexa::core

namespace vexa::loader::standin {
// What the cheat-engine stand-in was last told (empty id before any call).
std::string main_build_id();
std::uint64_t main_text_end();
}  // namespace vexa::loader::standin
