#pragma once
// Named symbols of any module image in guest memory, read through its MOD0
// header and dynamic section.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace vexa::loader {

struct Mod0Symbol {
  std::uint64_t value = 0;
  std::uint64_t size = 0;
};

// Ordered by name (byte order).
using Mod0SymbolMap = std::map<std::string, Mod0Symbol>;

// image points at the module's first byte and image_size bytes from there
// are readable; nothing outside them is read. is64 selects ELF64 dynamic
// entries and symbol rows, else the 32-bit forms.
Mod0SymbolMap ReadMod0Symbols(const std::uint8_t* image, std::size_t image_size, bool is64);

// The first entry in name order whose [value, value + size) holds address,
// or null.
const std::string* Mod0SymbolAt(const Mod0SymbolMap& map, std::uint64_t address);

}  // namespace vexa::loader
