#include "exefs_builder.h"

#include <lz4.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>

namespace exefs {
namespace {

constexpr std::uint64_t kPage = 0x1000;

std::uint64_t align_up(std::uint64_t v, std::uint64_t a) { return (v + a - 1) / a * a; }

void put16(std::vector<std::uint8_t>& b, std::uint64_t at, std::uint16_t v) { std::memcpy(b.data() + at, &v, 2); }
void put32(std::vector<std::uint8_t>& b, std::uint64_t at, std::uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
void put64(std::vector<std::uint8_t>& b, std::uint64_t at, std::uint64_t v) { std::memcpy(b.data() + at, &v, 8); }

void grow(std::vector<std::uint8_t>& b, std::uint64_t size) {
  if (b.size() < size) b.resize(size, 0);
}

std::uint32_t gnu_hash(const std::string& name) {
  std::uint32_t h = 5381;
  for (unsigned char c : name) h = h * 33 + c;
  return h;
}

enum : std::uint64_t {
  DT_NULL = 0, DT_PLTRELSZ = 2, DT_HASH = 4, DT_STRTAB = 5, DT_SYMTAB = 6, DT_RELA = 7, DT_RELASZ = 8,
  DT_RELAENT = 9, DT_STRSZ = 10, DT_SYMENT = 11, DT_PLTREL = 20, DT_JMPREL = 23, DT_GNU_HASH = 0x6ffffef5,
};

}  // namespace

std::uint64_t Layout::offset_of(Section section, std::uint64_t offset) const {
  switch (section) {
    case Section::kText: return user_text + offset;
    case Section::kRo: return user_ro + offset;
    case Section::kData: return user_data + offset;
    case Section::kBss: return data + data_size + offset;
    case Section::kUndefined:
    case Section::kAbsolute: return offset;
  }
  return offset;
}

ModuleImage build_module(const ModuleSpec& spec) {
  ModuleImage out;
  out.link_base = spec.link_base;
  out.build_id = spec.build_id;
  Layout& L = out.layout;
  std::vector<std::uint8_t>& m = out.memory;

  // text: an 8-byte head (a branch over it and the MOD0 offset) before the
  // caller's code when the module has MOD0.
  L.user_text = spec.mod0 ? 8 : 0;
  L.text_size = L.user_text + spec.text.size();
  grow(m, L.text_size);
  if (!spec.text.empty()) std::memcpy(m.data() + L.user_text, spec.text.data(), spec.text.size());

  // ro: the caller's bytes, then MOD0 and the dynamic tables.
  L.ro = align_up(L.text_size, kPage);
  L.user_ro = L.ro;
  std::uint64_t at = L.ro + spec.ro.size();
  grow(m, at);
  if (!spec.ro.empty()) std::memcpy(m.data() + L.user_ro, spec.ro.data(), spec.ro.size());

  // Data starts after ro; its position is needed for symbol values, so ro's
  // tables are laid out first by size, then filled.
  std::vector<SymbolSpec> rows;
  rows.push_back(SymbolSpec{"", Section::kUndefined, 0, 0, kNoType, kLocal});
  rows.insert(rows.end(), spec.symbols.begin(), spec.symbols.end());
  std::map<std::string, std::uint32_t> index_of;
  for (std::uint32_t i = 1; i < rows.size(); ++i) index_of.emplace(rows[i].name, i);
  L.symbol_count = rows.size();

  std::string strings(1, '\0');
  std::vector<std::uint32_t> name_offsets;
  for (const SymbolSpec& s : rows) {
    if (s.name.empty()) {
      name_offsets.push_back(0);
      continue;
    }
    name_offsets.push_back(static_cast<std::uint32_t>(strings.size()));
    strings += s.name;
    strings += '\0';
  }

  std::vector<RelocSpec> rela, plt;
  for (const RelocSpec& r : spec.relocs) (r.plt ? plt : rela).push_back(r);

  if (spec.mod0) {
    at = align_up(at, 8);
    L.mod0 = at;
    at += 28;
    at = align_up(at, 8);
    const std::uint64_t symtab_size = rows.size() * 24;
    if (spec.strtab_before_symtab) {
      L.dynstr = at;
      at += strings.size();
      at = align_up(at, 8);
      L.dynsym = at;
      at += symtab_size;
    } else {
      L.dynsym = at;
      at += symtab_size;
      L.dynstr = at;
      at += strings.size();
    }
    L.dynstr_size = strings.size();
    at = align_up(at, 8);
    if (spec.hash == HashStyle::kSysv || spec.hash == HashStyle::kBoth) {
      L.hash = at;
      at += 8 + 4 * (1 + rows.size());  // one bucket
    }
    if (spec.hash == HashStyle::kGnu || spec.hash == HashStyle::kBoth) {
      at = align_up(at, 8);
      L.gnu_hash = at;
      at += 16 + 8 + 4 + 4 * (rows.size() - 1);  // one bloom word, one bucket, chains from row 1
    }
    at = align_up(at, 8);
    L.rela = at;
    L.rela_size = rela.size() * 24;
    at += L.rela_size;
    L.jmprel = at;
    L.jmprel_size = plt.size() * 24;
    at += L.jmprel_size;
  }
  L.ro_size = at - L.ro;
  grow(m, at);

  // data: the dynamic section first, then the caller's bytes.
  L.data = align_up(at, kPage);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> dynamic;
  if (spec.mod0) {
    const std::uint64_t b = spec.link_base;
    if (L.hash) dynamic.push_back({DT_HASH, b + L.hash});
    if (L.gnu_hash) dynamic.push_back({DT_GNU_HASH, b + L.gnu_hash});
    dynamic.push_back({DT_STRTAB, b + L.dynstr});
    dynamic.push_back({DT_SYMTAB, b + L.dynsym});
    dynamic.push_back({DT_STRSZ, L.dynstr_size});
    dynamic.push_back({DT_SYMENT, spec.syment});
    if (L.rela_size) {
      dynamic.push_back({DT_RELA, b + L.rela});
      dynamic.push_back({DT_RELASZ, L.rela_size});
      dynamic.push_back({DT_RELAENT, 24});
    }
    if (L.jmprel_size) {
      dynamic.push_back({DT_JMPREL, b + L.jmprel});
      dynamic.push_back({DT_PLTRELSZ, L.jmprel_size});
      dynamic.push_back({DT_PLTREL, DT_RELA});
    }
    dynamic.insert(dynamic.end(), spec.extra_dynamic.begin(), spec.extra_dynamic.end());
    dynamic.push_back({DT_NULL, 0});
    L.dynamic = L.data;
    L.dynamic_size = dynamic.size() * 16;
  }
  L.user_data = L.data + L.dynamic_size;
  L.data_size = L.dynamic_size + spec.data.size();
  L.bss_size = spec.bss;
  grow(m, L.data + L.data_size);
  if (!spec.data.empty()) std::memcpy(m.data() + L.user_data, spec.data.data(), spec.data.size());

  if (!spec.mod0) return out;

  // Fill the tables now that every offset is known.
  put32(m, 0, 0x14000002);  // b +8: over the MOD0 offset word
  put32(m, 4, static_cast<std::uint32_t>(L.mod0));
  std::memcpy(m.data() + L.mod0, "MOD0", 4);
  put32(m, L.mod0 + 4, static_cast<std::uint32_t>(L.dynamic - L.mod0));
  put32(m, L.mod0 + 8, static_cast<std::uint32_t>(L.data + L.data_size - L.mod0));
  put32(m, L.mod0 + 12, static_cast<std::uint32_t>(L.data + L.data_size + L.bss_size - L.mod0));

  for (std::size_t i = 0; i < rows.size(); ++i) {
    const SymbolSpec& s = rows[i];
    const std::uint64_t row = L.dynsym + 24 * i;
    put32(m, row, name_offsets[i]);
    m[row + 4] = static_cast<std::uint8_t>(s.binding << 4 | (s.type & 0xF));
    std::uint16_t shndx = 0;
    std::uint64_t value = 0;
    switch (s.section) {
      case Section::kUndefined: break;
      case Section::kAbsolute: shndx = 0xfff1; value = s.offset; break;
      default:
        shndx = s.section == Section::kText ? 1 : s.section == Section::kRo ? 2 : 3;
        value = spec.link_base + L.offset_of(s.section, s.offset);
        break;
    }
    if (i == 0) shndx = 0;
    put16(m, row + 6, shndx);
    put64(m, row + 8, value);
    put64(m, row + 16, s.size);
  }
  std::memcpy(m.data() + L.dynstr, strings.data(), strings.size());

  if (L.hash) {
    // One bucket holding every row from the last to the first.
    const std::uint64_t n = rows.size();
    put32(m, L.hash, 1);
    put32(m, L.hash + 4, static_cast<std::uint32_t>(n));
    put32(m, L.hash + 8, static_cast<std::uint32_t>(n - 1));
    for (std::uint64_t i = 0; i < n; ++i) put32(m, L.hash + 12 + 4 * i, static_cast<std::uint32_t>(i ? i - 1 : 0));
  }
  if (L.gnu_hash) {
    const std::uint64_t n = rows.size();
    put32(m, L.gnu_hash, 1);      // buckets
    put32(m, L.gnu_hash + 4, 1);  // symbol offset
    put32(m, L.gnu_hash + 8, 1);  // bloom words
    put32(m, L.gnu_hash + 12, 6);
    put64(m, L.gnu_hash + 16, ~0ull);
    put32(m, L.gnu_hash + 24, n > 1 ? 1 : 0);
    for (std::uint64_t i = 1; i < n; ++i) {
      std::uint32_t h = gnu_hash(rows[i].name) & ~1u;
      if (i == n - 1) h |= 1;
      put32(m, L.gnu_hash + 28 + 4 * (i - 1), h);
    }
  }
  const auto write_relocs = [&](const std::vector<RelocSpec>& list, std::uint64_t table) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      const RelocSpec& r = list[i];
      std::uint32_t sym = 0;
      if (!r.symbol.empty()) {
        auto it = index_of.find(r.symbol);
        if (it == index_of.end()) throw std::invalid_argument("relocation names unknown symbol " + r.symbol);
        sym = it->second;
      }
      put64(m, table + 24 * i, spec.link_base + L.offset_of(r.section, r.offset));
      put64(m, table + 24 * i + 8, std::uint64_t{sym} << 32 | r.type);
      put64(m, table + 24 * i + 16, static_cast<std::uint64_t>(r.addend));
    }
  };
  write_relocs(rela, L.rela);
  write_relocs(plt, L.jmprel);
  for (std::size_t i = 0; i < dynamic.size(); ++i) {
    put64(m, L.dynamic + 16 * i, dynamic[i].first);
    put64(m, L.dynamic + 16 * i + 8, dynamic[i].second);
  }
  return out;
}

std::vector<std::uint8_t> lz4_compress(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(size))) + 1);
  const int n = LZ4_compress_default(reinterpret_cast<const char*>(data), reinterpret_cast<char*>(out.data()),
                                     static_cast<int>(size), static_cast<int>(out.size()));
  if (n <= 0) throw std::runtime_error("LZ4 compression failed");
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::vector<std::uint8_t> write_nso(const ModuleImage& image, const NsoOptions& options) {
  const Layout& L = image.layout;
  const std::uint64_t mem[3] = {0, L.ro, L.data};
  const std::uint64_t size[3] = {L.text_size, L.ro_size, L.data_size};
  std::vector<std::uint8_t> out(0x100, 0);
  std::memcpy(out.data(), "NSO0", 4);
  std::uint32_t flags = 0;
  for (int i = 0; i < 3; ++i) {
    const std::uint8_t* bytes = image.memory.data() + mem[i];
    std::vector<std::uint8_t> stored =
        options.compress[i] ? lz4_compress(bytes, size[i]) : std::vector<std::uint8_t>(bytes, bytes + size[i]);
    if (options.compress[i]) flags |= 1u << i;
    put32(out, 0x10 + 0x10 * i, static_cast<std::uint32_t>(out.size()));
    put32(out, 0x14 + 0x10 * i, static_cast<std::uint32_t>(mem[i]));
    put32(out, 0x18 + 0x10 * i, static_cast<std::uint32_t>(size[i]));
    put32(out, 0x60 + 4 * i, static_cast<std::uint32_t>(stored.size()));
    out.insert(out.end(), stored.begin(), stored.end());
  }
  put32(out, 0x0C, flags);
  put32(out, 0x3C, static_cast<std::uint32_t>(L.bss_size));
  std::memcpy(out.data() + 0x40, image.build_id.data(), 32);
  return out;
}

std::vector<std::uint8_t> write_elf(const ModuleImage& image, const ElfOptions& options) {
  const Layout& L = image.layout;
  const std::uint64_t b = image.link_base;
  struct Ph {
    std::uint32_t type, flags;
    std::uint64_t offset, filesz, memsz, align;
  };
  std::vector<Ph> ph;
  if (L.text_size) ph.push_back({1, 5, 0, L.text_size, L.text_size, kPage});
  if (L.ro_size) ph.push_back({1, 4, L.ro, L.ro_size, L.ro_size, kPage});
  if (L.data_size || L.bss_size) ph.push_back({1, 6, L.data, L.data_size, L.data_size + L.bss_size, kPage});
  if (options.dynamic && L.dynamic_size) ph.push_back({2, 6, L.dynamic, L.dynamic_size, L.dynamic_size, 8});
  if (options.tls_memsz)
    ph.push_back({7, 4, options.tls_offset, options.tls_filesz, options.tls_memsz, options.tls_align});
  if (options.relro_size) ph.push_back({0x6474e552, 4, options.relro_offset, options.relro_size, options.relro_size, 1});
  for (unsigned i = 0; i < options.extra_null_headers; ++i) ph.push_back({0, 0, 0, 0, 0, 0});

  const std::uint64_t header = align_up(0x40 + 56 * ph.size(), kPage);
  std::vector<std::uint8_t> out(header + image.memory.size(), 0);
  std::memcpy(out.data() + header, image.memory.data(), image.memory.size());
  static constexpr std::uint8_t kIdent[16] = {0x7F, 'E', 'L', 'F', 2, 1, 1};
  std::memcpy(out.data(), kIdent, sizeof kIdent);
  put16(out, 0x10, options.type);
  put16(out, 0x12, 0xB7);
  put32(out, 0x14, 1);
  put64(out, 0x18, options.entry ? b + options.entry : 0);
  put64(out, 0x20, 0x40);
  put16(out, 0x34, 0x40);
  put16(out, 0x36, 56);
  put16(out, 0x38, static_cast<std::uint16_t>(ph.size()));
  for (std::size_t i = 0; i < ph.size(); ++i) {
    const std::uint64_t p = 0x40 + 56 * i;
    put32(out, p, ph[i].type);
    put32(out, p + 4, ph[i].flags);
    if (ph[i].type != 0) {
      put64(out, p + 8, header + ph[i].offset);
      put64(out, p + 16, b + ph[i].offset);
      put64(out, p + 24, b + ph[i].offset);
    }
    put64(out, p + 32, ph[i].filesz);
    put64(out, p + 40, ph[i].memsz);
    put64(out, p + 48, ph[i].align);
  }

  if (options.section_headers && L.dynsym) {
    // .symtab and .strtab share the dynamic tables' bytes.
    const std::string names = std::string("\0.dynsym\0.dynstr\0.symtab\0.strtab\0.shstrtab\0", 43);
    const std::uint64_t shstr = out.size();
    out.insert(out.end(), names.begin(), names.end());
    const std::uint64_t shoff = align_up(out.size(), 8);
    out.resize(shoff + 6 * 64, 0);
    struct Sh {
      std::uint32_t name, type;
      std::uint64_t offset, size;
      std::uint32_t link;
      std::uint64_t entsize;
    };
    const std::uint64_t symsize = L.symbol_count * 24;
    const Sh sh[6] = {{0, 0, 0, 0, 0, 0},
                      {1, 11, header + L.dynsym, symsize, 2, 24},
                      {9, 3, header + L.dynstr, L.dynstr_size, 0, 0},
                      {17, 2, header + L.dynsym, symsize, 4, 24},
                      {25, 3, header + L.dynstr, L.dynstr_size, 0, 0},
                      {33, 3, shstr, names.size(), 0, 0}};
    for (int i = 0; i < 6; ++i) {
      const std::uint64_t p = shoff + 64 * i;
      put32(out, p, sh[i].name);
      put32(out, p + 4, sh[i].type);
      put64(out, p + 0x18, sh[i].offset);
      put64(out, p + 0x20, sh[i].size);
      put32(out, p + 0x28, sh[i].link);
      put64(out, p + 0x38, sh[i].entsize);
    }
    put64(out, 0x28, shoff);
    put16(out, 0x3A, 64);
    put16(out, 0x3C, 6);
    put16(out, 0x3E, 5);
  }
  return out;
}

bool write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "wb"), &std::fclose);
  if (!f) return false;
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f.get()) != bytes.size()) return false;
  return std::fflush(f.get()) == 0;
}

}  // namespace exefs
