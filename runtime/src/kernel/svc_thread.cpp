// Supervisor calls of guest threads and the registrar of the thread and
// synchronisation calls.

#include <algorithm>
#include <memory>

#include "config/log.h"
#include "kernel/guest_modules.h"
#include "kernel/guest_clock.h"
#include "kernel/ksync.h"
#include "kernel/kthread.h"
#include "kernel/region_map.h"
#include "kernel/svc.h"
#include "kernel/svc_thread_handlers.h"
#include "kernel/host_sched.h"

namespace vexa::kernel {
namespace svc {
namespace {

constexpr std::uint64_t kResultOutOfResource = 0xCE01;
constexpr std::uint64_t kResultInvalidPriority = 0xE001;
constexpr std::uint64_t kResultInvalidCore = 0xE201;
constexpr std::uint64_t kResultInvalidCombination = 0xE801;
constexpr std::uint64_t kBootParamAddress = 0x750092CCF0ull;

std::uint32_t w(const GuestContext* ctx, int reg) { return static_cast<std::uint32_t>(ctx->x[reg]); }
std::int32_t s32(const GuestContext* ctx, int reg) { return static_cast<std::int32_t>(ctx->x[reg]); }

std::int32_t core_limit() { return std::max(app_core_count(), 8); }

std::atomic<int> g_priority_fallbacks{0};

}  // namespace

void create_thread(GuestContext* ctx) {
  const std::uint32_t priority = w(ctx, 4);
  const std::int32_t core = s32(ctx, 5);
  if (priority >= 64) {
    ctx->x[0] = kResultInvalidPriority;
    return;
  }
  if (core != -2 && (core < 0 || core >= core_limit())) {
    ctx->x[0] = kResultInvalidCore;
    return;
  }
  ThreadCreateInfo info;
  info.entry = ctx->x[1];
  info.argument = ctx->x[2];
  info.stack_top = ctx->x[3];
  info.priority = static_cast<std::int32_t>(priority);
  info.core = core;
  const std::uint32_t handle = kernel::create_thread(info);
  if (handle == 0) {
    ctx->x[0] = kResultOutOfResource;
    return;
  }
  note_created_thread(handle);
  if (log::enabled(log::kDebug))
    log::message(log::kDebug, "svc", "CreateThread entry %s prio %d core %d -> handle 0x%x",
                 describe_guest_address(info.entry).c_str(), info.priority, core, handle);
  ctx->x[1] = handle;
  ctx->x[0] = 0;
}

void start_thread(GuestContext* ctx) { ctx->x[0] = start_host_thread(w(ctx, 0)); }

void exit_thread(GuestContext*) { thread_exit(); }

void sleep_thread(GuestContext* ctx) {
  const auto ns = static_cast<std::int64_t>(ctx->x[0]);
  if (ns <= 0)
    sched::yield_now();
  else
    clock::precise_sleep(ns);
}

void get_thread_priority(GuestContext* ctx) {
  const std::uint32_t handle = w(ctx, 1);
  if (auto thread = get_object_as<KThread>(handle)) {
    ctx->x[1] = static_cast<std::uint64_t>(static_cast<std::uint32_t>(thread->priority));
    ctx->x[0] = 0;
    return;
  }
  if (handle < 4096) {
    if (KThread* self = current_kthread()) {
      if (g_priority_fallbacks.fetch_add(1) < 4)
        log::message(log::kWarn, "svc",
                     "GetThreadPriority(handle 0x%x): not in the handle table, answering with the caller's priority %d",
                     handle, self->priority);
      ctx->x[1] = static_cast<std::uint64_t>(static_cast<std::uint32_t>(self->priority));
      ctx->x[0] = 0;
      return;
    }
  }
  std::uint32_t boot_param = 0;
  if (mem::range_mapped(kBootParamAddress, 4)) boot_param = *reinterpret_cast<const std::uint32_t*>(kBootParamAddress);
  log::message(log::kInfo, "svc", "GetThreadPriority(handle 0x%x): invalid; g_OsBootParamter[0]=0x%x", handle, boot_param);
  ctx->x[0] = kResultInvalidHandle;
}

void set_thread_priority(GuestContext* ctx) {
  auto thread = get_object_as<KThread>(w(ctx, 0));
  if (!thread) {
    ctx->x[0] = kResultInvalidHandle;
    return;
  }
  ctx->x[0] = set_priority(*thread, static_cast<std::int32_t>(w(ctx, 1))) ? 0 : kResultInvalidPriority;
}

void get_thread_core_mask(GuestContext* ctx) {
  auto thread = get_object_as<KThread>(w(ctx, 2));
  if (!thread) {
    ctx->x[0] = kResultInvalidHandle;
    return;
  }
  ctx->x[1] = static_cast<std::uint32_t>(thread->ideal_core);
  ctx->x[2] = thread->core_mask;
  ctx->x[0] = 0;
}

void set_thread_core_mask(GuestContext* ctx) {
  const std::uint32_t handle = w(ctx, 0);
  const std::int32_t given_ideal = s32(ctx, 1);
  const std::uint64_t mask = ctx->x[2];
  auto thread = get_object_as<KThread>(handle);
  if (!thread) {
    log::message(log::kWarn, "svc", "SetThreadCoreMask(0x%x, ideal %d, mask 0x%llx): not a thread handle", handle,
                 given_ideal, static_cast<unsigned long long>(mask));
    ctx->x[0] = kResultInvalidHandle;
    return;
  }
  std::uint64_t result = 0;
  std::int32_t ideal = given_ideal;
  if (ideal == -3) {
    if (mask == 0)
      result = kResultInvalidCombination;
    else
      ideal = thread->ideal_core;
  } else if (ideal < -2 || ideal >= core_limit()) {
    result = kResultInvalidCore;
  }
  if (result == 0 && (mask == 0 || !set_core_mask(*thread, ideal, mask))) result = kResultInvalidCombination;
  if (result != 0)
    log::message(log::kWarn, "svc", "SetThreadCoreMask(0x%x, ideal %d, mask 0x%llx) failed: 0x%x", handle, given_ideal,
                 static_cast<unsigned long long>(mask), static_cast<unsigned>(result));
  ctx->x[0] = result;
}

void get_current_processor_number(GuestContext* ctx) {
  ctx->x[0] = static_cast<std::uint64_t>(static_cast<std::uint32_t>(sched::current_core()));
}

void get_system_tick(GuestContext* ctx) { ctx->x[0] = clock::counter_ticks(); }

void set_thread_activity(GuestContext* ctx) { ctx->x[0] = 0; }

void synchronize_preemption_state(GuestContext*) {}

}  // namespace svc

namespace {
thread_local std::uint32_t t_created_handle = 0;
}  // namespace

void note_created_thread(std::uint32_t handle) { t_created_handle = handle; }
std::uint32_t last_created_thread() { return t_created_handle; }

void register_thread_svcs() {
  register_svc(0x07, svc::exit_process);
  register_svc(0x08, svc::create_thread);
  register_svc(0x09, svc::start_thread);
  register_svc(0x0A, svc::exit_thread);
  register_svc(0x0B, svc::sleep_thread);
  register_svc(0x0C, svc::get_thread_priority);
  register_svc(0x0D, svc::set_thread_priority);
  register_svc(0x0E, svc::get_thread_core_mask);
  register_svc(0x0F, svc::set_thread_core_mask);
  register_svc(0x10, svc::get_current_processor_number);
  register_svc(0x11, svc::signal_event);
  register_svc(0x12, svc::clear_event);
  register_svc(0x16, svc::close_handle);
  register_svc(0x17, svc::reset_signal);
  register_svc(0x18, svc::wait_synchronization);
  register_svc(0x19, svc::cancel_synchronization);
  register_svc(0x1A, svc::arbitrate_lock);
  register_svc(0x1B, svc::arbitrate_unlock);
  register_svc(0x1C, svc::wait_process_wide_key_atomic);
  register_svc(0x1D, svc::signal_process_wide_key);
  register_svc(0x1E, svc::get_system_tick);
  register_svc(0x26, svc::break_);
  register_svc(0x27, svc::output_debug_string);
  register_svc(0x28, svc::return_from_exception);
  register_svc(0x32, svc::set_thread_activity);
  register_svc(0x34, svc::wait_for_address);
  register_svc(0x35, svc::signal_to_address);
  register_svc(0x36, svc::synchronize_preemption_state);
  register_svc(0x45, svc::create_event);
}

}  // namespace vexa::kernel
