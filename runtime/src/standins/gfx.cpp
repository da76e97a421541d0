// Stand-ins of the runtime's window renderer: it draws nothing. The HDR
// state only records what the game told it.
#include <mutex>

#include "gfx/hdr_state.h"
#include "gfx/renderer.h"
#include "standins/standin_controls.h"

namespace vexa::gfx {
std::unique_ptr<Renderer> Renderer::create(Device&, const RendererOptions&, std::string*) {
  return std::make_unique<Renderer>();
}
}  // namespace vexa::gfx

namespace vexa::standin {
namespace {
std::mutex g_luminance_mutex;
std::vector<std::pair<bool, std::uint32_t>> g_luminance;
}  // namespace
std::vector<std::pair<bool, std::uint32_t>> vi_luminance_calls() {
  std::lock_guard lock(g_luminance_mutex);
  return g_luminance;
}
}  // namespace vexa::standin

namespace vexa::gfx {
void note_vi_luminance(bool extended, std::uint32_t nits) {
  std::lock_guard lock(standin::g_luminance_mutex);
  standin::g_luminance.emplace_back(extended, nits);
}
}  // namespace vexa::gfx
