#include <gtest/gtest.h>

#include "loader/elf_image.h"
#include "loader/mod0_symbols.h"
#include "loader/module.h"
#include "loader_test_util.h"

using namespace loader_test;
using vexa::loader::Module;

namespace {

struct Read {
  std::unique_ptr<Module> module;
  std::vector<std::uint8_t> memory;
  std::string error;
};

Read read(const std::vector<std::uint8_t>& file) {
  Read r;
  vexa::loader::LoadOptions options;
  options.name = "m";
  r.module = vexa::loader::read_image_detached(file.data(), file.size(), options, r.memory, &r.error);
  return r;
}

// The ELF file offset of a module offset in images the builder wrote.
constexpr std::uint64_t kHeader = 0x1000;

}  // namespace

TEST(SymbolTable, CountComesFromTheFirstSourceThatGivesOne) {
  LogCapture log;
  const std::size_t rows = sample_spec().symbols.size() + 1;
  struct Case {
    const char* what;
    exefs::HashStyle hash;
    bool sections, strtab_first;
    std::uint32_t bogus_nchain;  // overwrite DT_HASH's count (0: keep)
    std::size_t want;
  };
  const Case cases[] = {
      {"section headers win over DT_HASH", exefs::HashStyle::kSysv, true, false, 2, rows},
      {"DT_HASH", exefs::HashStyle::kSysv, false, true, 0, rows},
      {"DT_HASH before DT_GNU_HASH", exefs::HashStyle::kBoth, false, true, 3, 3},
      {"DT_GNU_HASH chain walk", exefs::HashStyle::kGnu, false, true, 0, rows},
      {"STRTAB - SYMTAB", exefs::HashStyle::kNone, false, false, 0, rows},
      {"STRTAB below SYMTAB", exefs::HashStyle::kNone, false, true, 0, 0},
  };
  for (const Case& c : cases) {
    exefs::ModuleSpec spec = sample_spec();
    spec.hash = c.hash;
    spec.strtab_before_symtab = c.strtab_first;
    auto image = exefs::build_module(spec);
    if (c.bogus_nchain) put32(image.memory, image.layout.hash + 4, c.bogus_nchain);
    exefs::ElfOptions options;
    options.section_headers = c.sections;
    Read r = read(exefs::write_elf(image, options));
    ASSERT_NE(r.module, nullptr) << c.what << ": " << r.error;
    EXPECT_EQ(r.module->symbols.size(), c.want) << c.what;
    if (c.want == rows) {
      EXPECT_EQ(r.module->symbols[1].name, "nnMain") << c.what;
      EXPECT_EQ(r.module->symbols[5].name, "imported") << c.what;
    }
  }
}

TEST(SymbolTable, GnuHashWithBucketsBelowTheSymbolOffset) {
  LogCapture log;
  exefs::ModuleSpec spec = sample_spec();
  spec.hash = exefs::HashStyle::kGnu;
  spec.strtab_before_symtab = true;
  auto image = exefs::build_module(spec);
  const std::uint64_t gnu = image.layout.gnu_hash;
  put32(image.memory, gnu + 4, 4);   // symbol offset
  put32(image.memory, gnu + 24, 3);  // the only bucket
  Read r = read(exefs::write_elf(image));
  ASSERT_NE(r.module, nullptr) << r.error;
  EXPECT_EQ(r.module->symbols.size(), 4u);
}

TEST(SymbolTable, ReadsRowsAndDynamicValues) {
  LogCapture log;
  exefs::ModuleSpec spec = sample_spec();
  spec.extra_dynamic = {{25, 0x2100}, {27, 16}, {26, 0x2110}, {28, 8}, {12, 0x40}, {13, 0x50},
                        {36, 0x2200}, {35, 24}, {8, 0x999}};  // a second DT_RELASZ wins
  const auto image = exefs::build_module(spec);
  const auto& L = image.layout;
  Read r = read(exefs::write_elf(image));
  ASSERT_NE(r.module, nullptr) << r.error;
  const auto& d = r.module->dyn;
  EXPECT_EQ(d.rela, L.rela);
  EXPECT_EQ(d.relasz, 0x999u);
  EXPECT_EQ(d.jmprel, L.jmprel);
  EXPECT_EQ(d.pltrelsz, 24u);
  EXPECT_EQ(d.init_array, 0x2100u);
  EXPECT_EQ(d.init_arraysz, 16u);
  EXPECT_EQ(d.fini_array, 0x2110u);
  EXPECT_EQ(d.fini_arraysz, 8u);
  EXPECT_EQ(d.init, 0x40u);
  EXPECT_EQ(d.fini, 0x50u);
  EXPECT_EQ(d.relr, 0x2200u);
  EXPECT_EQ(d.relrsz, 24u);

  const auto& s = r.module->symbols;
  ASSERT_EQ(s.size(), 6u);
  EXPECT_EQ(s[0].name, "");
  EXPECT_EQ(s[2].name, "helper");
  EXPECT_EQ(s[2].binding, 0);
  EXPECT_EQ(s[2].type, 2);
  EXPECT_EQ(s[2].value, L.user_text + 0x80);
  EXPECT_EQ(s[2].size, 0x20u);
  EXPECT_EQ(s[3].type, 1);
  EXPECT_EQ(s[4].binding, 2);
  EXPECT_EQ(s[4].value, L.data + L.data_size + 0x100);
  EXPECT_EQ(s[5].section, 0);
}

TEST(SymbolTable, RefusesTablesOutsideTheImage) {
  LogCapture log;
  const auto image = exefs::build_module(sample_spec());
  const auto& L = image.layout;
  const auto elf = exefs::write_elf(image);
  const std::uint64_t dyn_ph = 0x40 + 3 * 56;
  // Dynamic entry i, as a file offset.
  const auto entry = [&](int i) { return kHeader + L.dynamic + 16 * i; };
  const auto find_tag = [&](const std::vector<std::uint8_t>& f, std::uint64_t tag) {
    for (int i = 0;; ++i)
      if (get64(f, entry(i)) == tag) return i;
  };
  struct Case {
    const char* what;
    std::vector<std::uint8_t> file;
    std::string error;
  };
  std::vector<Case> cases;
  auto f = elf;
  put64(f, entry(find_tag(f, 11)) + 8, 16);
  cases.push_back({"syment", f, "DT_SYMENT 16 is not 24"});
  f = elf;
  put64(f, dyn_ph + 16, 0x100000);
  cases.push_back({"PT_DYNAMIC beyond hi", f, "PT_DYNAMIC is outside the image"});
  f = elf;
  put64(f, dyn_ph + 40, 0x100000);
  cases.push_back({"PT_DYNAMIC too long", f, "PT_DYNAMIC is outside the image"});
  f = elf;
  put32(f, kHeader + L.hash + 4, 0x1000001);
  cases.push_back({"too many symbols", f, "dynamic symbol table (16777217 entries at 0x"});
  f = elf;
  put32(f, kHeader + L.hash + 4, 0x10000);
  char text[128];
  std::snprintf(text, sizeof text, "dynamic symbol table (65536 entries at 0x%llx) is outside the image",
                static_cast<unsigned long long>(L.dynsym));
  cases.push_back({"table past hi", f, text});
  f = elf;
  put64(f, entry(find_tag(f, 10)) + 8, 0x100000);
  cases.push_back({"DT_STRSZ too large", f, "dynamic string table is outside the image"});
  f = elf;
  put64(f, entry(find_tag(f, 5)) + 8, 0);
  cases.push_back({"DT_STRTAB 0", f, "dynamic string table is outside the image"});
  for (const Case& c : cases) {
    Read r = read(c.file);
    EXPECT_EQ(r.module, nullptr) << c.what;
    EXPECT_EQ(r.error.rfind(c.error, 0), 0u) << c.what << ": " << r.error;
  }

  // A dynamic section of 8 bytes holds no entry: accepted, nothing read.
  f = elf;
  put64(f, dyn_ph + 32, 8);
  put64(f, dyn_ph + 40, 8);
  Read r = read(f);
  ASSERT_NE(r.module, nullptr) << r.error;
  EXPECT_TRUE(r.module->symbols.empty());
  EXPECT_EQ(r.module->dyn.rela, 0u);

  // A name offset outside the string table gives an empty name.
  f = elf;
  put32(f, kHeader + L.dynsym + 24, 0x7FFFFFFF);
  r = read(f);
  ASSERT_NE(r.module, nullptr) << r.error;
  EXPECT_EQ(r.module->symbols[1].name, "");
  EXPECT_EQ(r.module->symbols[2].name, "helper");
}

TEST(SymbolTable, SectionSymbolsWhenThereIsNoDynamicSection) {
  LogCapture log;
  exefs::ModuleSpec spec = sample_spec();
  spec.symbols.push_back({"a_section", exefs::Section::kText, 0, 0, 3, exefs::kLocal});
  spec.symbols.push_back({"a_file", exefs::Section::kText, 0, 0, 4, exefs::kLocal});
  spec.symbols.push_back({"tls_var", exefs::Section::kData, 0, 8, exefs::kTls, exefs::kGlobal});
  exefs::ElfOptions options;
  options.dynamic = false;
  options.section_headers = true;
  Read r = read(exefs::write_elf(exefs::build_module(spec), options));
  ASSERT_NE(r.module, nullptr) << r.error;
  std::vector<std::string> names;
  for (const auto& s : r.module->symbols) names.push_back(s.name);
  // Row 0, the undefined import and the SECTION and FILE rows are left out.
  EXPECT_EQ(names, (std::vector<std::string>{"nnMain", "helper", "g_counter", "g_table", "tls_var"}));

  options.section_headers = false;
  r = read(exefs::write_elf(exefs::build_module(spec), options));
  ASSERT_NE(r.module, nullptr);
  EXPECT_TRUE(r.module->symbols.empty());
}

TEST(SymbolTable, FindAndNearestSymbol) {
  LogCapture log;
  exefs::ModuleSpec spec = sample_spec();
  spec.symbols.push_back({"nnMain", exefs::Section::kText, 0x100, 4, exefs::kFunc, exefs::kGlobal});
  spec.symbols.push_back({"abs_value", exefs::Section::kAbsolute, 0x1234, 0, exefs::kNoType, exefs::kGlobal});
  spec.symbols.push_back({"twin", exefs::Section::kText, 0x80, 0, exefs::kFunc, exefs::kGlobal});
  spec.symbols.push_back({"tls_at_80", exefs::Section::kText, 0x70, 0, exefs::kTls, exefs::kGlobal});
  spec.link_base = 0x400000;
  const auto image = exefs::build_module(spec);
  const auto& L = image.layout;
  Read r = read(exefs::write_elf(image));
  ASSERT_NE(r.module, nullptr) << r.error;
  Module& m = *r.module;
  m.bias = 0x1000000;  // as if placed 16 MiB above its link address
  m.base += m.bias;

  const std::uint64_t text = m.bias + 0x400000 + L.user_text;
  EXPECT_EQ(m.find("nnMain"), text + 0x10) << "the first of two definitions";
  EXPECT_EQ(m.find("g_table"), m.bias + 0x400000 + L.data + L.data_size + 0x100) << "weak";
  EXPECT_EQ(m.find("abs_value"), 0x1234u) << "SHN_ABS without bias";
  EXPECT_EQ(m.find("helper"), 0u) << "local";
  EXPECT_EQ(m.find("imported"), 0u) << "undefined";
  EXPECT_EQ(m.find("nope"), 0u);

  EXPECT_EQ(m.nearest_symbol(text + 0x10), "nnMain+0x0");
  EXPECT_EQ(m.nearest_symbol(text + 0x85), "helper+0x5") << "local, and first of two at one address";
  EXPECT_EQ(m.nearest_symbol(text + 0x7F), "nnMain+0x6f") << "TLS rows are not code or data";
  EXPECT_EQ(m.nearest_symbol(text + 0x5000), "g_table+0x" + [&] {
    char t[32];
    std::snprintf(t, sizeof t, "%llx", static_cast<unsigned long long>(text + 0x5000 - m.find("g_table")));
    return std::string(t);
  }());
  EXPECT_EQ(m.nearest_symbol(text + 0xF), "");
}

TEST(SymbolTable, Mod0SymbolsFromAnImageInMemory) {
  LogCapture log;
  auto image = exefs::build_module(sample_spec());
  const auto map = vexa::loader::ReadMod0Symbols(image.memory.data(), image.memory.size(), true);
  ASSERT_EQ(map.size(), 6u) << "row 0's empty name counts once";
  EXPECT_EQ(map.begin()->first, "");
  EXPECT_EQ(map.at("nnMain").value, image.layout.user_text + 0x10);
  EXPECT_EQ(map.at("nnMain").size, 0x40u);
  const std::string* at = vexa::loader::Mod0SymbolAt(map, image.layout.user_text + 0x90);
  ASSERT_NE(at, nullptr);
  EXPECT_EQ(*at, "helper");
  EXPECT_EQ(vexa::loader::Mod0SymbolAt(map, 0x7FFFFFFF), nullptr);

  // Cut images and a broken MOD0 read nothing past the end.
  for (std::size_t cut : {std::size_t{0}, std::size_t{6}, static_cast<std::size_t>(image.layout.mod0 + 6),
                          static_cast<std::size_t>(image.layout.dynamic + 20), image.memory.size() - 1}) {
    std::vector<std::uint8_t> part(image.memory.begin(), image.memory.begin() + cut);
    EXPECT_LE(vexa::loader::ReadMod0Symbols(part.data(), part.size(), true).size(), 6u) << cut;
  }
  put32(image.memory, image.layout.mod0, 0);
  EXPECT_TRUE(vexa::loader::ReadMod0Symbols(image.memory.data(), image.memory.size(), true).empty());
}

TEST(SymbolTable, Mod0SymbolsOf32BitImages) {
  // MOD0 at 0x10, dynamic at 0x20 (8-byte entries), symbols of 16 bytes at
  // 0x60, strings at 0xA0.
  std::vector<std::uint8_t> m(0x100, 0);
  put32(m, 4, 0x10);
  std::memcpy(m.data() + 0x10, "MOD0", 4);
  put32(m, 0x14, 0x10);
  const std::uint32_t dyn[] = {5, 0xA0, 6, 0x60, 0, 0};
  std::memcpy(m.data() + 0x20, dyn, sizeof dyn);
  put32(m, 0x70, 1);
  put32(m, 0x74, 0x400);
  put32(m, 0x78, 0x10);
  put32(m, 0x80, 6);
  put32(m, 0x84, 0x300);
  put32(m, 0x88, 0x200);
  std::memcpy(m.data() + 0xA0, "\0zeta\0alpha\0", 12);
  const auto map = vexa::loader::ReadMod0Symbols(m.data(), m.size(), false);
  ASSERT_EQ(map.size(), 3u);
  EXPECT_EQ(map.at("zeta").value, 0x400u);
  EXPECT_EQ(map.at("alpha").size, 0x200u);
  // Both hold 0x405; name order decides.
  EXPECT_EQ(*vexa::loader::Mod0SymbolAt(map, 0x405), "alpha");
}
