#pragma once
// A small module mapped at a free host address whose symbols name chosen
// guest addresses (absolute symbols), so that the loader's symbol lookup
// answers them as a game module's would.

#include <sys/mman.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "exefs_builder.h"
#include "loader/module.h"

namespace vexa::testing {

// True when mapped; the reason is in `error` otherwise.
inline bool load_symbol_module(const char* name, const std::vector<std::pair<std::string, std::uint64_t>>& symbols,
                               std::string* error) {
  exefs::ModuleSpec spec;
  spec.text.assign(0x100, 0);
  spec.data.assign(0x10, 0);
  for (const auto& [symbol, address] : symbols)
    spec.symbols.push_back({symbol, exefs::Section::kAbsolute, address, 4, exefs::kFunc, exefs::kGlobal});
  const auto elf = exefs::write_elf(exefs::build_module(spec));
  // A 64 KiB aligned host address with room for the module.
  void* p = mmap(nullptr, 0x110000, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) {
    *error = "no free address";
    return false;
  }
  munmap(p, 0x110000);
  loader::LoadOptions options;
  options.name = name;
  options.requested_base = (reinterpret_cast<std::uint64_t>(p) + 0xFFFF) & ~0xFFFFull;
  return loader::map_elf_image(elf.data(), elf.size(), options, error) != nullptr;
}

}  // namespace vexa::testing
