// TEMPORARY: see sched_standins.h.

#include "kernel/sched_standins.h"

#include <mutex>
#include <vector>

#include "config/log.h"
#include "diag/thread_registry.h"

#define VEXA_STANDIN __attribute__((weak))

namespace vexa::standin {
namespace {
std::mutex g_mutex;
std::vector<std::string>& hitch_counters() {
  static std::vector<std::string> v;
  return v;
}
}  // namespace

VEXA_STANDIN void enter_render_thread() {
  log::set_thread_name("nvn-render");
  diag::register_thread("nvn-render", nullptr, 0);
}

VEXA_STANDIN std::size_t hitch_counter_count() {
  std::lock_guard lock(g_mutex);
  return hitch_counters().size();
}

}  // namespace vexa::standin

namespace vexa::diag {
VEXA_STANDIN void track_hitch_counter(const char* name, GaugeFn fn) {
  if (!name || !fn) return;
  std::lock_guard lock(standin::g_mutex);
  if (standin::hitch_counters().size() < 32) standin::hitch_counters().emplace_back(name);
}
}  // namespace vexa::diag
