#pragma once
// What the loader tells the areas above it: the cheat engine learns the main
// module's build id and text end before the module is mapped.

#include <cstdint>
#include <string>

namespace vexa::loader {
// Build id as 64 hexadecimal digits, text end as an offset from the module start.
using MainModuleListener = void (*)(const std::string& build_id_hex, std::uint64_t text_end);
void set_main_module_listener(MainModuleListener listener);

// The lifted-module registry drops what it derived from the modules when the
// linker binds them anew and when the loader resets.
void set_relink_listener(void (*listener)());
void set_reset_listener(void (*listener)());
}  // namespace vexa::loader
