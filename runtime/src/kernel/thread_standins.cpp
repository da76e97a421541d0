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
