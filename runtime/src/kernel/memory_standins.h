#pragma once
// TEMPORARY stand-ins for what the memory and information supervisor calls
// use of code other work items own (the module loader's module list, the
// title configuration). Same names and signatures as the real code, and only
// the least of its behaviour; delete this pair of files when that code lands.

#include <cstdint>
#include <vector>

namespace vexa::loader {
struct LoadedModule {
  std::uint64_t base = 0;
  std::uint64_t size = 0;  // image size in bytes
};
// Snapshot of the loaded guest modules.
std::vector<LoadedModule> modules();
}  // namespace vexa::loader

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

namespace vexa::standin {
// What vexa::loader::modules answers.
void set_loaded_modules(const std::vector<loader::LoadedModule>& modules);
}  // namespace vexa::standin
