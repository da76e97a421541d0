// Address arbitration: guest mutexes (ArbitrateLock/Unlock), condition
// variables (process-wide keys) and arbitration words (WaitForAddress,
// SignalToAddress). The guest changes the same words without the lock, so
// every kernel write to a word is an exchange or a compare-exchange.

#include <atomic>
#include <cstdint>

#include "kernel/guest_clock.h"
#include "kernel/kernel_diag.h"
#include "kernel/ksync.h"
#include "kernel/kthread.h"
#include "kernel/waiter_lists.h"

namespace vexa::kernel {

using detail::count_waiting;
using detail::list_remove;
using detail::lists;
using detail::most_urgent;
using detail::wake_thread;

namespace {

std::atomic_ref<std::uint32_t> word_at(std::uint64_t address) {
  return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(address));
}

bool misaligned(std::uint64_t address) { return (address & 3) != 0; }

inline void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Gives a waiter taken off waiters_cv its mutex: at once when the word is
// free, else it joins waiters_mutex (still asleep) with the waiters bit set.
void give_mutex(KThread& thread) {
  auto word = word_at(thread.mutex_address);
  for (;;) {
    std::uint32_t v = word.load();
    if (v == 0) {
      if (word.compare_exchange_strong(v, thread.wait_tag)) {
        wake_thread(thread);
        return;
      }
      continue;
    }
    if ((v & kMutexWaitersBit) != 0 || word.compare_exchange_strong(v, v | kMutexWaitersBit)) {
      lists().mutex.push_back(&thread);
      return;
    }
  }
}

void release_key_if_unwaited(std::uint64_t key) {
  if (count_waiting(lists().cv, &KThread::key_address, key) == 0) word_at(key).exchange(0);
}

}  // namespace

std::uint32_t arbitrate_lock(std::uint32_t owner, std::uint64_t mutex_address, std::uint32_t tag) {
  if (misaligned(mutex_address)) return kResultInvalidAddress;
  load_spin_settings();
  const std::uint32_t expected = owner | kMutexWaitersBit;
  auto word = word_at(mutex_address);

  if (const std::int64_t spin = lock_spin_ticks(); spin != 0) {
    const std::uint64_t end = clock::host_ns() + static_cast<std::uint64_t>(spin);
    for (std::uint32_t i = 0; word.load(std::memory_order_acquire) == expected; ++i) {
      cpu_pause();
      if ((i & 15) == 15 && clock::host_ns() >= end) break;
    }
  }

  KThread& self = waiting_thread();
  std::unique_lock lock = lock_for_operation();
  if (word.load() != expected) return 0;  // the guest retries its own acquisition
  self.woken.store(0);
  self.mutex_address = mutex_address;
  self.wait_tag = tag;
  lists().mutex.push_back(&self);
  block_until_woken(self, lock, -1, kWaitMutex);
  return self.wake_result;
}

void hand_over_mutex(std::uint64_t mutex_address) {
  auto& waiting = lists().mutex;
  KThread* next = most_urgent(waiting, &KThread::mutex_address, mutex_address);
  if (!next) {
    word_at(mutex_address).exchange(0);
    return;
  }
  const bool others = count_waiting(waiting, &KThread::mutex_address, mutex_address) > 1;
  list_remove(waiting, next);
  word_at(mutex_address).exchange(next->wait_tag | (others ? kMutexWaitersBit : 0));
  wake_thread(*next);
}

std::uint32_t arbitrate_unlock(std::uint64_t mutex_address) {
  if (misaligned(mutex_address)) return kResultInvalidAddress;
  std::unique_lock lock = lock_for_operation();
  hand_over_mutex(mutex_address);
  return 0;
}

std::uint32_t wait_process_wide_key(std::uint64_t mutex_address, std::uint64_t key_address, std::uint32_t tag,
                                    std::int64_t timeout_ns) {
  if (misaligned(mutex_address) || misaligned(key_address)) return kResultInvalidAddress;
  load_spin_settings();
  KThread& self = waiting_thread();
  std::unique_lock lock = lock_for_operation();
  self.woken.store(0);
  self.mutex_address = mutex_address;
  self.key_address = key_address;
  self.wait_tag = tag;
  self.wake_result = 0;
  lists().cv.push_back(&self);
  word_at(key_address).exchange(1);
  hand_over_mutex(mutex_address);

  if (timeout_ns != 0 && block_until_woken(self, lock, timeout_ns, kWaitKey)) return self.wake_result;

  list_remove(lists().cv, &self);
  list_remove(lists().mutex, &self);
  release_key_if_unwaited(key_address);
  return kResultTimeout;
}

std::uint32_t signal_process_wide_key(std::uint64_t key_address, std::int32_t count) {
  if (misaligned(key_address)) return kResultInvalidAddress;
  std::unique_lock lock = lock_for_operation();
  auto& waiting = lists().cv;
  std::int32_t handled = 0;
  do {
    KThread* next = most_urgent(waiting, &KThread::key_address, key_address);
    if (!next) break;
    list_remove(waiting, next);
    give_mutex(*next);
    ++handled;
  } while (count <= 0 || handled < count);
  release_key_if_unwaited(key_address);
  return 0;
}

std::uint32_t wait_for_address(std::uint64_t address, std::uint32_t type, std::int32_t value,
                               std::int64_t timeout_ns) {
  if (misaligned(address)) return kResultInvalidAddress;
  if (type > 2) return kResultInvalidEnum;
  load_spin_settings();
  auto word = word_at(address);
  KThread& self = waiting_thread();
  std::unique_lock lock = lock_for_operation();

  std::uint32_t raw = word.load();
  switch (static_cast<ArbitrationType>(type)) {
    case ArbitrationType::WaitIfLessThan:
      if (static_cast<std::int32_t>(raw) >= value) return kResultInvalidState;
      break;
    case ArbitrationType::DecrementAndWaitIfLessThan:
      while (static_cast<std::int32_t>(raw) < value) {
        if (word.compare_exchange_strong(raw, raw - 1)) break;
      }
      if (static_cast<std::int32_t>(raw) >= value) return kResultInvalidState;
      break;
    case ArbitrationType::WaitIfEqual:
      if (static_cast<std::int32_t>(raw) != value) return kResultInvalidState;
      break;
  }
  if (timeout_ns == 0) return kResultTimeout;

  self.woken.store(0);
  self.wait_address = address;
  self.wake_result = 0;
  lists().addr.push_back(&self);
  if (block_until_woken(self, lock, timeout_ns, kWaitAddress)) return self.wake_result;
  list_remove(lists().addr, &self);
  return kResultTimeout;
}

std::uint32_t signal_to_address(std::uint64_t address, std::uint32_t type, std::int32_t value, std::int32_t count) {
  if (misaligned(address)) return kResultInvalidAddress;
  if (type > 2) return kResultInvalidEnum;
  auto word = word_at(address);
  std::unique_lock lock = lock_for_operation();
  auto& waiting = lists().addr;
  const std::size_t n = count_waiting(waiting, &KThread::wait_address, address);
  const std::uint32_t v = static_cast<std::uint32_t>(value);

  switch (static_cast<SignalType>(type)) {
    case SignalType::Signal:
      break;
    case SignalType::SignalAndIncrementIfEqual: {
      std::uint32_t expected = v;
      if (!word.compare_exchange_strong(expected, v + 1)) return kResultInvalidState;
      break;
    }
    case SignalType::SignalAndModifyByWaitingCountIfEqual: {
      std::uint32_t next;
      if (count <= 0)
        next = n > 0 ? v - 2 : v + 1;
      else if (n == 0)
        next = v + 1;
      else
        next = static_cast<std::size_t>(count) >= n ? v - 1 : v;
      std::uint32_t expected = v;
      if (!word.compare_exchange_strong(expected, next)) return kResultInvalidState;
      break;
    }
  }

  std::int32_t woken = 0;
  do {
    KThread* next = most_urgent(waiting, &KThread::wait_address, address);
    if (!next) break;
    list_remove(waiting, next);
    wake_thread(*next);
    ++woken;
  } while (count <= 0 || woken < count);
  return 0;
}

}  // namespace vexa::kernel
