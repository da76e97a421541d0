#pragma once
// Links the loaded modules the way the game's own dynamic linker would,
// except that imports the host replaces lead to HLE thunks; applies the
// segments' page protections; keeps the override set and the host data
// symbols.

#include <cstdint>
#include <string>

namespace vexa::loader {

// Links every loaded module in load order; false when a module had a table
// outside its image (every module is still linked).
bool link_modules();
// Protections only, for modules not linked yet: the guest's own dynamic
// linker relocates them when it runs.
bool protect_modules();

// Imports of this name bind to the host function registered for it, even
// over a module's own definition.
void add_override(const std::string& name);
bool is_overridden(const std::string& name);
std::size_t override_count();
// A host-provided data object imports of this name bind to.
void add_data_symbol(const std::string& name, std::uint64_t address);
std::size_t data_symbol_count();

namespace detail {
// Empties the override set and the data symbols; the caller holds the
// module-list mutex (loader reset).
void clear_link_state_locked();
}  // namespace detail

}  // namespace vexa::loader
