#pragma once
// Helpers shared by the kernel thread and synchronisation tests.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include "kernel/ksync.h"

namespace vexa::kernel::test {

inline bool eventually(const std::function<bool()>& condition, int ms = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return condition();
}

inline WaiterCounts counts() {
  WaiterCounts c;
  while (!try_waiter_counts(&c)) std::this_thread::yield();
  return c;
}

// A thread stuck in a lost wake-up never returns: give up on the process
// rather than hang the test run.
inline void expect_done(std::future<void>& done, int seconds, const char* what) {
  if (done.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
    ADD_FAILURE() << what << " did not finish within " << seconds << " s";
    std::fflush(nullptr);
    std::_Exit(1);
  }
}

// A guest-style mutex and condition variable over the kernel's arbitration
// calls, the way the guest SDK drives them: the kernel is entered only when
// a thread must block or a waiter must be handed the lock.
struct GuestMutex {
  alignas(4) std::uint32_t word = 0;

  void lock(std::uint32_t tag) {
    std::atomic_ref<std::uint32_t> w(word);
    for (;;) {
      std::uint32_t v = 0;
      if (w.compare_exchange_strong(v, tag)) return;
      if ((v & kMutexWaitersBit) == 0 && !w.compare_exchange_strong(v, v | kMutexWaitersBit)) continue;
      ASSERT_EQ(arbitrate_lock(v & ~kMutexWaitersBit, reinterpret_cast<std::uint64_t>(&word), tag), 0u);
      if ((w.load() & ~kMutexWaitersBit) == tag) return;
    }
  }
  void unlock(std::uint32_t tag) {
    std::atomic_ref<std::uint32_t> w(word);
    std::uint32_t v = tag;
    if (w.compare_exchange_strong(v, 0)) return;
    ASSERT_EQ(arbitrate_unlock(reinterpret_cast<std::uint64_t>(&word)), 0u);
  }
};

struct GuestCondVar {
  alignas(4) std::uint32_t key = 0;

  // Returns with the mutex held again.
  void wait(GuestMutex& m, std::uint32_t tag) {
    const std::uint32_t r = wait_process_wide_key(reinterpret_cast<std::uint64_t>(&m.word),
                                                  reinterpret_cast<std::uint64_t>(&key), tag, -1);
    ASSERT_EQ(r, 0u);
    ASSERT_EQ(std::atomic_ref<std::uint32_t>(m.word).load() & ~kMutexWaitersBit, tag);
  }
  void broadcast() { signal_process_wide_key(reinterpret_cast<std::uint64_t>(&key), -1); }
};

// Sixteen workers take turns in a fixed order through one mutex and one
// condition variable; a lost wake-up leaves every worker waiting.
struct TurnTaking {
  static constexpr int kWorkers = 16;
  GuestMutex mutex;
  GuestCondVar cv;
  int turn = 0;
  int rounds = 0;
  std::atomic<int> finished{0};
  std::uint64_t total = 0;

  void work(int index) {
    const std::uint32_t tag = 0x100 + static_cast<std::uint32_t>(index);
    for (int r = 0; r < rounds; ++r) {
      mutex.lock(tag);
      while (turn != index) cv.wait(mutex, tag);
      ++total;
      turn = (turn + 1) % kWorkers;
      cv.broadcast();
      mutex.unlock(tag);
    }
    finished.fetch_add(1);
  }
};

}  // namespace vexa::kernel::test
