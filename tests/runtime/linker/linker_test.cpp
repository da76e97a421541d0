// The module linker on images from the ExeFS builder, mapped at free host
// addresses: relocation kinds and symbol lookup order, weak and missing
// imports, table bounds, RELR, restore for the guest's linker, protections
// and initialisers.
#include "loader/linker.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "config/settings.h"
#include "abi/dispatch.h"
#include "kernel/region_map.h"
#include "loader/module.h"
#include "runtime/loader/loader_test_util.h"

namespace {

using exefs::Section;
using loader_test::LogCapture;
using vexa::loader::Module;

constexpr std::uint32_t kDtpmod = 1028, kCopy = 1024;
constexpr std::uint64_t kDtInitArray = 25, kDtInitArraySz = 27, kDtFiniArray = 26, kDtFiniArraySz = 28;
constexpr std::uint64_t kDtRelr = 36, kDtRelrSz = 35;

std::uint64_t read64(std::uint64_t a) {
  std::uint64_t v;
  std::memcpy(&v, reinterpret_cast<const void*>(a), 8);
  return v;
}

Module* map(const exefs::ModuleSpec& spec, const char* name) {
  vexa::loader::LoadOptions o;
  o.name = name;
  o.requested_base = loader_test::free_base();
  const std::vector<std::uint8_t> nso = exefs::write_nso(exefs::build_module(spec));
  std::string error;
  Module* m = vexa::loader::read_nso(nso.data(), nso.size(), o, &error);
  EXPECT_NE(m, nullptr) << error;
  return m;
}

exefs::SymbolSpec sym(const char* name, Section s, std::uint64_t off, std::uint8_t binding = exefs::kGlobal) {
  return {name, s, off, 8, s == Section::kText ? exefs::kFunc : exefs::kNoType, binding};
}

// The exporting module.
exefs::ModuleSpec beta_spec() {
  exefs::ModuleSpec s;
  s.text.assign(0x100, 0);
  s.data.assign(0x10, 0);
  s.symbols = {sym("imp_other", Section::kText, 0x40)};
  return s;
}

// Every relocation kind and lookup step; the last two RELATIVE slots sit at
// the image's end and one byte past it (placed in a second pass, once the
// span is known).
exefs::ModuleSpec alpha_spec(std::uint64_t edge) {
  exefs::ModuleSpec s;
  s.text.assign(0x100, 0);
  s.ro.assign(0x10, 1);
  s.data.assign(0x100, 0);
  s.symbols = {sym("own_fn", Section::kText, 0x20),      sym("imp_other", Section::kUndefined, 0),
               sym("imp_data", Section::kUndefined, 0),  sym("imp_hle", Section::kUndefined, 0),
               sym("imp_weak", Section::kUndefined, 0, exefs::kWeak),
               sym("imp_stub", Section::kUndefined, 0),  sym("nvnBootstrapLoader", Section::kText, 0x30)};
  s.relocs = {
      {Section::kData, 0x00, exefs::kRelative, "", 0x40, false},
      {Section::kData, 0x08, exefs::kAbs64, "own_fn", 4, false},
      {Section::kData, 0x10, exefs::kGlobDat, "imp_other", 0, false},
      {Section::kData, 0x18, exefs::kAbs64, "imp_data", 8, false},
      {Section::kData, 0x20, exefs::kJumpSlot, "imp_hle", 0, true},
      {Section::kData, 0x28, exefs::kJumpSlot, "imp_weak", 0x10, true},
      {Section::kData, 0x30, exefs::kJumpSlot, "imp_stub", 0, true},
      {Section::kData, 0x38, exefs::kGlobDat, "nvnBootstrapLoader", 0, false},
      {Section::kData, 0x40, kDtpmod, "", 0, false},
      {Section::kData, edge, exefs::kRelative, "", 0x50, false},
      {Section::kData, edge + 1, exefs::kRelative, "", 0x50, false},
  };
  for (int i = 0; i < 9; ++i) s.relocs.push_back({Section::kData, 0x48, kCopy, "", 0, false});
  return s;
}

// The data offset whose slot ends exactly at the image's end.
std::uint64_t edge_offset() {
  const exefs::Layout l = exefs::build_module(alpha_spec(0)).layout;
  const std::uint64_t span = (l.data + l.data_size + l.bss_size + 0xFFF) & ~0xFFFull;
  return span - 8 - l.user_data;
}

std::uint64_t host_fn(GuestContext*) { return 0; }

TEST(Linker, RelocationKindsAndLookupOrder) {
  LogCapture log;
  Module* beta = map(beta_spec(), "beta");
  const std::uint64_t edge = edge_offset();
  Module* alpha = map(alpha_spec(edge), "alpha");
  ASSERT_TRUE(alpha && beta);
  static std::uint64_t host_object[2];
  vexa::loader::add_data_symbol("imp_data", reinterpret_cast<std::uint64_t>(host_object));
  vexa::dispatch::register_hle("imp_hle", host_fn);
  vexa::dispatch::register_hle("nvnBootstrapLoader", host_fn);
  vexa::loader::add_override("nvnBootstrapLoader");

  ASSERT_TRUE(vexa::loader::link_modules());
  const exefs::Layout l = exefs::build_module(alpha_spec(edge)).layout;
  const std::uint64_t data = alpha->base + l.user_data;
  EXPECT_EQ(read64(data + 0x00), alpha->base + 0x40);
  EXPECT_EQ(read64(data + 0x08), alpha->base + l.user_text + 0x20 + 4);
  EXPECT_NE(beta->find("imp_other"), 0u);
  EXPECT_EQ(read64(data + 0x10), beta->find("imp_other"));
  EXPECT_EQ(read64(data + 0x18), reinterpret_cast<std::uint64_t>(host_object) + 8);
  EXPECT_EQ(read64(data + 0x20), vexa::dispatch::thunk_for_name("imp_hle"));
  EXPECT_EQ(read64(data + 0x28), 0u);  // weak and undefined: 0, not the addend
  EXPECT_EQ(read64(data + 0x30), vexa::dispatch::thunk_for_name("imp_stub"));
  EXPECT_EQ(read64(data + 0x38), vexa::dispatch::thunk_for_name("nvnBootstrapLoader"));  // over its own definition
  EXPECT_EQ(read64(data + 0x40), 1u);
  EXPECT_EQ(read64(data + edge), alpha->base + 0x50);  // r_offset + 8 == hi: applied

  EXPECT_TRUE(log.has("alpha: import imp_stub has no host implementation: bound to a logging stub"));
  EXPECT_TRUE(log.has("alpha: relocation at 0x" + [&] {
                char t[32];
                std::snprintf(t, sizeof t, "%llx", static_cast<unsigned long long>(l.user_data + edge + 1));
                return std::string(t);
              }() + " is outside the image"));
  int unhandled = 0;
  for (const auto& line : log.lines) unhandled += line.find("relocation type 1024 (sym 0)") != std::string::npos;
  EXPECT_EQ(unhandled, 8);  // the ninth is counted, not reported
  EXPECT_TRUE(log.has("linked alpha: 20 relocations (relative 2, abs64 2, glob_dat 2, jump_slot 3, tls 1, unhandled 9); "
                      "targets: own 1, other module 1, host data 1, hle 2, weak null 1, stub 1"));
  EXPECT_TRUE(log.has("linked beta: 0 relocations"));

  // Linking again changes nothing.
  const vexa::loader::RelocStats before = alpha->stats;
  ASSERT_TRUE(vexa::loader::link_modules());
  EXPECT_EQ(alpha->stats.total, before.total);
  EXPECT_EQ(vexa::loader::override_count(), 1u);
  EXPECT_EQ(vexa::loader::data_symbol_count(), 1u);
}

std::string permissions_at(std::uint64_t address) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    const std::uint64_t start = std::stoull(line.substr(0, line.find('-')), nullptr, 16);
    const std::uint64_t end = std::stoull(line.substr(line.find('-') + 1), nullptr, 16);
    if (address >= start && address < end) return line.substr(line.find(' ') + 1, 4);
  }
  return "";
}

TEST(Linker, SegmentProtectionsAndRegionMap) {
  Module* m = map(beta_spec(), "beta");
  ASSERT_TRUE(m);
  ASSERT_TRUE(vexa::loader::link_modules());
  const exefs::Layout l = exefs::build_module(beta_spec()).layout;
  EXPECT_EQ(permissions_at(m->base), "r-xp");
  EXPECT_EQ(permissions_at(m->base + l.ro), "r--p");
  EXPECT_EQ(permissions_at(m->base + l.data), "rw-p");
  const vexa::mem::RegionInfo text = vexa::mem::query_region(m->base);
  EXPECT_EQ(text.state, vexa::mem::kStateCode);
  EXPECT_EQ(text.permission, 5u);  // read, execute
  const vexa::mem::RegionInfo data = vexa::mem::query_region(m->base + l.data);
  EXPECT_EQ(data.state, vexa::mem::kStateCodeData);
  EXPECT_EQ(data.permission, 3u);
}

TEST(Linker, GuestRelinksRestoresTheImagesSlots) {
  const struct {
    const char* setting;
    const char* name;
    bool restored;
  } cases[] = {{"1", "gamma", true}, {"0", "rtld", false}, {"yes", "rtld", true}, {"yes", "delta", false}};
  for (const auto& c : cases) {
    vexa::loader::reset();
    LogCapture log;
    vexa::config::set("boot", "guest_relinks", c.setting);
    exefs::ModuleSpec spec = beta_spec();
    spec.data.assign(0x10, 0);
    spec.relocs = {{Section::kData, 0, exefs::kRelative, "", 0x40, false}};
    Module* m = map(spec, c.name);
    ASSERT_TRUE(m);
    ASSERT_TRUE(vexa::loader::link_modules());
    const std::uint64_t slot = m->base + exefs::build_module(spec).layout.user_data;
    EXPECT_EQ(read64(slot), c.restored ? 0u : m->base + 0x40) << c.setting << " " << c.name;
    EXPECT_EQ(log.has(std::string(c.name) + ": 1 relocated slots restored to the image's values for the guest's "
                      "dynamic linker"),
              c.restored);
    EXPECT_EQ(m->stats.relative, 1u);  // the statistics keep what host linking computed
  }
}

// RELR and the init/fini lists come from dynamic entries the builder is
// given as extras; their addresses are known after a first layout pass.
exefs::ModuleSpec relr_spec(const exefs::Layout* layout, std::uint64_t base, std::uint64_t registered) {
  exefs::ModuleSpec s;
  s.text.assign(0x100, 0);
  s.data.assign(0x300, 0);
  const std::uint64_t user_data = layout ? layout->user_data : 0;
  const auto put = [&](std::uint64_t off, std::uint64_t v) { std::memcpy(s.data.data() + off, &v, 8); };
  const std::uint64_t first = user_data + 0x20;  // link-time address of the first relocated slot
  put(0x00, first);                              // an address entry
  put(0x08, (1ull << 63) | 1);                   // bitmap: only the 63rd slot after it
  put(0x20, 0x100);
  put(first - user_data + 8 + 62 * 8, 0x200);
  put(0x280, registered);
  put(0x288, base + 0x10);  // nothing is registered there
  s.extra_dynamic = {{kDtRelr, user_data}, {kDtRelrSz, 16},
                     {kDtInitArray, user_data + 0x280}, {kDtInitArraySz, 16},
                     {kDtFiniArray, user_data + 0x288}, {kDtFiniArraySz, 8}};
  return s;
}

std::vector<std::uint64_t> g_called;
std::uint64_t record_call(GuestContext* ctx) {
  g_called.push_back(ctx->x[0]);
  return 0;
}

TEST(Linker, RelrBitmapAndInitialisers) {
  LogCapture log;
  const std::uint64_t base = loader_test::free_base();
  const exefs::Layout first = exefs::build_module(relr_spec(nullptr, 0, 0)).layout;
  const std::uint64_t init_fn = base + 0x80;
  const exefs::ModuleSpec spec = relr_spec(&first, base, init_fn);
  vexa::loader::LoadOptions o;
  o.name = "gamma";
  o.requested_base = base;
  const std::vector<std::uint8_t> nso = exefs::write_nso(exefs::build_module(spec));
  Module* m = vexa::loader::read_nso(nso.data(), nso.size(), o, nullptr);
  ASSERT_TRUE(m);
  GuestContext ctx{};
  EXPECT_FALSE(m->run_init(&ctx));
  EXPECT_TRUE(log.has("gamma: init before link"));

  vexa::config::set("boot", "guest_relinks", "0");
  ASSERT_TRUE(vexa::loader::link_modules());
  const std::uint64_t data = base + first.user_data;
  EXPECT_EQ(read64(data + 0x20), base + 0x100);
  EXPECT_EQ(read64(data + 0x20 + 8 + 62 * 8), base + 0x200);
  EXPECT_EQ(m->stats.relative, 2u);

  vexa::dispatch::register_function(init_fn, record_call);
  ASSERT_EQ(m->init_array.size(), 2u);
  EXPECT_FALSE(m->run_init(&ctx));  // the second entry is not a function: skipped, result false
  EXPECT_EQ(g_called.size(), 1u);
  char text[96];
  std::snprintf(text, sizeof text, "gamma: init_array entry 0x%llx is not a registered function: skipped",
                static_cast<unsigned long long>(base + 0x10));
  EXPECT_TRUE(log.has(text));
  EXPECT_FALSE(m->run_fini(&ctx));
  std::snprintf(text, sizeof text, "gamma: fini_array entry 0x%llx is not a registered function: skipped",
                static_cast<unsigned long long>(base + 0x10));
  EXPECT_TRUE(log.has(text));
}

TEST(Linker, RegisterFunctionsRejectsRowsOutsideTheImage) {
  LogCapture log;
  Module* m = map(beta_spec(), "beta");
  ASSERT_TRUE(m);
  const LiftedFunctionEntry rows[] = {{m->base, host_fn}, {m->base + m->span, host_fn}, {m->base + 8, nullptr}};
  EXPECT_EQ(m->register_functions(rows, 3), 1u);
  EXPECT_TRUE(log.has("beta: 2 of 3 function entries are outside the image or null: rejected"));
  EXPECT_EQ(vexa::dispatch::find_host_function(m->base), host_fn);
}

}  // namespace
