// Hand-over latency: two threads pass a turn back and forth through each of
// the kernel's wake-up paths, and, in the same run, through a bare futex (the
// floor). Each iteration is one round trip: two sleeps and two wake-ups.
// Cross-core wake-ups vary a lot on virtual machines; compare the ratios.

#include <benchmark/benchmark.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <utility>

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "../common/ratio_report.h"
#include "kernel/handle_table.h"
#include "kernel/ksync.h"

namespace {

using namespace vexa;

constexpr int kRepetitions = 15;
constexpr std::int64_t kPartnerTimeoutNs = 100'000'000;

std::uint64_t address_of(std::uint32_t& word) { return reinterpret_cast<std::uint64_t>(&word); }
std::atomic_ref<std::uint32_t> ref(std::uint32_t& word) { return std::atomic_ref<std::uint32_t>(word); }

// With VEXA_BENCH_PIN=1, puts the calling thread on the first (0) or second
// (1) processor it may use, so every benchmark, the floor too, wakes across
// the same two cores. Off by default: on a loaded host two fixed cores are
// as likely as not to be busy with other work.
const bool g_pin = [] {
  const char* v = std::getenv("VEXA_BENCH_PIN");
  return v && v[0] == '1';
}();

void pin(int which) {
  if (!g_pin) return;
  static const std::pair<int, int> cores = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof(set), &set);
    int found[2] = {-1, -1};
    for (int cpu = 0, n = 0; cpu < CPU_SETSIZE && n < 2; ++cpu)
      if (CPU_ISSET(cpu, &set)) found[n++] = cpu;
    return std::pair<int, int>{found[0], found[1]};
  }();
  const int cpu = which == 0 ? cores.first : cores.second;
  if (cpu < 0) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  sched_setaffinity(0, sizeof(one), &one);
}

// The benchmark thread's own placement, restored when a benchmark ends.
struct PinMain {
  cpu_set_t saved;
  PinMain() {
    sched_getaffinity(0, sizeof(saved), &saved);
    pin(0);
  }
  ~PinMain() { sched_setaffinity(0, sizeof(saved), &saved); }
};

// --- the floor ---------------------------------------------------------------

void futex_wait(std::uint32_t& word, std::uint32_t value) {
  syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}
void futex_wake(std::uint32_t& word) { syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0); }

void HostFutexFloor(benchmark::State& state) {
  PinMain pinned;
  alignas(4) std::uint32_t turn = 0;  // 1: the partner's turn, 2: ours, 3: stop
  std::thread partner([&] {
    pin(1);
    for (;;) {
      std::uint32_t v;
      while ((v = ref(turn).load()) != 1 && v != 3) futex_wait(turn, v);
      if (v == 3) return;
      ref(turn).store(2);
      futex_wake(turn);
    }
  });
  for (auto _ : state) {
    ref(turn).store(1);
    futex_wake(turn);
    std::uint32_t v;
    while ((v = ref(turn).load()) != 2) futex_wait(turn, v);
  }
  ref(turn).store(3);
  futex_wake(turn);
  partner.join();
}
BENCHMARK(HostFutexFloor)->UseRealTime()->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

// --- events: SignalEvent / WaitSynchronization / ClearEvent -------------------

void EventRoundTrip(benchmark::State& state) {
  PinMain pinned;
  auto ping_state = kernel::make_event_state(false);
  auto pong_state = kernel::make_event_state(false);
  const std::uint32_t ping = kernel::make_event(ping_state);
  const std::uint32_t pong = kernel::make_event(pong_state);
  std::atomic<bool> stop{false};
  std::thread partner([&] {
    pin(1);
    std::int32_t index = -1;
    while (!stop.load()) {
      if (kernel::wait_synchronization(&ping, 1, kPartnerTimeoutNs, &index) != 0) continue;
      kernel::clear_event(*ping_state);
      kernel::signal_event(*pong_state);
    }
  });
  std::int32_t index = -1;
  for (auto _ : state) {
    kernel::signal_event(*ping_state);
    while (kernel::wait_synchronization(&pong, 1, -1, &index) != 0) {
    }
    kernel::clear_event(*pong_state);
  }
  stop = true;
  kernel::signal_event(*ping_state);
  partner.join();
  kernel::remove_handle(ping);
  kernel::remove_handle(pong);
}
BENCHMARK(EventRoundTrip)->UseRealTime()->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

// --- address arbitration: SignalToAddress / WaitForAddress -------------------

void AddressRoundTrip(benchmark::State& state) {
  PinMain pinned;
  alignas(4) std::uint32_t turn = 0;  // as in the floor
  std::thread partner([&] {
    pin(1);
    for (;;) {
      std::uint32_t v;
      while ((v = ref(turn).load()) != 1 && v != 3)
        kernel::wait_for_address(address_of(turn), 2, static_cast<std::int32_t>(v), -1);
      if (v == 3) return;
      ref(turn).store(2);
      kernel::signal_to_address(address_of(turn), 0, 0, -1);
    }
  });
  for (auto _ : state) {
    ref(turn).store(1);
    kernel::signal_to_address(address_of(turn), 0, 0, -1);
    std::uint32_t v;
    while ((v = ref(turn).load()) != 2) kernel::wait_for_address(address_of(turn), 2, static_cast<std::int32_t>(v), -1);
  }
  ref(turn).store(3);
  kernel::signal_to_address(address_of(turn), 0, 0, -1);
  partner.join();
}
BENCHMARK(AddressRoundTrip)->UseRealTime()->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

// --- guest mutexes: ArbitrateLock / ArbitrateUnlock --------------------------

// The guest library's side of a kernel-arbitrated mutex: the word holds the
// owner's tag, with the waiters bit once somebody queued in the kernel.
void guest_lock(std::uint32_t& word, std::uint32_t tag) {
  for (;;) {
    std::uint32_t v = ref(word).load();
    if (v == 0) {
      if (ref(word).compare_exchange_strong(v, tag)) return;
      continue;
    }
    if ((v & kernel::kMutexWaitersBit) == 0 && !ref(word).compare_exchange_strong(v, v | kernel::kMutexWaitersBit))
      continue;
    kernel::arbitrate_lock(v & ~kernel::kMutexWaitersBit, address_of(word), tag);
    if ((ref(word).load() & ~kernel::kMutexWaitersBit) == tag) return;
  }
}

void guest_unlock(std::uint32_t& word, std::uint32_t tag) {
  std::uint32_t expected = tag;
  if (!ref(word).compare_exchange_strong(expected, 0)) kernel::arbitrate_unlock(address_of(word));
}

// Hands a held mutex over only once the other side queued for it, so every
// hand-over goes through the kernel. The other side queues right after its
// own unlock, so this spins briefly before it gives up the core.
void unlock_when_contended(std::uint32_t& word, std::uint32_t tag, const std::atomic<bool>& stop) {
  for (std::uint32_t i = 0; (ref(word).load() & kernel::kMutexWaitersBit) == 0 && !stop.load(); ++i) {
    if (i < 64)
      __builtin_ia32_pause();
    else
      std::this_thread::yield();
  }
  guest_unlock(word, tag);
}

void MutexHandOver(benchmark::State& state) {
  PinMain pinned;
  constexpr std::uint32_t kMain = 0x1001, kPartner = 0x1002;
  alignas(4) std::uint32_t word = kMain;
  std::atomic<bool> stop{false};
  std::thread partner([&] {
    pin(1);
    while (!stop.load()) {
      guest_lock(word, kPartner);
      unlock_when_contended(word, kPartner, stop);
    }
  });
  for (auto _ : state) {
    unlock_when_contended(word, kMain, stop);
    guest_lock(word, kMain);
  }
  stop = true;
  guest_unlock(word, kMain);
  partner.join();
}
BENCHMARK(MutexHandOver)->UseRealTime()->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

// --- condition variables: WaitProcessWideKeyAtomic / SignalProcessWideKey ----

// Each side holds the guest mutex except while it waits on the key, so each
// wait hands the mutex to the thread just signalled.
void ConditionRoundTrip(benchmark::State& state) {
  PinMain pinned;
  constexpr std::uint32_t kMain = 0x2001, kPartner = 0x2002;
  alignas(4) std::uint32_t mutex = 0;
  alignas(4) std::uint32_t key = 0;
  std::atomic<std::uint32_t> turn{0};  // changed under the guest mutex: 1 partner, 2 main, 3 stop
  auto wait_turn = [&](std::uint32_t want, std::uint32_t tag) {
    while (turn.load(std::memory_order_relaxed) != want && turn.load(std::memory_order_relaxed) != 3) {
      if (kernel::wait_process_wide_key(address_of(mutex), address_of(key), tag, -1) != 0) guest_lock(mutex, tag);
    }
  };
  guest_lock(mutex, kMain);
  std::thread partner([&] {
    pin(1);
    guest_lock(mutex, kPartner);
    for (;;) {
      wait_turn(1, kPartner);
      if (turn.load(std::memory_order_relaxed) == 3) break;
      turn.store(2, std::memory_order_relaxed);
      kernel::signal_process_wide_key(address_of(key), 1);
    }
    guest_unlock(mutex, kPartner);
  });
  for (auto _ : state) {
    turn.store(1, std::memory_order_relaxed);
    kernel::signal_process_wide_key(address_of(key), 1);
    wait_turn(2, kMain);
  }
  turn.store(3, std::memory_order_relaxed);
  kernel::signal_process_wide_key(address_of(key), 1);
  guest_unlock(mutex, kMain);
  partner.join();
}
BENCHMARK(ConditionRoundTrip)->UseRealTime()->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) { return vexa::bench::run_with_ratios(argc, argv, "HostFutexFloor", 1.25); }
