#pragma once
// Shared between the crash handler's units; not for other areas.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "plexon/ctx.h"
#include "diag/host_exception.h"
#include "platform/host_thread.h"

namespace vexa::diag::crash_detail {

// How long the report waits for one owner's lock before it goes on without
// that section: a crash can happen while the crashing thread holds it.
inline constexpr std::chrono::milliseconds kLockBound{750};

// Runs fn on a helper thread and waits at most kLockBound for it; fallback
// when it does not finish in time (the helper is left to finish or hang on its
// own). fn must own everything it uses.
template <class T, class Fn>
T bounded(Fn fn, T fallback) {
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    T value{};
  };
  auto state = std::make_shared<State>();
  try {
    platform::start_thread([state, fn]() mutable {
      T value = fn();
      std::lock_guard lock(state->mutex);
      state->value = std::move(value);
      state->done = true;
      state->cv.notify_all();
    }).detach();
  } catch (...) {
    return fn();  // no thread to spare: take the risk on this one
  }
  std::unique_lock lock(state->mutex);
  if (!state->cv.wait_for(lock, kLockBound, [&] { return state->done; })) return fallback;
  return std::move(state->value);
}

// Adds one to the number of reports formatted.
void count_report();

// The report text. own_context tells whether guest_context is the faulting
// thread's own record (null: it has none); otherwise the thread registry
// supplies it.
std::string build_report(const ExceptionRecord& record, const ThreadContext& context, std::uint32_t thread_id,
                         bool own_context, GuestContext* guest_context);

}  // namespace vexa::diag::crash_detail
