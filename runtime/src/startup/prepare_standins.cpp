// TEMPORARY: see prepare_standins.h.
#include "startup/prepare_standins.h"

#include <atomic>
#include <mutex>

#include "startup/standins.h"

namespace vexa::standin {
namespace {
std::mutex g_mutex;
PrepareScript g_script;
std::vector<std::string> g_titles;
std::atomic<bool> g_close{false};
std::atomic<bool> g_quit{false};
std::atomic<std::uint64_t> g_ticks{0};
}  // namespace

void set_prepare_script(PrepareScript script) {
  std::lock_guard lock(g_mutex);
  g_script = std::move(script);
}
void close_window() { g_close.store(true); }
std::vector<std::string> window_titles() {
  std::lock_guard lock(g_mutex);
  return g_titles;
}
std::uint64_t frame_ticks() { return g_ticks.load(); }
}  // namespace vexa::standin

namespace vexa::nvn {
bool prepare_shaders(const ShaderPrepareOptions& options, ShaderPrepareResult& result) {
  result = ShaderPrepareResult{};
  standin::PrepareScript script;
  {
    std::lock_guard lock(standin::g_mutex);
    script = standin::g_script;
  }
  if (!script) {
    result.error = "the graphics back end is not running";
    return false;
  }
  return script(options, result);
}
}  // namespace vexa::nvn

namespace vexa::platform {
void pump_events(bool) {
  if (standin::g_close.exchange(false)) standin::g_quit.store(true);
}
bool quit_requested() { return standin::g_quit.load(); }
void set_window_title(const char* title) {
  std::lock_guard lock(standin::g_mutex);
  standin::g_titles.emplace_back(title ? title : "");
}
}  // namespace vexa::platform

namespace vexa::diag {
void frame_tick() { vexa::standin::g_ticks.fetch_add(1); }
}  // namespace vexa::diag
