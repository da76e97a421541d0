#include "loader/mod0_symbols.h"

#include <cstring>

#include "loader/bytes.h"

namespace vexa::loader {

using detail::fits;
using detail::rd32;
using detail::rd64;

Mod0SymbolMap ReadMod0Symbols(const std::uint8_t* image, std::size_t image_size, bool is64) {
  Mod0SymbolMap map;
  if (!fits(4, 4, image_size)) return map;
  const std::uint64_t mod0 = rd32(image + 4);
  if (!fits(mod0, 8, image_size) || std::memcmp(image + mod0, "MOD0", 4) != 0) return map;
  const std::int64_t dynamic_at =
      static_cast<std::int64_t>(mod0) + static_cast<std::int32_t>(rd32(image + mod0 + 4));
  if (dynamic_at < 0) return map;

  const std::uint64_t entry_size = is64 ? 16 : 8;
  std::uint64_t strtab = 0, symtab = 0, syment = is64 ? 24 : 16;
  for (std::uint64_t at = static_cast<std::uint64_t>(dynamic_at); fits(at, entry_size, image_size);
       at += entry_size) {
    const std::uint64_t tag = is64 ? rd64(image + at) : rd32(image + at);
    const std::uint64_t value = is64 ? rd64(image + at + 8) : rd32(image + at + 4);
    if (tag == 0) break;
    if (tag == 5) strtab = value;
    else if (tag == 6) symtab = value;
    else if (tag == 11) syment = value;
  }
  if (strtab == 0 || symtab == 0 || syment == 0) return map;

  const std::uint64_t row_size = is64 ? 24 : 12;
  for (std::uint64_t row = symtab; row < strtab; row += syment) {
    if (!fits(row, row_size, image_size) || row + syment < row) break;
    const std::uint64_t name = rd32(image + row);
    Mod0Symbol s;
    s.value = is64 ? rd64(image + row + 8) : rd32(image + row + 4);
    s.size = is64 ? rd64(image + row + 16) : rd32(image + row + 8);
    if (strtab > image_size || name >= image_size - strtab) continue;
    const std::uint8_t* text = image + strtab + name;
    const void* nul = std::memchr(text, 0, image_size - strtab - name);
    if (!nul) continue;
    map.emplace(std::string(reinterpret_cast<const char*>(text)), s);
  }
  return map;
}

const std::string* Mod0SymbolAt(const Mod0SymbolMap& map, std::uint64_t address) {
  for (const auto& [name, s] : map) {
    if (s.value <= address && address - s.value < s.size) return &name;
  }
  return nullptr;
}

}  // namespace vexa::loader
