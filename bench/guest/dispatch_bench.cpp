// call_indirect against a plain call through a function pointer, in the same
// run: a flat-table hit, a per-thread-cache hit and a bound HLE thunk.
#include <benchmark/benchmark.h>

#include "abi/dispatch.h"
#include "guest/exports.h"

namespace {

__attribute__((noinline)) std::uint64_t target(GuestContext* ctx) {
  ++ctx->x[0];
  return 0;
}

constexpr std::uint64_t kFlatAddress = 0x7100001000;
constexpr std::uint64_t kHashedAddress = 0x7300000040;  // outside both flat ranges

void register_targets() {
  static const bool once = [] {
    vexa::dispatch::register_function(kFlatAddress, target);
    vexa::dispatch::register_function(kHashedAddress, target);
    vexa::dispatch::register_hle("bench::Thunk", target);
    return true;
  }();
  (void)once;
}

void BM_PlainFunctionPointer(benchmark::State& state) {
  GuestContext ctx{};
  vexa::dispatch::HostFunction fn = target;
  for (auto _ : state) {
    benchmark::DoNotOptimize(fn);
    fn(&ctx);
  }
  benchmark::DoNotOptimize(ctx.x[0]);
}
BENCHMARK(BM_PlainFunctionPointer);

void run_call_indirect(benchmark::State& state, std::uint64_t address) {
  register_targets();
  GuestContext ctx{};
  call_indirect(&ctx, address);  // warms the per-thread cache
  for (auto _ : state) {
    benchmark::DoNotOptimize(address);
    call_indirect(&ctx, address);
  }
  if (ctx.x[0] == 0) state.SkipWithError("target never ran");
}

void BM_CallIndirectFlatHit(benchmark::State& state) { run_call_indirect(state, kFlatAddress); }
BENCHMARK(BM_CallIndirectFlatHit);

void BM_CallIndirectThreadCacheHit(benchmark::State& state) { run_call_indirect(state, kHashedAddress); }
BENCHMARK(BM_CallIndirectThreadCacheHit);

void BM_CallIndirectBoundThunk(benchmark::State& state) {
  register_targets();
  run_call_indirect(state, vexa::dispatch::thunk_for_name("bench::Thunk"));
}
BENCHMARK(BM_CallIndirectBoundThunk);

}  // namespace

BENCHMARK_MAIN();
