#pragma once
// Host wrappers around the guest SDK's thread functions: each runs the
// game's own definition, then tells the occupancy sampler the thread names
// and, with [kernel] thread_log, logs what happened with the caller's
// backtrace. [sched] core_number_at can pin GetCurrentCoreNumber's answer
// for one call site.

#include <atomic>
#include <cstdint>

#include "abi/dispatch.h"
#include "plexon/ctx.h"

void InstallThreadLogHooks();
// The scheduler's SDK hooks: thread logging, render placement and the
// busy-mutex replacement.
void install_busy_mutex_hle();
// The installer under the name the start-up code uses.
void install_sched_hooks();

namespace vexa::kernel {

struct SdkHook {
  const char* symbol;
  dispatch::HostFunction wrapper;
  std::uint64_t definition;
  std::atomic<std::uint32_t> calls;
};

void hook_create_thread(GuestContext* ctx, bool with_ideal_core);
void hook_set_thread_name(SdkHook& hook, GuestContext* ctx);
void hook_set_thread_core_mask(GuestContext* ctx);
void hook_get_thread_available_core_mask(GuestContext* ctx);
void core_number_at(GuestContext* ctx);

// The handle the SDK created for a guest ThreadType, 0 when none.
std::uint32_t thread_type_handle(std::uint64_t thread_type);

}  // namespace vexa::kernel
