// The scheduler's hooks on the SDK: thread logging, render placement and
// nn::os::LockBusyMutex as host code that yields while it waits.

#include "config/log.h"
#include "config/settings.h"
#include "guest/thread_sdk_hooks.h"
#include "kernel/guest_spin.h"
#include "kernel/host_sched.h"
#include "loader/linker.h"

namespace {

constexpr const char* kLockBusyMutex = "_ZN2nn2os13LockBusyMutexEPNS0_13BusyMutexTypeE";

std::uint64_t lock_busy_mutex_hle(GuestContext* ctx) {
  vexa::sched::lock_busy_mutex(ctx);
  return 0;
}

}  // namespace

void install_busy_mutex_hle() {
  InstallThreadLogHooks();
  vexa::sched::start_render_place();
  if (!vexa::config::get_bool("sched", "busy_mutex_hle", true)) {
    vexa::log::message(vexa::log::kInfo, "sched",
                       "[sched] busy_mutex_hle = 0: nn::os::LockBusyMutex stays the SDK's spin loop");
    return;
  }
  vexa::dispatch::register_hle(kLockBusyMutex, &lock_busy_mutex_hle);
  vexa::loader::add_override(kLockBusyMutex);
  vexa::log::message(vexa::log::kInfo, "sched",
                     "nn::os::LockBusyMutex runs as host code that yields while waiting (debug note 240)");
}

void install_sched_hooks() { install_busy_mutex_hle(); }
