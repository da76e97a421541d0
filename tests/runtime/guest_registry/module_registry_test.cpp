// The lifted module registry: the checks a descriptor must pass, import
// resolution with its cache, exports and typeinfo lookups.
#include "guest/module_registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/log.h"
#include "diag/gauges.h"
#include "abi/dispatch.h"
#include "loader/linker.h"

namespace {

using namespace vexa::core;

std::uint64_t nop(GuestContext*) { return 0; }

// A descriptor with its tables, valid unless a test changes it.
struct Fixture {
  std::string name;
  std::vector<LiftedFunctionEntry> functions;
  std::vector<LiftedSymbol> symbols;
  std::vector<ResumeEntry> pads;
  std::vector<FdeRow> fdes;
  UnwindTables unwind{};
  LiftedModuleDescriptor d{};

  Fixture(const char* n, std::uint32_t index, std::uint64_t base) : name(n) {
    functions = {{base + 0x100, nop}, {base + 0x200, nop}};
    d.name = name.c_str();
    d.index = index;
    d.base = base;
    d.text_end = base + 0x1000;
    sync();
  }
  LiftedModuleDescriptor* sync() {
    d.functions = functions.data();
    d.function_count = static_cast<std::int32_t>(functions.size());
    d.symbols = symbols.data();
    d.symbol_count = static_cast<std::int32_t>(symbols.size());
    d.resume_pads = pads.data();
    d.resume_count = static_cast<std::int32_t>(pads.size());
    if (!fdes.empty()) {
      unwind.fdes = fdes.data();
      unwind.fde_count = static_cast<std::int32_t>(fdes.size());
      d.unwind = &unwind;
    }
    return &d;
  }
};

std::vector<std::string> g_lines;
void capture(int, const char* line, void*) { g_lines.emplace_back(line); }

TEST(Registration, RefusalsCarryTheirStatusAndMessage) {
  vexa::log::set_sink(capture, nullptr);
  const struct {
    const char* what;
    void (*change)(Fixture&);
    std::uint32_t abi;
    std::uint32_t status;
    const char* message;
  } cases[] = {
      {"other ABI even when invalid", [](Fixture& f) { f.d.name = nullptr; }, 2, kOtherAbi,
       "lifted against ABI version 2, this runtime implements version 3 (re-lift the module)"},
      {"null name", [](Fixture& f) { f.d.name = nullptr; }, 3, kInvalid, "null name"},
      {"negative length", [](Fixture& f) { f.d.resume_count = -1; }, 3, kInvalid, "negative table length"},
      {"null table", [](Fixture& f) { f.d.symbols = nullptr; f.d.symbol_count = 1; }, 3, kInvalid,
       "null table with a non-zero length"},
      {"text end below base", [](Fixture& f) { f.d.text_end = f.d.base - 1; }, 3, kInvalid, "text_end below base"},
      {"index 4096", [](Fixture& f) { f.d.index = 4096; }, 3, kInvalid, "module index does not fit an import id (12 bits)"},
      {"null host function", [](Fixture& f) { f.functions[1].host = nullptr; f.sync(); }, 3, kInvalid,
       "null function pointer in the function table"},
      {"function at text end", [](Fixture& f) { f.functions[1].address = f.d.text_end; f.sync(); }, 3, kInvalid,
       "function address outside [base, text_end)"},
      {"function below base", [](Fixture& f) { f.functions[0].address = f.d.base - 4; f.sync(); }, 3, kInvalid,
       "function address outside [base, text_end)"},
      {"unsorted functions", [](Fixture& f) { f.functions[1].address = f.functions[0].address; f.sync(); }, 3,
       kInvalid, "function table not strictly sorted by address"},
      {"unsorted pads", [](Fixture& f) { f.pads = {{0x20, nullptr}, {0x10, nullptr}}; f.sync(); }, 3, kInvalid,
       "resume table not sorted by pad"},
      {"unsorted FDEs", [](Fixture& f) { f.fdes = {{0x20, 0x30, 0, 0, 0, 0, 0, 0}, {0x10, 0x20, 0, 0, 0, 0, 0, 0}}; f.sync(); },
       3, kInvalid, "FDE table not sorted"},
  };
  for (const auto& c : cases) {
    Fixture f("bad", 7, 0x7100000000);
    c.change(f);
    g_lines.clear();
    const RegisterResult r = register_lifted_module(nullptr, &f.d, c.abi);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.message, c.message) << c.what;
    EXPECT_EQ(r.functions, 0u) << c.what;
    ASSERT_EQ(g_lines.size(), 1u) << c.what;
    EXPECT_NE(g_lines[0].find(std::string("lifted module ") + (f.d.name ? f.d.name : "(null)") + " refused: " + c.message),
              std::string::npos)
        << g_lines[0];
  }
  EXPECT_EQ(register_lifted_module(nullptr, nullptr, 3).message, "null descriptor");
  // Nothing was registered by any refusal.
  EXPECT_EQ(lifted_module_count(), 0u);
  EXPECT_EQ(vexa::dispatch::function_count(), 0u);
  vexa::log::set_sink(nullptr, nullptr);
}

TEST(Registration, AcceptedEdges) {
  Fixture empty("empty", 4095, 0x7100000000);  // highest index, no tables at all
  empty.functions.clear();
  empty.sync();
  empty.d.functions = nullptr;
  EXPECT_EQ(register_lifted_module(nullptr, &empty.d, 3).status, kRegistered);

  Fixture equal("equal", 1, 0x7100001000);  // equal pads and FDE starts are allowed
  equal.pads = {{0x10, nullptr}, {0x10, nullptr}};
  equal.fdes = {{0x10, 0x20, 0, 0, 0, 0, 0, 0}, {0x10, 0x30, 0, 0, 0, 0, 0, 0}};
  const RegisterResult r = register_lifted_module(nullptr, equal.sync(), 3);
  EXPECT_EQ(r.status, kRegistered) << r.message;
  EXPECT_EQ(r.functions, 2u);
  EXPECT_EQ(vexa::dispatch::find_host_function(0x7100001100), nop);
  EXPECT_EQ(lifted_module_by_index(4095), &empty.d);
  EXPECT_EQ(lifted_module_by_index(4096), nullptr);
  EXPECT_EQ(lifted_module_by_name("equal"), &equal.d);
  EXPECT_EQ(lifted_module_at(0x7100001fff), &equal.d);
  EXPECT_EQ(lifted_module_at(0x7100002000), nullptr);
}

TEST(Registration, TakenIndexOverlapAndTheSixtyFifthModule) {
  Fixture first("first", 5, 0x7100000000);
  ASSERT_EQ(register_lifted_module(nullptr, &first.d, 3).status, kRegistered);

  Fixture same_index("second", 5, 0x7200000000);
  RegisterResult r = register_lifted_module(nullptr, &same_index.d, 3);
  EXPECT_EQ(r.status, kIndexTaken);
  EXPECT_EQ(r.message, "module index 5 is already registered (first)");
  EXPECT_EQ(lifted_module_by_index(5), &first.d);

  Fixture sharing("sharing", 6, 0x7100000fff);  // shares the last byte
  sharing.functions = {{0x7100001000, nop}};
  r = register_lifted_module(nullptr, sharing.sync(), 3);
  EXPECT_EQ(r.status, kRangeOverlap);
  EXPECT_EQ(r.message, "code range 0x7100000fff..0x7100001fff overlaps module first");

  std::vector<std::unique_ptr<Fixture>> more;
  for (std::uint32_t i = 0; i < 63; ++i) {  // begins exactly where the first ends
    more.push_back(std::make_unique<Fixture>("m", 100 + i, 0x7100001000 + 0x1000ull * i));
    ASSERT_EQ(register_lifted_module(nullptr, &more.back()->d, 3).status, kRegistered) << i;
  }
  EXPECT_EQ(lifted_module_count(), 64u);
  Fixture extra("extra", 999, 0x7300000000);
  r = register_lifted_module(nullptr, &extra.d, 3);
  EXPECT_EQ(r.status, kInvalid);
  EXPECT_EQ(r.message, "more than 64 modules");
  EXPECT_EQ(lifted_modules().size(), 64u);

  std::int64_t gauge = -1;
  for (const auto& [name, value] : vexa::diag::snapshot_gauges())
    if (name == "core.nx_modules") gauge = value;
  EXPECT_EQ(gauge, 64);
  reset_lifted_modules();
  EXPECT_EQ(lifted_module_count(), 0u);
  EXPECT_EQ(lifted_module_by_index(5), nullptr);
}

std::uint64_t host_answer(GuestContext* ctx) {
  ctx->x[0] = 77;
  return 0;
}

TEST(Imports, ResolveThroughExportersOverridesAndThunks) {
  Fixture importer("importer", 1, 0x7100000000);
  importer.symbols = {{nullptr, 0, 0, 0}, {"late_fn", 0, 0, 0}, {"host_fn", 0, 0, 0}, {"shared_fn", 0, 0, 0},
                      {"nobody_fn", 0, 0, 0}};
  ASSERT_EQ(register_lifted_module(nullptr, importer.sync(), 3).status, kRegistered);
  const std::uint32_t late = VEXA_IMPORT_ID(1, 1), host = VEXA_IMPORT_ID(1, 2), shared = VEXA_IMPORT_ID(1, 3),
                      nobody = VEXA_IMPORT_ID(1, 4);

  EXPECT_EQ(resolve_import(VEXA_IMPORT_ID(2, 0)), 0u);  // no module 2
  EXPECT_STREQ(import_descriptor(VEXA_IMPORT_ID(2, 0)), "");
  EXPECT_EQ(resolve_import(VEXA_IMPORT_ID(1, 5)), 0u);  // row index == count
  EXPECT_STREQ(import_descriptor(VEXA_IMPORT_ID(1, 5)), "");
  EXPECT_EQ(resolve_import(VEXA_IMPORT_ID(1, 0)), 0u);  // unnamed row
  EXPECT_STREQ(import_descriptor(late), "late_fn");

  // Nothing provides it: a thunk that reports the call when it runs.
  const std::uint64_t stub = resolve_import(late);
  EXPECT_TRUE(vexa::dispatch::is_hle_thunk(stub));
  EXPECT_EQ(resolve_import(nobody), vexa::dispatch::thunk_for_name("nobody_fn"));
  // A host function bound to the name answers through its thunk.
  vexa::dispatch::register_hle("host_fn", host_answer);
  EXPECT_EQ(resolve_import(host), vexa::dispatch::thunk_for_name("host_fn"));

  // The exporter registered later wins once registration dropped the cache.
  Fixture exporter("exporter", 2, 0x7101000000);
  exporter.symbols = {{"late_fn", 0x7101000100, 1, 0}, {"shared_fn", 0x7101000200, 1, 0}};
  ASSERT_EQ(register_lifted_module(nullptr, exporter.sync(), 3).status, kRegistered);
  EXPECT_EQ(resolve_import(late), 0x7101000100u);
  EXPECT_EQ(resolve_import(shared), 0x7101000200u);

  // An override beats the exporter.
  vexa::dispatch::register_hle("shared_fn", host_answer);
  vexa::loader::add_override("shared_fn");
  EXPECT_EQ(resolve_import(shared), vexa::dispatch::thunk_for_name("shared_fn"));
  EXPECT_EQ(resolve_import(late), 0x7101000100u);

  EXPECT_EQ(find_export("late_fn", nullptr), 0x7101000100u);
  EXPECT_EQ(find_export("late_fn", &exporter.d), 0u);
  EXPECT_EQ(export_address(&exporter.d, 1), 0x7101000200u);
  EXPECT_EQ(export_address(&importer.d, 1), 0u);  // an import, not defined here
  EXPECT_EQ(export_address(&exporter.d, 2), 0u);
  EXPECT_EQ(export_address(&exporter.d, -1), 0u);
  EXPECT_EQ(export_address(nullptr, 0), 0u);

  count_import_call();
  count_import_call();
  EXPECT_EQ(import_call_count(), 2u);
}

TEST(Typeinfo, LocalImportedAndMissingEntries) {
  vexa::log::set_sink(capture, nullptr);
  Fixture exporter("types", 3, 0x7102000000);
  exporter.symbols = {{"_ZTI5Error", 0x7102000800, 1, 0}};
  ASSERT_EQ(register_lifted_module(nullptr, exporter.sync(), 3).status, kRegistered);

  Fixture user("user", 4, 0x7103000000);
  user.symbols = {{nullptr, 0, 0, 0}, {"_ZTI5Error", 0, 0, 0}, {"_ZTI7Missing", 0, 0, 0}};
  static const std::uint64_t types[] = {0x7103000400, 0, 0, 0};
  static const std::int32_t imports[] = {-1, 1, 2, -1};
  user.fdes = {{0x7103000100, 0x7103000200, 0, 0, 0, 0, 0, 0}};
  user.sync();
  user.unwind.type_table = types;
  user.unwind.type_imports = imports;
  ASSERT_EQ(register_lifted_module(nullptr, &user.d, 3).status, kRegistered);
  const FdeRow* fde = &user.fdes[0];

  std::uint64_t type = 1;
  EXPECT_FALSE(resolve_typeinfo(&user.d, fde, 0, &type));
  EXPECT_EQ(type, 0u);
  EXPECT_TRUE(resolve_typeinfo(&user.d, fde, 1, &type));
  EXPECT_EQ(type, 0x7103000400u);
  EXPECT_TRUE(resolve_typeinfo(&user.d, fde, 2, &type));
  EXPECT_EQ(type, 0x7102000800u);
  EXPECT_TRUE(resolve_typeinfo(&user.d, fde, 4, &type));  // no import: null, true
  EXPECT_EQ(type, 0u);

  g_lines.clear();
  EXPECT_FALSE(resolve_typeinfo(&user.d, fde, 3, &type));
  EXPECT_FALSE(resolve_typeinfo(&user.d, fde, 3, &type));  // cached: warned once
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_NE(g_lines[0].find("typeinfo _ZTI7Missing imported by user is defined by no registered module: the clause "
                            "matches nothing"),
            std::string::npos);
  EXPECT_EQ(typeinfo_cache_size(), 2u);
  drop_import_caches();
  EXPECT_EQ(typeinfo_cache_size(), 0u);
  vexa::log::set_sink(nullptr, nullptr);
}

}  // namespace
