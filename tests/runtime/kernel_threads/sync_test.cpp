// Waiting, events and address arbitration between host threads (no fixed
// guest addresses: the words live in ordinary memory, and threads that are
// no guest threads wait with their substitute records).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <future>
#include <thread>
#include <algorithm>
#include <string>
#include <vector>

#include "config/settings.h"
#include "kernel/handle_table.h"
#include "kernel/ksync.h"
#include "config/log.h"
#include "kernel/kthread.h"
#include "kernel/svc_thread_handlers.h"
#include "test_support.h"

namespace vexa::kernel {
namespace {

using test::counts;
using test::eventually;

std::uint64_t addr(const void* p) { return reinterpret_cast<std::uint64_t>(p); }
std::uint32_t load(const std::uint32_t& w) { return std::atomic_ref<const std::uint32_t>(w).load(); }

TEST(WaitSynchronization, AnswersWithoutSleepingWhenNothingWaits) {
  auto quiet = make_event_state(false);
  auto first = make_event_state(true);
  auto second = make_event_state(true);
  const std::uint32_t h_quiet = make_event(quiet);
  const std::uint32_t h_first = make_event(first);
  const std::uint32_t h_second = make_event(second);
  std::int32_t index = 7;

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(wait_synchronization(&h_quiet, 1, 0, &index), kResultTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  EXPECT_EQ(index, -1);

  const std::uint32_t two_signalled[] = {h_quiet, h_second, h_first};
  EXPECT_EQ(wait_synchronization(two_signalled, 3, -1, &index), 0u);
  EXPECT_EQ(index, 1);  // the lower index wins
  EXPECT_TRUE(event_signalled(*second));  // a wait does not reset an event

  const std::uint32_t bad_third[] = {h_quiet, h_first, h_second, 0xBADu, h_first};
  index = 5;
  EXPECT_EQ(wait_synchronization(bad_third, 5, -1, &index), kResultInvalidHandle);
  EXPECT_EQ(index, -1);
  EXPECT_EQ(counts().sync, 0);

  std::vector<std::uint32_t> many(65, h_first);
  EXPECT_EQ(wait_synchronization(many.data(), many.size(), 0, &index), kResultTooManyHandles);
}

TEST(WaitSynchronization, TimedWaitExpiresAndSignalWakes) {
  auto state = make_event_state(false);
  const std::uint32_t handle = make_event(state);
  std::int32_t index = 0;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(wait_synchronization(&handle, 1, 30'000'000, &index), kResultTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));

  std::promise<void> done_promise;
  auto done = done_promise.get_future();
  std::thread waiter([&] {
    std::int32_t i = -5;
    EXPECT_EQ(wait_synchronization(&handle, 1, -1, &i), 0u);
    EXPECT_EQ(i, 0);
    done_promise.set_value();
  });
  ASSERT_TRUE(eventually([] { return counts().sync == 1; }));
  signal_event(*state);
  test::expect_done(done, 10, "the event waiter");
  waiter.join();
  EXPECT_EQ(counts().sync, 0);
}

TEST(WaitSynchronization, PumpRunsAboutEveryTenMillisecondsOnItsThread) {
  auto state = make_event_state(false);
  const std::uint32_t handle = make_event(state);
  std::atomic<int> calls{0};
  set_wait_pump(static_cast<std::uint32_t>(gettid()), [&] {
    if (calls.fetch_add(1) + 1 == 5) signal_event(*state);
  });
  std::int32_t index = -1;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(wait_synchronization(&handle, 1, -1, &index), 0u);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(calls.load(), 5);
  EXPECT_GE(elapsed, std::chrono::milliseconds(45));
  set_wait_pump(0, {});
}

TEST(WaitSynchronization, DeadlinesExpireInDeterministicRuns) {
  // The deterministic guest clock moves one tick per read: a deadline taken
  // on it alone would never pass.
  config::set("test", "deterministic", "1");
  std::promise<void> done_promise;
  auto done = done_promise.get_future();
  std::thread waiter([&] {
    EXPECT_EQ(wait_synchronization(nullptr, 0, 20'000'000, nullptr), kResultTimeout);
    alignas(4) std::uint32_t word = 0;
    EXPECT_EQ(wait_for_address(addr(&word), 2, 0, 20'000'000), kResultTimeout);
    done_promise.set_value();
  });
  test::expect_done(done, 10, "a timed wait in a deterministic run");
  waiter.join();
}

TEST(Events, SignalSystemEventWakesEveryWaiterOfTheKey) {
  // A guest system-event record: handle at 0, signalled byte at 16, the
  // condition word at 32.
  alignas(8) std::uint8_t record[48] = {};
  test::GuestMutex mutex;
  constexpr int kWaiters = 5;
  std::atomic<int> woke{0};
  std::vector<std::thread> threads;
  auto& signalled = record[16];
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&, i] {
      const std::uint32_t tag = 0x200 + static_cast<std::uint32_t>(i);
      mutex.lock(tag);
      while (std::atomic_ref<std::uint8_t>(signalled).load() == 0)
        ASSERT_EQ(wait_process_wide_key(addr(&mutex.word), addr(record + 32), tag, -1), 0u);
      mutex.unlock(tag);
      woke.fetch_add(1);
    });
  }
  ASSERT_TRUE(eventually([] { return counts().cv == kWaiters; }));
  EXPECT_TRUE(key_has_waiters(addr(record + 32)));

  // The record's event handle names a KEvent: its WaitSynchronization waiters
  // wake too.
  auto state = make_event_state(false);
  const std::uint32_t handle = make_event(state);
  std::memcpy(record, &handle, 4);
  std::promise<void> sync_done;
  auto sync_future = sync_done.get_future();
  std::thread sync_waiter([&] {
    std::int32_t index = -1;
    EXPECT_EQ(wait_synchronization(&handle, 1, -1, &index), 0u);
    sync_done.set_value();
  });
  ASSERT_TRUE(eventually([] { return counts().sync == 1; }));

  signal_system_event(addr(record));
  ASSERT_TRUE(eventually([&] { return woke.load() == kWaiters; }, 10000)) << woke.load() << " of 5 woke";
  test::expect_done(sync_future, 10, "the event's sync waiter");
  for (auto& t : threads) t.join();
  sync_waiter.join();
  EXPECT_EQ(load(*reinterpret_cast<std::uint32_t*>(record + 32)), 0u);
  EXPECT_TRUE(event_signalled(*state));
  signal_system_event(0);  // ignored
}

TEST(Events, WatchedEventsHoldEightDistinctRecords) {
  for (std::uint64_t r = 1; r <= 10; ++r) watch_event(r * 64);
  watch_event(64);
  watch_event(0);
  std::uint64_t out[16] = {};
  ASSERT_EQ(watched_events(out, 16), 8u);
  EXPECT_EQ(out[0], 64u);
  EXPECT_EQ(out[7], 512u);
  EXPECT_EQ(watched_events(out, 3), 3u);
  clear_watched_events();
  EXPECT_EQ(watched_events(out, 16), 0u);
}

// Queues a host thread of the given priority on the mutex word and records
// the order in which the threads are handed the mutex.
struct MutexQueue {
  alignas(4) std::uint32_t word = 0x1 | kMutexWaitersBit;  // owner tag 1, waiters
  std::vector<std::thread> threads;
  std::mutex order_mutex;
  std::vector<std::uint32_t> order;

  void enqueue(std::int32_t priority, std::uint32_t tag) {
    const std::int64_t before = counts().mutex;
    threads.emplace_back([this, priority, tag] {
      waiting_thread().priority = priority;
      EXPECT_EQ(arbitrate_lock(1, addr(&word), tag), 0u);
      std::lock_guard lock(order_mutex);
      order.push_back(tag);
    });
    ASSERT_TRUE(eventually([&] { return counts().mutex == before + 1; }));
  }
  std::size_t handed() {
    std::lock_guard lock(order_mutex);
    return order.size();
  }
};

TEST(AddressArbiter, MutexGoesToTheMostUrgentWaiterFirstInFirstOutAmongEquals) {
  MutexQueue q;
  q.enqueue(44, 0xA);
  q.enqueue(28, 0xB);
  q.enqueue(28, 0xC);

  struct Step {
    std::uint32_t word;
    std::size_t handed;
  };
  const Step steps[] = {{0xB | kMutexWaitersBit, 1}, {0xC | kMutexWaitersBit, 2}, {0xA, 3}};
  for (const Step& step : steps) {
    ASSERT_EQ(arbitrate_unlock(addr(&q.word)), 0u);
    EXPECT_EQ(load(q.word), step.word);
    ASSERT_TRUE(eventually([&] { return q.handed() == step.handed; }));
  }
  for (auto& t : q.threads) t.join();
  EXPECT_EQ(q.order, (std::vector<std::uint32_t>{0xB, 0xC, 0xA}));

  ASSERT_EQ(arbitrate_unlock(addr(&q.word)), 0u);  // nobody waits: freed
  EXPECT_EQ(load(q.word), 0u);
}

TEST(AddressArbiter, LockOnAChangedWordReturnsAtOnce) {
  alignas(4) std::uint32_t word = 0x5;  // no waiters bit: not owner | 0x40000000
  EXPECT_EQ(arbitrate_lock(0x5, addr(&word), 0x9), 0u);
  EXPECT_EQ(counts().mutex, 0);
  EXPECT_EQ(load(word), 0x5u);
}

TEST(AddressArbiter, ConditionVariableHandsTheMutexBackOrQueuesForIt) {
  test::GuestMutex mutex;
  alignas(4) std::uint32_t key = 0;

  // Timeout 0: the mutex is given up (nobody waits for it: freed), the key
  // word cleared, 0xEA01.
  mutex.word = 0x7;
  EXPECT_EQ(wait_process_wide_key(addr(&mutex.word), addr(&key), 0x7, 0), kResultTimeout);
  EXPECT_EQ(load(mutex.word), 0u);
  EXPECT_EQ(load(key), 0u);

  // A waiter while the mutex is free: handed the mutex directly.
  std::atomic<int> stage{0};
  std::thread first([&] {
    mutex.lock(0x11);
    EXPECT_EQ(wait_process_wide_key(addr(&mutex.word), addr(&key), 0x11, -1), 0u);
    stage = 1;
  });
  ASSERT_TRUE(eventually([] { return counts().cv == 1; }));
  EXPECT_EQ(load(key), 1u);
  EXPECT_EQ(load(mutex.word), 0u);
  EXPECT_EQ(signal_process_wide_key(addr(&key), 1), 0u);
  first.join();
  EXPECT_EQ(stage.load(), 1);
  EXPECT_EQ(load(mutex.word), 0x11u);  // its tag, no waiters bit
  EXPECT_EQ(load(key), 0u);

  // A waiter while the mutex is held: moved to the mutex queue, still asleep.
  std::atomic_ref<std::uint32_t>(mutex.word).store(0);
  std::thread second([&] {
    mutex.lock(0x22);
    EXPECT_EQ(wait_process_wide_key(addr(&mutex.word), addr(&key), 0x22, -1), 0u);
    stage = 2;
  });
  ASSERT_TRUE(eventually([] { return counts().cv == 1; }));
  std::atomic_ref<std::uint32_t>(mutex.word).store(0x33);  // someone else holds it now
  EXPECT_EQ(signal_process_wide_key(addr(&key), 1), 0u);
  EXPECT_EQ(load(mutex.word), 0x33u | kMutexWaitersBit);
  EXPECT_EQ(counts().mutex, 1);
  EXPECT_EQ(counts().cv, 0);
  EXPECT_EQ(stage.load(), 1);
  EXPECT_EQ(arbitrate_unlock(addr(&mutex.word)), 0u);
  second.join();
  EXPECT_EQ(stage.load(), 2);
  EXPECT_EQ(load(mutex.word), 0x22u);
}

TEST(AddressArbiter, SignalProcessWideKeyWithCountZeroOrLessHandlesEveryWaiter) {
  for (std::int32_t count : {0, -1}) {
    test::GuestMutex mutex;
    alignas(4) std::uint32_t key = 0;
    std::atomic<int> woke{0};
    std::vector<std::thread> threads;
    for (std::uint32_t i = 0; i < 3; ++i) {
      threads.emplace_back([&, i] {
        mutex.lock(0x40 + i);
        EXPECT_EQ(wait_process_wide_key(addr(&mutex.word), addr(&key), 0x40 + i, -1), 0u);
        woke.fetch_add(1);
        mutex.unlock(0x40 + i);
      });
      ASSERT_TRUE(eventually([&] { return counts().cv == static_cast<std::int64_t>(i + 1); }));
    }
    EXPECT_EQ(signal_process_wide_key(addr(&key), count), 0u);
    EXPECT_EQ(load(key), 0u);
    for (auto& t : threads) t.join();
    EXPECT_EQ(woke.load(), 3) << "count " << count;
    EXPECT_EQ(load(mutex.word), 0u);
  }
}

TEST(AddressArbiter, WaitForAddressChecksTheWordFirst) {
  struct Case {
    std::uint32_t type;
    std::int32_t word;
    std::int32_t value;
    std::uint32_t result;
    std::int32_t word_after;
  };
  const Case cases[] = {
      {0, 5, 5, kResultInvalidState, 5},  // not less than
      {0, 4, 5, kResultTimeout, 4},
      {1, 6, 6, kResultInvalidState, 6},  // no decrement when not less
      {1, 5, 6, kResultTimeout, 4},       // decremented before the timeout
      {2, 3, 4, kResultInvalidState, 3},
      {2, 4, 4, kResultTimeout, 4},
      {1, INT32_MIN, INT32_MIN + 1, kResultTimeout, INT32_MAX},  // signed compare, wrapping decrement
  };
  for (const Case& c : cases) {
    alignas(4) std::int32_t word = c.word;
    EXPECT_EQ(wait_for_address(addr(&word), c.type, c.value, 0), c.result) << c.type << " " << c.word;
    EXPECT_EQ(word, c.word_after) << c.type << " " << c.word;
  }
  EXPECT_EQ(counts().addr, 0);
}

TEST(AddressArbiter, SignalToAddressModifiesByWaitingCount) {
  struct Case {
    std::int32_t waiters;
    std::int32_t count;
    std::int32_t word_after;
    std::int32_t woken;
  };
  const Case cases[] = {{2, 1, 10, 1}, {2, 2, 9, 2}, {2, 0, 8, 2}, {2, -1, 8, 2}, {0, 1, 11, 0}, {0, 0, 11, 0}};
  for (const Case& c : cases) {
    alignas(4) std::int32_t word = 10;
    std::vector<std::thread> threads;
    for (int i = 0; i < c.waiters; ++i) {
      threads.emplace_back([&] { EXPECT_EQ(wait_for_address(addr(&word), 2, 10, -1), 0u); });
      ASSERT_TRUE(eventually([&] { return counts().addr == i + 1; }));
    }
    EXPECT_EQ(signal_to_address(addr(&word), 2, 10, c.count), 0u);
    EXPECT_EQ(word, c.word_after) << "count " << c.count << " waiters " << c.waiters;
    EXPECT_EQ(counts().addr, c.waiters - c.woken) << "count " << c.count;
    EXPECT_EQ(signal_to_address(addr(&word), 0, 0, -1), 0u);  // release the rest
    for (auto& t : threads) t.join();
  }

  alignas(4) std::int32_t word = 3;
  EXPECT_EQ(signal_to_address(addr(&word), 1, 4, 1), kResultInvalidState);
  EXPECT_EQ(signal_to_address(addr(&word), 2, 4, 1), kResultInvalidState);
  EXPECT_EQ(signal_to_address(addr(&word), 1, 3, 1), 0u);
  EXPECT_EQ(word, 4);
}

TEST(AddressArbiter, SignalWakesTheMostUrgentWaiterFirst) {
  alignas(4) std::int32_t word = 0;
  std::mutex m;
  std::vector<int> order;
  std::vector<std::thread> threads;
  const std::int32_t priorities[] = {50, 20, 35};
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] {
      waiting_thread().priority = priorities[i];
      EXPECT_EQ(wait_for_address(addr(&word), 2, 0, -1), 0u);
      std::lock_guard lock(m);
      order.push_back(priorities[i]);
    });
    ASSERT_TRUE(eventually([&] { return counts().addr == i + 1; }));
  }
  for (int woken = 1; woken <= 3; ++woken) {
    EXPECT_EQ(signal_to_address(addr(&word), 0, 0, 1), 0u);
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(m);
      return order.size() == static_cast<std::size_t>(woken);
    }));
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{20, 35, 50}));
}

TEST(AddressArbiter, RefusesMisalignedAddressesAndUnknownTypes) {
  constexpr std::uint64_t kOdd = 0x1002;
  alignas(4) std::uint32_t word = 0;
  EXPECT_EQ(arbitrate_lock(1, kOdd, 2), kResultInvalidAddress);
  EXPECT_EQ(arbitrate_unlock(kOdd), kResultInvalidAddress);
  EXPECT_EQ(wait_process_wide_key(kOdd, addr(&word), 1, 0), kResultInvalidAddress);
  EXPECT_EQ(wait_process_wide_key(addr(&word), kOdd, 1, 0), kResultInvalidAddress);
  EXPECT_EQ(signal_process_wide_key(kOdd, 1), kResultInvalidAddress);
  EXPECT_EQ(wait_for_address(kOdd, 0, 0, 0), kResultInvalidAddress);
  EXPECT_EQ(signal_to_address(kOdd, 0, 0, 1), kResultInvalidAddress);
  EXPECT_EQ(wait_for_address(addr(&word), 3, 0, 0), kResultInvalidEnum);
  EXPECT_EQ(signal_to_address(addr(&word), 3, 0, 1), kResultInvalidEnum);
}

TEST(AddressArbiter, TimedWaitForAddressLeavesNoWaiterBehind) {
  alignas(4) std::int32_t word = 1;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(wait_for_address(addr(&word), 2, 1, 20'000'000), kResultTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
  EXPECT_EQ(counts().addr, 0);
}

// More sleepers than one waker batches its wake-ups for: every one of them
// is woken by one SignalToAddress, and each may end its thread at once while
// the waker is still delivering (the sanitizer build catches a touch of a
// record that is gone).
TEST(AddressArbiter, OneSignalWakesMoreSleepersThanAWakerBatchesAndTheyMayEndAtOnce) {
  constexpr int kSleepers = 80;
  for (int round = 0; round < 3; ++round) {
    alignas(4) std::int32_t word = 0;
    std::atomic<int> answered{0};
    std::vector<std::thread> sleepers;
    for (int i = 0; i < kSleepers; ++i)
      sleepers.emplace_back([&] {
        if (wait_for_address(addr(&word), 2, 0, 10'000'000'000) == 0) answered.fetch_add(1);
      });
    ASSERT_TRUE(eventually([] { return counts().addr == kSleepers; })) << "the sleepers never all queued";
    EXPECT_EQ(signal_to_address(addr(&word), 0, 0, -1), 0u);
    for (auto& t : sleepers) t.join();
    EXPECT_EQ(answered.load(), kSleepers);
    EXPECT_EQ(counts().addr, 0);
  }
}

class Stress : public ::testing::TestWithParam<bool> {};

TEST_P(Stress, SixteenHostThreadsOnOneMutexAndConditionVariableLoseNoWakeUp) {
  if (GetParam()) {
    // The spinning paths: waits spin and ArbitrateLock polls before queueing.
    config::set("kernel", "spin_us", "50");
    config::set("kernel", "lock_spin_us", "20");
  }
  auto owned = std::make_unique<test::TurnTaking>();
  test::TurnTaking* shared = owned.get();
  shared->rounds = 150;
  std::promise<void> all_done;
  auto done = all_done.get_future();
  std::thread runner([&] {
    std::vector<std::thread> workers;
    for (int i = 0; i < test::TurnTaking::kWorkers; ++i) workers.emplace_back([shared, i] { shared->work(i); });
    for (auto& w : workers) w.join();
    all_done.set_value();
  });
  test::expect_done(done, 120, "the sixteen workers");
  runner.join();
  EXPECT_EQ(shared->total, 150u * test::TurnTaking::kWorkers);
  EXPECT_EQ(load(shared->mutex.word), 0u);
  const WaiterCounts c = counts();
  EXPECT_EQ(c.mutex + c.cv, 0);
}

INSTANTIATE_TEST_SUITE_P(Spin, Stress, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("Spinning") : std::string("Sleeping"); });

}  // namespace
}  // namespace vexa::kernel
