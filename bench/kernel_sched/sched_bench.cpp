// Costs on the hot paths: the spin hint, an uncontended busy mutex, the
// guest's current-core question, and the renderer's TSC clock against the
// steady clock.

#include <benchmark/benchmark.h>

#include <cstdint>

#include "common/wall_clock.h"
#include "kernel/guest_spin.h"
#include "kernel/host_sched.h"

namespace {

void BM_SpinHint(benchmark::State& state) {
  for (auto _ : state) vexa::sched::spin_yield_hook(0);
}
BENCHMARK(BM_SpinHint);

void BM_BusyMutexUncontended(benchmark::State& state) {
  std::uint32_t word = 0;
  std::uint16_t counter = 0;
  const vexa::sched::detail::SpinOps ops{[] {}, [] {}, [] {}};
  for (auto _ : state) {
    vexa::sched::detail::lock_busy_word(&word, &counter, ops);
    word = 0;
  }
  benchmark::DoNotOptimize(counter);
}
BENCHMARK(BM_BusyMutexUncontended);

void BM_CurrentCore(benchmark::State& state) {
  vexa::sched::sched_apply();
  for (auto _ : state) benchmark::DoNotOptimize(vexa::sched::current_core());
}
BENCHMARK(BM_CurrentCore);

void BM_HostClockNowNs(benchmark::State& state) {
  const Common::HostClock& clock = Common::GetHostClock();
  for (auto _ : state) benchmark::DoNotOptimize(clock.NowNs());
}
BENCHMARK(BM_HostClockNowNs);

void BM_SteadyClockNs(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Common::SteadyClockNs());
}
BENCHMARK(BM_SteadyClockNs);

}  // namespace

BENCHMARK_MAIN();
