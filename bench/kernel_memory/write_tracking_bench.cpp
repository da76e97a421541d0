// Write tracking's costs: arming, the fault that claims a written page, a
// poll, and the SVC path of QueryMemory. Reserves the guest heap at its fixed
// address.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "kernel/address_space.h"
#include "kernel/svc.h"
#include "kernel/write_tracking.h"

namespace {

using namespace vexa;

constexpr std::uint64_t kPages = 256;

GuestContext call(std::uint32_t number, std::uint64_t x0, std::uint64_t x1, std::uint64_t x2) {
  GuestContext ctx{};
  ctx.x[0] = x0;
  ctx.x[1] = x1;
  ctx.x[2] = x2;
  kernel::svc_dispatch(&ctx, number, 0);
  return ctx;
}

mem::ww::Region* tracked_heap() {
  static mem::ww::Region* region = [] {
    kernel::init_svcs();
    call(0x01, 0, 4 << 20, 0);
    return mem::ww::register_region(mem::kHeapBase, kPages * mem::kPage);
  }();
  return region;
}

// Arms 256 pages, writes one byte into each (one claimed fault per page) and
// polls them: the per-frame cycle of a pool mirror whose pages all changed.
void ArmWriteAndPoll(benchmark::State& state) {
  mem::ww::Region* region = tracked_heap();
  std::vector<std::uint64_t> written;
  written.reserve(kPages);
  for (auto _ : state) {
    mem::ww::arm_range(region, 0, kPages);
    for (std::uint64_t p = 0; p < kPages; ++p)
      *reinterpret_cast<volatile std::uint8_t*>(mem::kHeapBase + p * mem::kPage) = 1;
    written.clear();
    mem::ww::poll_written(region, written);
    benchmark::DoNotOptimize(written.data());
  }
  state.SetItemsProcessed(state.iterations() * kPages);
}
BENCHMARK(ArmWriteAndPoll);

// Re-arming and polling pages nobody wrote: what tracking costs while the
// game leaves the memory alone.
void ArmAndPollUntouched(benchmark::State& state) {
  mem::ww::Region* region = tracked_heap();
  std::vector<std::uint64_t> written;
  mem::ww::arm_range(region, 0, kPages);
  for (auto _ : state) {
    mem::ww::arm_range(region, 0, kPages);
    written.clear();
    mem::ww::poll_written(region, written);
    benchmark::DoNotOptimize(written.data());
  }
}
BENCHMARK(ArmAndPollUntouched);

void QueryMemory(benchmark::State& state) {
  tracked_heap();
  std::uint8_t record[40];
  for (auto _ : state) benchmark::DoNotOptimize(call(0x06, reinterpret_cast<std::uint64_t>(record), 0, mem::kHeapBase));
}
BENCHMARK(QueryMemory);

}  // namespace

BENCHMARK_MAIN();
