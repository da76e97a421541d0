// Stand-ins of the default title's patch themes not built yet: they only
// record that they were reached. The call record serves every stand-in that
// notes its calls.
#include <mutex>
#include <string>

#include "patches/default_title_patches.h"
#include "standins/standin_controls.h"

namespace vexa::standin {
namespace {
std::mutex g_calls_mutex;
std::string g_calls;
}  // namespace
void note_call(const char* name) {
  std::lock_guard lock(g_calls_mutex);
  g_calls += name;
  g_calls += '\n';
}
const char* patch_calls() {
  std::lock_guard lock(g_calls_mutex);
  static thread_local std::string copy;
  copy = g_calls;
  return copy.c_str();
}
}  // namespace vexa::standin

namespace vexa::patches {
void start_job_dump_thread() { standin::note_call("start_job_dump_thread"); }
}  // namespace vexa::patches
