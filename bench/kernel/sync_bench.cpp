// The guest counter read and the kernel's synchronisation paths: the common
// cases (nothing to wait for, nobody to wake) and a wake-up round trip
// between two threads.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "kernel/guest_clock.h"
#include "kernel/handle_table.h"
#include "kernel/ksync.h"

namespace {

using namespace vexa;

void CounterTicks(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(clock::counter_ticks());
}
BENCHMARK(CounterTicks);

void WaitOnSignalledEvent(benchmark::State& state) {
  const std::uint32_t handle = kernel::make_event(kernel::make_event_state(true));
  std::int32_t index = -1;
  for (auto _ : state) benchmark::DoNotOptimize(kernel::wait_synchronization(&handle, 1, 0, &index));
}
BENCHMARK(WaitOnSignalledEvent);

void SignalToAddressWithoutWaiters(benchmark::State& state) {
  alignas(4) std::int32_t word = 0;
  const auto address = reinterpret_cast<std::uint64_t>(&word);
  for (auto _ : state) benchmark::DoNotOptimize(kernel::signal_to_address(address, 0, 0, 1));
}
BENCHMARK(SignalToAddressWithoutWaiters);

// One thread waits on a word, the other flips it and wakes the waiter, and
// back: each iteration is two sleeps and two wake-ups.
void WakeRoundTrip(benchmark::State& state) {
  alignas(4) std::int32_t ping = 0;
  alignas(4) std::int32_t pong = 0;
  const auto ping_address = reinterpret_cast<std::uint64_t>(&ping);
  const auto pong_address = reinterpret_cast<std::uint64_t>(&pong);
  std::atomic<bool> stop{false};
  std::thread partner([&] {
    while (!stop.load()) {
      kernel::wait_for_address(ping_address, 2, 0, 1'000'000);
      if (std::atomic_ref<std::int32_t>(ping).exchange(0) == 1) {
        std::atomic_ref<std::int32_t>(pong).store(1);
        kernel::signal_to_address(pong_address, 0, 0, 1);
      }
    }
  });
  for (auto _ : state) {
    std::atomic_ref<std::int32_t>(ping).store(1);
    kernel::signal_to_address(ping_address, 0, 0, 1);
    while (std::atomic_ref<std::int32_t>(pong).exchange(0) != 1) kernel::wait_for_address(pong_address, 2, 0, 1'000'000);
  }
  stop = true;
  std::atomic_ref<std::int32_t>(ping).store(1);
  kernel::signal_to_address(ping_address, 0, 0, -1);
  partner.join();
}
BENCHMARK(WakeRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
