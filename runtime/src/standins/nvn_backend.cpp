// Stand-ins of the NVN back end: installation succeeds on any device, shader
// preparation answers "the graphics back end is not running" unless a test
// scripts it, the render size and the ranges host code wrote are only
// recorded.
#include <mutex>
#include <utility>
#include <vector>

#include "nvn_backend/backend.h"
#include "standins/standin_controls.h"

namespace vexa::standin {
namespace {
std::mutex g_mutex;
PrepareScript g_script;
NativeRenderSize g_render_size{};
std::vector<std::pair<std::uint64_t, std::uint64_t>> g_cpu_wrote;
}  // namespace
std::vector<std::pair<std::uint64_t, std::uint64_t>> take_cpu_wrote_ranges() {
  std::lock_guard lock(g_mutex);
  return std::exchange(g_cpu_wrote, {});
}
void set_prepare_script(PrepareScript script) {
  std::lock_guard lock(g_mutex);
  g_script = std::move(script);
}
NativeRenderSize native_render_size() {
  std::lock_guard lock(g_mutex);
  return g_render_size;
}
}  // namespace vexa::standin

namespace vexa::nvn {
void shell_install() {}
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
namespace be {
bool install(const InstallOptions& options) { return options.device != nullptr; }
void uninstall() {}
void film_promote_recent() {}
void tex_cpu_wrote(std::uint64_t address, std::uint64_t length) {
  std::lock_guard lock(standin::g_mutex);
  standin::g_cpu_wrote.emplace_back(address, length);
}
void set_native_render_size(std::int32_t width, std::int32_t height, std::int32_t base_width,
                            std::int32_t base_height, bool class_forced, bool mode1) {
  std::lock_guard lock(standin::g_mutex);
  standin::g_render_size = {width, height, base_width, base_height, class_forced, mode1};
}
}  // namespace be
}  // namespace vexa::nvn
