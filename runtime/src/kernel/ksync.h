#pragma once
// Kernel synchronisation: the kernel lock g_k, the waiter lists it guards,
// the blocking primitive every guest wait goes through, WaitSynchronization,
// events and address arbitration (guest mutexes, condition variables and
// arbitration words).
//
// Lock order: handle-table lookups happen before g_k is taken, never under
// it. Nobody holds g_k while spinning, sleeping or running the wait pump.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

namespace vexa::kernel {

class KThread;

inline constexpr std::uint32_t kResultInvalidAddress = 0xCC01;
inline constexpr std::uint32_t kResultInvalidHandle = 0xE401;
inline constexpr std::uint32_t kResultTimeout = 0xEA01;
inline constexpr std::uint32_t kResultCancelled = 0xEC01;
inline constexpr std::uint32_t kResultTooManyHandles = 0xEE01;
inline constexpr std::uint32_t kResultInvalidEnum = 0xF001;
inline constexpr std::uint32_t kResultInvalidState = 0xFA01;
inline constexpr std::uint32_t kMutexWaitersBit = 0x40000000;
inline constexpr std::size_t kMaxWaitHandles = 64;

enum WaitKind : int { kWaitAddress = 0, kWaitMutex = 1, kWaitKey = 2 };

enum class ArbitrationType : std::uint32_t {
  WaitIfLessThan = 0,
  DecrementAndWaitIfLessThan = 1,
  WaitIfEqual = 2,
};

enum class SignalType : std::uint32_t {
  Signal = 0,
  SignalAndIncrementIfEqual = 1,
  SignalAndModifyByWaitingCountIfEqual = 2,
};

// The kernel lock g_k. Wake-ups posted under it reach their threads when the
// poster releases it, so a woken thread never runs into a lock still held by
// its waker.
class KernelMutex {
 public:
  void lock() { mutex_.lock(); }
  bool try_lock() { return mutex_.try_lock(); }
  void unlock();

 private:
  std::mutex mutex_;
};

// Only ever taken exclusively.
KernelMutex& kernel_lock();
using KernelLock = std::unique_lock<KernelMutex>;

// The record a blocking operation waits with: the calling thread's KThread,
// or a thread-local substitute on host threads that are no guest threads.
KThread& waiting_thread();

// Nanoseconds on the clock kernel deadlines are measured on: the guest clock,
// except in deterministic test runs, whose guest clock only moves when read.
std::int64_t deadline_clock_ns();

std::uint32_t wait_synchronization(const std::uint32_t* handles, std::size_t count, std::int64_t timeout_ns,
                                   std::int32_t* out_index);
std::uint32_t cancel_synchronization(std::uint32_t thread_handle);
void wake_sync_waiters();
void notice_thread_exit(KThread& thread);
void reset_waiters();

// Caller holds g_k (through `lock`), has set woken = 0 and listed the thread.
// True when woken: g_k may then be released already (`lock` says which), so
// the woken thread need not queue behind its waker for the lock. False when
// the timeout passed, with g_k held.
bool block_until_woken(KThread& thread, KernelLock& lock, std::int64_t timeout_ns, int kind);

void signal_system_event(std::uint64_t record);
void watch_event(std::uint64_t record);
void clear_watched_events();
std::size_t watched_events(std::uint64_t* out, std::size_t capacity);
bool key_has_waiters(std::uint64_t key);

void set_wait_pump(std::uint32_t host_thread_id, std::function<void()> pump);
// The pump when the calling host thread is the registered one, else empty.
std::function<void()> wait_pump();

// `[kernel] spin_us` and `[kernel] lock_spin_us`, read once; the spin times
// are nanoseconds of the host's monotonic clock.
void load_spin_settings();
std::int64_t spin_ticks();
std::int64_t lock_spin_ticks();

// Waiter-list sizes, for tests and diagnostics (try-lock: -1 when busy).
struct WaiterCounts {
  std::int64_t sync = 0;
  std::int64_t mutex = 0;
  std::int64_t cv = 0;
  std::int64_t addr = 0;
};
bool try_waiter_counts(WaiterCounts* out);

// Address arbitration over words the caller knows to be usable memory; the
// supervisor calls check the guest's words first.
std::uint32_t arbitrate_lock(std::uint32_t owner, std::uint64_t mutex_address, std::uint32_t tag);
std::uint32_t arbitrate_unlock(std::uint64_t mutex_address);
// Caller holds g_k.
void hand_over_mutex(std::uint64_t mutex_address);
std::uint32_t wait_process_wide_key(std::uint64_t mutex_address, std::uint64_t key_address, std::uint32_t tag,
                                    std::int64_t timeout_ns);
std::uint32_t signal_process_wide_key(std::uint64_t key_address, std::int32_t count);
std::uint32_t wait_for_address(std::uint64_t address, std::uint32_t type, std::int32_t value, std::int64_t timeout_ns);
std::uint32_t signal_to_address(std::uint64_t address, std::uint32_t type, std::int32_t value, std::int32_t count);

}  // namespace vexa::kernel
