// Waiting: the kernel lock, the waiter lists, the blocking primitive,
// WaitSynchronization and CancelSynchronization, and the wake-ups after an
// event is signalled or a thread ends.

#include "kernel/ksync.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include <climits>
#include <ctime>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "config/log.h"
#include "config/settings.h"
#include "diag/immortal.h"
#include "kernel/guest_clock.h"
#include "kernel/handle_table.h"
#include "kernel/kernel_diag.h"
#include "kernel/kthread.h"
#include "test/test_clock.h"
#include "kernel/waiter_lists.h"

namespace vexa::kernel {
namespace {

// Wake-ups posted under g_k by this host thread, delivered when it releases
// g_k. Plain storage: the lock may still be taken while the thread ends.
constexpr std::size_t kMaxPendingWakes = 32;
thread_local KThread* t_pending_wakes[kMaxPendingWakes];
thread_local std::size_t t_pending_count = 0;

void futex_wake_all(std::atomic<std::uint32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

void deliver_wake(KThread& thread) {
  futex_wake_all(thread.wake_seq);
  // The last touch of the record: its destructor waits for this.
  thread.wakes_in_flight.fetch_sub(1, std::memory_order_release);
}

void deliver_pending_wakes() {
  // Taken one at a time from the end: delivering never posts more.
  while (t_pending_count != 0) deliver_wake(*t_pending_wakes[--t_pending_count]);
}

}  // namespace

void KernelMutex::unlock() {
  mutex_.unlock();
  if (t_pending_count != 0) deliver_pending_wakes();
}

namespace detail {

void post_wake(KThread& thread) {
  thread.wake_seq.fetch_add(1, std::memory_order_release);
  thread.wakes_in_flight.fetch_add(1, std::memory_order_relaxed);
  for (std::size_t i = 0; i < t_pending_count; ++i) {
    if (t_pending_wakes[i] == &thread) {
      // One delivery wakes it; the record counted two.
      thread.wakes_in_flight.fetch_sub(1, std::memory_order_relaxed);
      return;
    }
  }
  // A full batch (many waiters at once) delivers this one under g_k.
  if (t_pending_count == kMaxPendingWakes)
    deliver_wake(thread);
  else
    t_pending_wakes[t_pending_count++] = &thread;
}

WaiterLists& lists() {
  // Never destroyed: host threads may still wait during static destruction.
  static diag::Immortal<WaiterLists> l;
  return l.value;
}

void wake_thread(KThread& thread) {
  thread.wake_result = 0;
  note_wake_time(thread);
  if (thread.occupancy_class == 1 && occupancy_running()) occupancy_main_woken();
  post_wake(thread);
  // Last: a sleeper that sees it may leave without g_k and end its thread.
  thread.woken.store(1, std::memory_order_release);
}

}  // namespace detail

using detail::lists;
using detail::list_remove;
using detail::post_wake;

namespace {

constexpr std::int64_t kMaxSleepMs = 0x7FFFFFFE;
constexpr std::int64_t kPumpSliceMs = 10;

struct SpinSettings {
  std::int64_t spin_ticks = 0;
  std::int64_t lock_spin_ticks = 0;
  std::int64_t wait_stats = 0;
};
SpinSettings g_spin;
std::once_flag g_spin_once;

std::mutex g_pump_mutex;
std::atomic<std::uint32_t> g_pump_tid{0};  // read without the mutex first
std::function<void()> g_pump;

std::mutex g_watch_mutex;
std::vector<std::uint64_t> g_watched;

std::atomic<std::uint64_t> g_system_event_calls{0};

thread_local std::unique_ptr<KThread> t_substitute;

std::uint32_t current_tid() { return static_cast<std::uint32_t>(syscall(SYS_gettid)); }

std::int64_t ceil_ms(std::int64_t ns) { return std::min<std::int64_t>((ns + 999'999) / 1'000'000, kMaxSleepMs); }

// Sleeps for at most `ms` (negative: without end) or until a wake-up posted
// for the thread; g_k is released meanwhile. With `may_stay_unlocked`, a
// thread found woken returns false without taking g_k back: nothing it reads
// after that was written after `woken`, and the waker may still hold g_k.
bool sleep_on(KThread& thread, KernelLock& lock, std::int64_t ms, bool may_stay_unlocked = false) {
  const std::uint32_t seen = thread.wake_seq.load(std::memory_order_acquire);
  lock.unlock();
  timespec span{};
  if (ms >= 0) {
    span.tv_sec = static_cast<time_t>(ms / 1000);
    span.tv_nsec = static_cast<long>(ms % 1000) * 1'000'000;
  }
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&thread.wake_seq), FUTEX_WAIT_PRIVATE, seen,
          ms >= 0 ? &span : nullptr, nullptr, 0);
  if (may_stay_unlocked && thread.woken.load(std::memory_order_acquire)) return false;
  lock.lock();
  return true;
}

// A sleep slice of the pump thread: at most 10 ms, then the pump without g_k.
void pump_slice(KThread& thread, KernelLock& lock, std::int64_t ms,
                const std::function<void()>& pump) {
  sleep_on(thread, lock, ms < 0 ? kPumpSliceMs : std::min(ms, kPumpSliceMs));
  lock.unlock();
  pump();
  lock.lock();
}

inline void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

std::int64_t add_saturating(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  return __builtin_add_overflow(a, b, &r) ? INT64_MAX : r;
}

}  // namespace

KernelMutex& kernel_lock() {
  static diag::Immortal<KernelMutex> m;
  return m.value;
}

KThread& waiting_thread() {
  if (KThread* t = current_kthread()) return *t;
  if (!t_substitute) t_substitute = std::make_unique<KThread>();
  return *t_substitute;
}

std::int64_t deadline_clock_ns() {
  if (tt::deterministic()) return static_cast<std::int64_t>(clock::host_ns());
  return clock::guest_ns();
}

void load_spin_settings() {
  std::call_once(g_spin_once, [] {
    // Spins are timed on the host's monotonic clock in nanoseconds.
    auto ticks = [](std::int64_t us) -> std::int64_t {
      if (us <= 0) return 0;
      return std::min<std::int64_t>(us, INT64_MAX / 1000) * 1000;
    };
    const std::int64_t spin_us = config::get_int("kernel", "spin_us", 0);
    const std::int64_t lock_spin_us = config::get_int("kernel", "lock_spin_us", 0);
    g_spin.spin_ticks = ticks(spin_us);
    g_spin.lock_spin_ticks = ticks(lock_spin_us);
    g_spin.wait_stats = config::get_int("kernel", "wait_stats", 0);
    if (g_spin.lock_spin_ticks != 0)
      log::message(log::kInfo, "kernel", "ArbitrateLock polls the mutex word %lld us before queueing ([kernel] lock_spin_us)",
                   static_cast<long long>(lock_spin_us));
    if (g_spin.spin_ticks != 0)
      log::message(log::kInfo, "kernel", "waits spin %lld us before sleeping ([kernel] spin_us)",
                   static_cast<long long>(spin_us));
    if (g_spin.wait_stats > 0) start_wait_stats();
  });
}

std::int64_t spin_ticks() {
  load_spin_settings();
  return g_spin.spin_ticks;
}

std::int64_t lock_spin_ticks() {
  load_spin_settings();
  return g_spin.lock_spin_ticks;
}

bool block_until_woken(KThread& thread, KernelLock& lock, std::int64_t timeout_ns, int kind) {
  const bool has_deadline = timeout_ns >= 0;
  const std::int64_t deadline = has_deadline ? add_saturating(deadline_clock_ns(), timeout_ns) : 0;
  if (thread.woken.load(std::memory_order_acquire)) return true;
  load_spin_settings();
  const std::uint64_t stats_start = wait_stats_on() ? clock::host_counter() : 0;
  bool spin_caught = false;
  bool slept = false;
  if (occupancy_running()) occupancy_block(thread, kind);
  // The statistics and the sampler note the wait's end under g_k.
  const bool diagnostics = stats_start != 0 || wait_stats_on() || occupancy_running();

  if (g_spin.spin_ticks != 0 && timeout_ns != 0) {
    const std::uint64_t start = clock::host_ns();
    std::uint64_t end = start + static_cast<std::uint64_t>(g_spin.spin_ticks);
    // Unsigned on purpose: a negative timeout never shortens the spin.
    if (static_cast<std::uint64_t>(timeout_ns) <= 999'999'999ull)
      end = std::min(end, start + static_cast<std::uint64_t>(timeout_ns));
    lock.unlock();
    while (!thread.woken.load(std::memory_order_acquire) && clock::host_ns() < end) cpu_pause();
    lock.lock();
    spin_caught = thread.woken.load(std::memory_order_acquire) != 0;
  }

  bool result = true;
  const std::function<void()> pump = wait_pump();
  while (!thread.woken.load(std::memory_order_acquire)) {
    std::int64_t ms = -1;
    if (has_deadline) {
      // Only a deadline seen passing with woken still 0 under g_k is a timeout.
      const std::int64_t remaining = deadline - deadline_clock_ns();
      if (remaining <= 0) {
        result = false;
        break;
      }
      ms = ceil_ms(remaining);
    }
    slept = true;
    if (pump)
      pump_slice(thread, lock, ms, pump);
    else if (!sleep_on(thread, lock, ms, !diagnostics))
      return true;
  }
  note_wait_stats(thread, kind, stats_start, result, spin_caught, slept);
  return result;
}

std::uint32_t wait_synchronization(const std::uint32_t* handles, std::size_t count, std::int64_t timeout_ns,
                                   std::int32_t* out_index) {
  if (out_index) *out_index = -1;
  if (count > kMaxWaitHandles) return kResultTooManyHandles;
  std::shared_ptr<KObject> objects[kMaxWaitHandles];
  for (std::size_t j = 0; j < count; ++j) {
    objects[j] = get_object(handles[j]);
    if (!objects[j]) return kResultInvalidHandle;
  }

  KThread& self = waiting_thread();
  const std::int64_t deadline = timeout_ns >= 1 ? add_saturating(deadline_clock_ns(), timeout_ns) : 0;
  const std::function<void()> pump = wait_pump();
  std::uint32_t result = 0;

  std::unique_lock lock = lock_for_operation();
  lists().sync.push_back(&self);
  for (;;) {
    if (self.cancel_pending) {
      self.cancel_pending = 0;
      result = kResultCancelled;
      break;
    }
    std::size_t signalled = count;
    for (std::size_t j = 0; j < count; ++j) {
      if (objects[j]->is_signalled()) {
        signalled = j;
        break;
      }
    }
    if (signalled < count) {
      if (out_index) *out_index = static_cast<std::int32_t>(signalled);
      objects[signalled]->hook();
      result = 0;
      break;
    }
    if (timeout_ns == 0) {
      result = kResultTimeout;
      break;
    }
    std::int64_t ms = -1;
    if (timeout_ns >= 1) {
      const std::int64_t remaining = deadline - deadline_clock_ns();
      if (remaining < 1) {
        result = kResultTimeout;
        break;
      }
      ms = ceil_ms(remaining);
    }
    if (pump)
      pump_slice(self, lock, ms, pump);
    else
      sleep_on(self, lock, ms);
  }
  list_remove(lists().sync, &self);
  lock.unlock();
  return result;
}

std::uint32_t cancel_synchronization(std::uint32_t thread_handle) {
  std::shared_ptr<KThread> thread = get_object_as<KThread>(thread_handle);
  if (!thread) return kResultInvalidHandle;
  std::unique_lock lock = lock_for_operation();
  thread->cancel_pending = 1;
  auto& sync = lists().sync;
  if (std::find(sync.begin(), sync.end(), thread.get()) != sync.end()) post_wake(*thread);
  return 0;
}

void wake_sync_waiters() {
  std::lock_guard lock(kernel_lock());
  for (KThread* t : lists().sync) post_wake(*t);
}

void notice_thread_exit(KThread& thread) {
  std::lock_guard lock(kernel_lock());
  thread.exited.exchange(1, std::memory_order_acq_rel);
  for (KThread* t : lists().sync) post_wake(*t);
}

void reset_waiters() {
  std::lock_guard lock(kernel_lock());
  auto& l = lists();
  l.sync.clear();
  l.mutex.clear();
  l.cv.clear();
  l.addr.clear();
}

bool try_waiter_counts(WaiterCounts* out) {
  std::unique_lock lock(kernel_lock(), std::try_to_lock);
  if (!lock.owns_lock()) return false;
  const auto& l = lists();
  out->sync = static_cast<std::int64_t>(l.sync.size());
  out->mutex = static_cast<std::int64_t>(l.mutex.size());
  out->cv = static_cast<std::int64_t>(l.cv.size());
  out->addr = static_cast<std::int64_t>(l.addr.size());
  return true;
}

void signal_system_event(std::uint64_t record) {
  if (record == 0) return;
  auto* bytes = reinterpret_cast<std::uint8_t*>(record);
  std::atomic_ref<std::uint8_t> signalled(bytes[16]);
  signalled.store(1, std::memory_order_release);

  const std::uint64_t key = record + 32;
  const std::uint64_t c = g_system_event_calls.fetch_add(1, std::memory_order_relaxed);
  if (c < 8 || c % 600 == 0)
    log::message(log::kInfo, "kernel", "signal_system_event 0x%llx: futex 0x%llx (call %llu)",
                 static_cast<unsigned long long>(record), static_cast<unsigned long long>(key),
                 static_cast<unsigned long long>(c));

  // Every waiter of the word at once: waking one per pass for a fixed number
  // of passes left any further waiter asleep for good.
  if (key_has_waiters(key)) signal_process_wide_key(key, 0);

  const std::uint32_t handle = std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(bytes)).load();
  if (handle != 0) {
    if (auto event = get_object_as<KEvent>(handle)) {
      if (event->state) event->state->signalled.store(1);
      wake_sync_waiters();
    }
  }
}

void watch_event(std::uint64_t record) {
  if (record == 0) return;
  std::lock_guard lock(g_watch_mutex);
  if (g_watched.size() >= 8) return;
  if (std::find(g_watched.begin(), g_watched.end(), record) != g_watched.end()) return;
  g_watched.push_back(record);
}

void clear_watched_events() {
  std::lock_guard lock(g_watch_mutex);
  g_watched.clear();
}

std::size_t watched_events(std::uint64_t* out, std::size_t capacity) {
  std::lock_guard lock(g_watch_mutex);
  const std::size_t n = std::min(capacity, g_watched.size());
  std::copy_n(g_watched.begin(), n, out);
  return n;
}

bool key_has_waiters(std::uint64_t key) {
  std::lock_guard lock(kernel_lock());
  return detail::count_waiting(lists().cv, &KThread::key_address, key) != 0;
}

void set_wait_pump(std::uint32_t host_thread_id, std::function<void()> pump) {
  std::lock_guard lock(g_pump_mutex);
  g_pump_tid = pump ? host_thread_id : 0;
  g_pump = std::move(pump);
}

std::function<void()> wait_pump() {
  if (g_pump_tid.load(std::memory_order_acquire) == 0) return {};
  std::lock_guard lock(g_pump_mutex);
  if (!g_pump || g_pump_tid != current_tid()) return {};
  return g_pump;
}

}  // namespace vexa::kernel
