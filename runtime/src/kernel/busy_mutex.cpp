// nn::os::LockBusyMutex as host code: the SDK's version spins on the lock
// word and can keep the holder from running on a busy host.

#include <atomic>
#include <chrono>
#include <thread>

#include "config/log.h"
#include "config/settings.h"
#include "kernel/guest_spin.h"
#include "kernel/host_sched.h"

namespace vexa::sched {
namespace {

constexpr std::uint64_t kLockWordOffset = 16;
constexpr std::uint64_t kTlsBusyCounter = 0x100;

void pause_once() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}
void sleep_1ms() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

constexpr detail::SpinOps kHostOps{&pause_once, &yield_now, &sleep_1ms};

}  // namespace

namespace detail {

void lock_busy_word(std::uint32_t* word, std::uint16_t* counter, const SpinOps& ops) {
  const std::uint16_t before = std::atomic_ref<std::uint16_t>(*counter).load(std::memory_order_relaxed);
  std::atomic_ref<std::uint32_t> lock(*word);
  for (std::uint32_t i = 0;; ++i) {
    std::uint32_t expected = 0;
    if (lock.load(std::memory_order_relaxed) == 0 &&
        lock.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed))
      break;
    if (i < 64)
      ops.pause();
    else if (i < 20000)
      ops.yield();
    else
      ops.sleep_1ms();
  }
  std::atomic_ref<std::uint16_t>(*counter).store(static_cast<std::uint16_t>(before + 1), std::memory_order_relaxed);
}

}  // namespace detail

void lock_busy_mutex(GuestContext* ctx) {
  auto* word = reinterpret_cast<std::uint32_t*>(ctx->x[0] + kLockWordOffset);
  auto* counter = reinterpret_cast<std::uint16_t*>(ctx->tpidrro + kTlsBusyCounter);
  detail::lock_busy_word(word, counter, kHostOps);
}

}  // namespace vexa::sched
