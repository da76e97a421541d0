// The guest's WFE and YIELD hints on the host, and the context header's
// identity.

#include "kernel/guest_spin.h"

#include <atomic>

#include <sched.h>

#include "config/log.h"
#include "config/settings.h"
#include "kernel/host_sched.h"
#include "kernel/kthread.h"

namespace vexa {
const char* context_header_id() { return "dozuve/include/plexon/ctx, ABI version 3"; }
std::uint32_t context_abi_version() { return PLEXON_CTX_ABI_VERSION; }
}  // namespace vexa

namespace vexa::kernel {
const char* context_abi_text() { return context_header_id(); }
}  // namespace vexa::kernel

namespace vexa::sched {
namespace {
std::atomic<SpinHintHandler> g_hint_handler{nullptr};
thread_local std::uint32_t t_hints = 0;
}  // namespace

SpinHintHandler spin_hint_handler() { return g_hint_handler.load(std::memory_order_acquire); }

namespace {
void pause_once() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}
void host_sched_yield() { sched_yield(); }
}  // namespace

namespace detail {

void host_yield(const kernel::KThread* thread, const SpinOps& ops) {
  if (thread && thread->boosted.load(std::memory_order_relaxed))
    ops.pause();
  else
    ops.yield();
}

void spin_hint(std::uint32_t kind, std::uint32_t& counter, const kernel::KThread* thread, const SpinOps& ops) {
  if (kind == 1) {
    host_yield(thread, ops);
    return;
  }
  // Short spins stay in the pause; only every 64th hint gives the processor away.
  if (++counter % 64 == 0) {
    host_yield(thread, ops);
    return;
  }
  ops.pause();
}

}  // namespace detail

void spin_yield_hook(std::uint32_t kind) {
  static constexpr detail::SpinOps kOps{&pause_once, &host_sched_yield, nullptr};
  detail::spin_hint(kind, t_hints, kernel::current_kthread(), kOps);
}

void install_spin_yield() {
  if (!config::get_bool("sched", "spin_yield", true)) {
    log::message(log::kInfo, "sched", "[sched] spin_yield = 0: the guest's WFE and YIELD only pause the host core");
    return;
  }
  g_hint_handler.store(&spin_yield_hook, std::memory_order_release);
  log::message(log::kInfo, "sched", "the guest's WFE and YIELD hand the host processor to another ready thread (debug note 420)");
}

}  // namespace vexa::sched
