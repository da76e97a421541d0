// The dynamic section and symbols of a mapped module, and lookups by name and
// by address.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "loader/bytes.h"
#include "loader/module.h"
#include "loader/refusal.h"

namespace vexa::loader {
namespace {

using detail::fits;
using detail::inside;
using detail::rd16;
using detail::rd32;
using detail::rd64;
using detail::refuse;

constexpr std::uint32_t kPtDynamic = 2;
constexpr std::uint32_t kShtSymtab = 2;
constexpr std::uint32_t kShtDynsym = 11;
constexpr std::uint64_t kSymEnt = 24;
constexpr std::uint64_t kMaxSymbols = 0x1000000;

enum : std::uint64_t {
  DT_NULL = 0,
  DT_PLTRELSZ = 2,
  DT_HASH = 4,
  DT_STRTAB = 5,
  DT_SYMTAB = 6,
  DT_RELA = 7,
  DT_RELASZ = 8,
  DT_STRSZ = 10,
  DT_SYMENT = 11,
  DT_INIT = 12,
  DT_FINI = 13,
  DT_JMPREL = 23,
  DT_INIT_ARRAY = 25,
  DT_FINI_ARRAY = 26,
  DT_INIT_ARRAYSZ = 27,
  DT_FINI_ARRAYSZ = 28,
  DT_RELRSZ = 35,
  DT_RELR = 36,
  DT_GNU_HASH = 0x6ffffef5,
};

struct SectionTable {
  std::uint64_t offset = 0;
  std::uint64_t count = 0;
};

// The section header table when the file has a usable one.
bool section_table(const std::uint8_t* data, std::size_t size, SectionTable& table) {
  if (size < 64) return false;
  const std::uint64_t shoff = rd64(data + 0x28);
  const std::uint16_t shentsize = rd16(data + 0x3A);
  const std::uint16_t shnum = rd16(data + 0x3C);
  if (shoff == 0 || shoff > size || shnum == 0 || shentsize != 64) return false;
  if (!fits(shoff, std::uint64_t{shnum} * 64, size)) return false;
  table = {shoff, shnum};
  return true;
}

struct SectionHeader {
  std::uint32_t type, link;
  std::uint64_t offset, size, entsize;
};

SectionHeader section_at(const std::uint8_t* data, const SectionTable& table, std::uint64_t index) {
  const std::uint8_t* sh = data + table.offset + 64 * index;
  return {rd32(sh + 4), rd32(sh + 0x28), rd64(sh + 0x18), rd64(sh + 0x20), rd64(sh + 0x38)};
}

// Bytes up to the first NUL, at most limit.
std::string bounded_string(const std::uint8_t* p, std::uint64_t limit) {
  const void* nul = std::memchr(p, 0, limit);
  return std::string(reinterpret_cast<const char*>(p),
                     nul ? static_cast<const std::uint8_t*>(nul) - p : static_cast<std::size_t>(limit));
}

Symbol symbol_row(const std::uint8_t* row) {
  Symbol s;
  s.type = row[4] & 0xF;
  s.binding = row[4] >> 4;
  s.section = rd16(row + 6);
  s.value = rd64(row + 8);
  s.size = rd64(row + 16);
  return s;
}

}  // namespace

bool Module::read_dynamic(const std::uint8_t* data, std::size_t size, std::string* error) {
  return read_dynamic_at(reinterpret_cast<const std::uint8_t*>(base), data, size, error);
}

bool Module::read_dynamic_at(const std::uint8_t* image, const std::uint8_t* data, std::size_t size,
                             std::string* error) {
  const std::uint64_t lo = this->lo();
  const std::uint64_t hi = this->hi();

  bool have_dynamic = false;
  std::uint64_t dyn_vaddr = 0;
  std::uint64_t dyn_memsz = 0;
  if (size >= 64 && rd16(data + 0x36) == 56) {
    const std::uint64_t phoff = rd64(data + 0x20);
    const std::uint16_t phnum = rd16(data + 0x38);
    if (fits(phoff, std::uint64_t{phnum} * 56, size)) {
      for (std::uint16_t i = 0; i < phnum; ++i) {
        const std::uint8_t* ph = data + phoff + 56ull * i;
        if (rd32(ph) != kPtDynamic) continue;
        have_dynamic = true;
        dyn_vaddr = rd64(ph + 0x10);
        dyn_memsz = rd64(ph + 0x28);
      }
    }
  }
  if (!have_dynamic || dyn_vaddr == 0) {
    read_section_symbols(data, size);
    return true;
  }
  if (!inside(dyn_vaddr, dyn_memsz, lo, hi)) {
    refuse(error, "PT_DYNAMIC is outside the image");
    return false;
  }
  if (dyn_memsz < 16) return true;

  const auto at = [&](std::uint64_t address) { return image + (address - lo); };
  std::uint64_t strtab = 0, symtab = 0, strsz = 0, syment = kSymEnt, hash = 0, gnu_hash = 0;
  bool have_symtab = false, have_hash = false, have_gnu_hash = false;
  for (std::uint64_t off = 0; off + 16 <= dyn_memsz; off += 16) {
    const std::uint64_t tag = rd64(at(dyn_vaddr + off));
    const std::uint64_t value = rd64(at(dyn_vaddr + off + 8));
    if (tag == DT_NULL) break;
    switch (tag) {
      case DT_PLTRELSZ: dyn.pltrelsz = value; break;
      case DT_HASH: hash = value; have_hash = true; break;
      case DT_STRTAB: strtab = value; break;
      case DT_SYMTAB: symtab = value; have_symtab = true; break;
      case DT_RELA: dyn.rela = value; break;
      case DT_RELASZ: dyn.relasz = value; break;
      case DT_STRSZ: strsz = value; break;
      case DT_SYMENT: syment = value; break;
      case DT_INIT: dyn.init = value; break;
      case DT_FINI: dyn.fini = value; break;
      case DT_JMPREL: dyn.jmprel = value; break;
      case DT_INIT_ARRAY: dyn.init_array = value; break;
      case DT_FINI_ARRAY: dyn.fini_array = value; break;
      case DT_INIT_ARRAYSZ: dyn.init_arraysz = value; break;
      case DT_FINI_ARRAYSZ: dyn.fini_arraysz = value; break;
      case DT_RELRSZ: dyn.relrsz = value; break;
      case DT_RELR: dyn.relr = value; break;
      case DT_GNU_HASH: gnu_hash = value; have_gnu_hash = true; break;
      default: break;
    }
  }
  if (syment != kSymEnt) {
    refuse(error, "DT_SYMENT %llu is not %zu", static_cast<unsigned long long>(syment), static_cast<std::size_t>(kSymEnt));
    return false;
  }
  if (!have_symtab) return true;

  std::uint64_t count = 0;
  SectionTable sections;
  if (section_table(data, size, sections)) {
    for (std::uint64_t i = 0; i < sections.count; ++i) {
      const SectionHeader sh = section_at(data, sections, i);
      if (sh.type == kShtDynsym && sh.entsize == kSymEnt) count = sh.size / kSymEnt;
    }
  }
  if (count == 0 && have_hash && inside(hash, 8, lo, hi)) count = rd32(at(hash + 4));
  if (count == 0 && have_gnu_hash && inside(gnu_hash, 16, lo, hi)) {
    const std::uint32_t buckets = rd32(at(gnu_hash));
    const std::uint32_t symoffset = rd32(at(gnu_hash + 4));
    const std::uint32_t bloom_words = rd32(at(gnu_hash + 8));
    const std::uint64_t bucket_array = gnu_hash + 16 + std::uint64_t{bloom_words} * 8;
    if (bucket_array >= gnu_hash && inside(bucket_array, std::uint64_t{buckets} * 4, lo, hi)) {
      std::uint32_t highest = 0;
      for (std::uint32_t b = 0; b < buckets; ++b) highest = std::max(highest, rd32(at(bucket_array + 4ull * b)));
      if (highest < symoffset) {
        count = symoffset;
      } else {
        const std::uint64_t chains = bucket_array + std::uint64_t{buckets} * 4;
        std::uint64_t walked = 0;
        for (std::uint64_t entry = chains + 4ull * (highest - symoffset); inside(entry, 4, lo, hi); entry += 4) {
          ++walked;
          if (rd32(at(entry)) & 1) break;
        }
        count = std::uint64_t{highest} + walked;
      }
    }
  }
  if (count == 0 && strtab > symtab) count = (strtab - symtab) / kSymEnt;

  if (count > kMaxSymbols || !inside(symtab, count * kSymEnt, lo, hi)) {
    refuse(error, "dynamic symbol table (%llu entries at 0x%llx) is outside the image",
           static_cast<unsigned long long>(count), static_cast<unsigned long long>(symtab));
    return false;
  }
  const std::uint64_t strings = strsz ? strsz : (strtab <= hi ? hi - strtab : 0);
  if (strtab == 0 || !inside(strtab, strings, lo, hi)) {
    refuse(error, "dynamic string table is outside the image");
    return false;
  }

  symbols.clear();
  symbols.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint8_t* row = at(symtab + i * kSymEnt);
    Symbol s = symbol_row(row);
    const std::uint32_t name = rd32(row);
    if (name < strings) s.name = bounded_string(at(strtab + name), strings - name);
    symbols.push_back(std::move(s));
  }
  return true;
}

void Module::read_section_symbols(const std::uint8_t* data, std::size_t size) {
  SectionTable sections;
  if (!section_table(data, size, sections)) return;
  for (std::uint64_t i = 0; i < sections.count; ++i) {
    const SectionHeader sh = section_at(data, sections, i);
    if (sh.type != kShtSymtab || sh.entsize != kSymEnt || !fits(sh.offset, sh.size, size)) continue;
    if (sh.link >= sections.count) continue;
    const SectionHeader str = section_at(data, sections, sh.link);
    if (!fits(str.offset, str.size, size)) continue;
    for (std::uint64_t row_off = 0; row_off + kSymEnt <= sh.size; row_off += kSymEnt) {
      const std::uint8_t* row = data + sh.offset + row_off;
      Symbol s = symbol_row(row);
      const std::uint32_t name = rd32(row);
      if (s.section == 0 || s.type > 6 || s.type == 3 || s.type == 4 || name >= str.size) continue;
      s.name = bounded_string(data + str.offset + name, str.size - name);
      symbols.push_back(std::move(s));
    }
    return;
  }
}

std::uint64_t Module::find(const std::string& symbol_name) const {
  std::call_once(index_once_, [this] {
    for (std::size_t i = 0; i < symbols.size(); ++i) {
      const Symbol& s = symbols[i];
      if (s.section != 0 && s.binding != 0 && !s.name.empty()) name_index_.emplace(s.name, i);
    }
  });
  auto it = name_index_.find(symbol_name);
  if (it == name_index_.end()) return 0;
  const Symbol& s = symbols[it->second];
  return s.section == kShnAbs ? s.value : s.value + bias;
}

std::string Module::nearest_symbol(std::uint64_t address) const {
  const Symbol* best = nullptr;
  std::uint64_t best_address = 0;
  for (const Symbol& s : symbols) {
    if (s.section == 0 || s.section == kShnAbs || s.name.empty() || s.type > 2) continue;
    const std::uint64_t at = bias + s.value;
    if (at > address) continue;
    if (!best || at > best_address) {
      best = &s;
      best_address = at;
    }
  }
  if (!best) return {};
  char text[256];
  std::snprintf(text, sizeof text, "%s+0x%llx", best->name.c_str(),
                static_cast<unsigned long long>(address - best_address));
  return text;
}

}  // namespace vexa::loader
