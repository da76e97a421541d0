// host_import through the registry's import cache against call_indirect to
// the same lifted function, and the resolution alone once cached.
#include <benchmark/benchmark.h>

#include "abi/dispatch.h"
#include "guest/exports.h"
#include "guest/module_registry.h"

namespace {

__attribute__((noinline)) std::uint64_t target(GuestContext* ctx) {
  ++ctx->x[0];
  return 0;
}

constexpr std::uint64_t kTarget = 0x7101000100;
const LiftedSymbol kImporterRows[] = {{nullptr, 0, 0, 0}, {"bench_target", 0, 0, 0}};
const LiftedSymbol kExporterRows[] = {{"bench_target", kTarget, 1, 0}};
const LiftedFunctionEntry kExporterFunctions[] = {{kTarget, target}};
const std::uint32_t kImport = VEXA_IMPORT_ID(1, 1);

void register_modules() {
  static const bool once = [] {
    static LiftedModuleDescriptor importer{};
    importer.name = "importer";
    importer.index = 1;
    importer.base = 0x7100000000;
    importer.text_end = 0x7100001000;
    importer.symbols = kImporterRows;
    importer.symbol_count = 2;
    static LiftedModuleDescriptor exporter{};
    exporter.name = "exporter";
    exporter.index = 2;
    exporter.base = 0x7101000000;
    exporter.text_end = 0x7101001000;
    exporter.functions = kExporterFunctions;
    exporter.function_count = 1;
    exporter.symbols = kExporterRows;
    exporter.symbol_count = 1;
    vexa::core::add_lifted_module(nullptr, &importer);
    vexa::core::add_lifted_module(nullptr, &exporter);
    return true;
  }();
  (void)once;
}

void BM_CallIndirect(benchmark::State& state) {
  register_modules();
  GuestContext ctx{};
  for (auto _ : state) call_indirect(&ctx, kTarget);
  benchmark::DoNotOptimize(ctx.x[0]);
}
BENCHMARK(BM_CallIndirect);

void BM_HostImport(benchmark::State& state) {
  register_modules();
  GuestContext ctx{};
  ctx.x[30] = 0x7100000104;
  for (auto _ : state) host_import(&ctx, kImport);
  benchmark::DoNotOptimize(ctx.x[0]);
}
BENCHMARK(BM_HostImport);

void BM_ResolveImportCached(benchmark::State& state) {
  register_modules();
  for (auto _ : state) benchmark::DoNotOptimize(vexa::core::resolve_import(kImport));
}
BENCHMARK(BM_ResolveImportCached);

}  // namespace

BENCHMARK_MAIN();
