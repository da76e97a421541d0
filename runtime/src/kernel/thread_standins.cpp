// TEMPORARY: see thread_standins.h.

#include "kernel/thread_standins.h"

#include <atomic>
#include <mutex>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include "config/log.h"
#include "config/settings.h"
#include "kernel/kthread.h"
#include "kernel/standins.h"

namespace vexa::sched {
namespace {

cpu_set_t process_mask() {
  static const cpu_set_t mask = [] {
    cpu_set_t m;
    CPU_ZERO(&m);
    if (sched_getaffinity(getpid(), sizeof m, &m) != 0) CPU_SET(0, &m);
    return m;
  }();
  return mask;
}

// Console core i: the i-th processor of the process mask from the top.
int core_processor(int core) {
  const cpu_set_t pool = process_mask();
  const int count = CPU_COUNT(&pool);
  int wanted = count > 0 ? core % count : 0;
  for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu) {
    if (!CPU_ISSET(cpu, &pool)) continue;
    if (wanted-- == 0) return cpu;
  }
  return 0;
}

int nice_of(std::int32_t host_level) {
  switch (host_level) {
    case 15: return -15;
    case 2: return -10;
    case 1: return -5;
    case 0: return 0;
    case -1: return 5;
    default: return 10;
  }
}

}  // namespace

std::int32_t host_priority(std::int32_t p) {
  if (p <= 32) return 15;
  if (p <= 36) return 2;
  if (p <= 43) return 1;
  if (p == 44) return 0;
  if (p == 45) return -1;
  return -2;
}

void apply_to_thread(kernel::KThread& thread) {
  if (!thread.host_thread) return;
  static const bool strict = config::get_string("sched", "affinity", "soft") == "strict";
  cpu_set_t mask;
  if (strict) {
    CPU_ZERO(&mask);
    const int cores = kernel::app_core_count();
    for (int i = 0; i < 16; ++i)
      if (thread.core_mask & (std::uint64_t{1} << i)) CPU_SET(core_processor(i % cores), &mask);
    if (CPU_COUNT(&mask) == 0) CPU_SET(core_processor(0), &mask);
  } else {
    mask = process_mask();
  }
  pthread_setaffinity_np(thread.host_thread->thread, sizeof mask, &mask);
  std::uint64_t bits = 0;
  for (int cpu = 0; cpu < 64; ++cpu)
    if (CPU_ISSET(cpu, &mask)) bits |= std::uint64_t{1} << cpu;
  thread.host_affinity = bits;
  // Raising a priority needs a privilege the player rarely has: best effort.
  setpriority(PRIO_PROCESS, static_cast<id_t>(thread.host_thread_id), nice_of(host_priority(thread.priority)));
}

std::int32_t current_core() {
  const kernel::KThread* thread = kernel::current_kthread();
  return thread && thread->ideal_core >= 0 ? thread->ideal_core : 0;
}

void yield_now() {
  const kernel::KThread* thread = kernel::current_kthread();
  if (thread && thread->boosted.load()) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    return;
  }
  sched_yield();
}

}  // namespace vexa::sched

namespace vexa::tt {
namespace {
std::atomic<std::uint64_t> g_ticks{0};
}

bool deterministic() {
  static const bool on = config::get_bool("test", "deterministic", false);
  return on;
}

bool deterministic_tick(std::uint64_t* out) {
  if (!deterministic()) return false;
  *out = g_ticks.fetch_add(1) + 1;
  return true;
}

bool deterministic_sleep(std::int64_t ns) {
  if (!deterministic()) return false;
  if (ns > 0 && ns * 192 >= 10048) g_ticks.fetch_add(static_cast<std::uint64_t>(ns) * 192 / 10000);
  sched_yield();
  return true;
}

}  // namespace vexa::tt

namespace vexa::loader {
namespace {
std::mutex g_tls_mutex;
TlsTemplate g_tls;
}  // namespace

TlsTemplate tls_template() {
  std::lock_guard lock(g_tls_mutex);
  return g_tls;
}
}  // namespace vexa::loader


namespace vexa {
namespace {
std::atomic<const GameProfile*> g_profile{nullptr};
}
const GameProfile* active_profile() { return g_profile.load(); }
}  // namespace vexa

namespace vexa::standin {
void set_tls_template(const loader::TlsTemplate& tls) {
  std::lock_guard lock(loader::g_tls_mutex);
  loader::g_tls = tls;
}
void set_active_profile(const GameProfile* profile) { g_profile.store(profile); }
}  // namespace vexa::standin
