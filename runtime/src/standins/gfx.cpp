// Stand-ins of the runtime's window renderer: it draws nothing.
#include "gfx/renderer.h"

namespace vexa::gfx {
std::unique_ptr<Renderer> Renderer::create(Device&, const RendererOptions&, std::string*) {
  return std::make_unique<Renderer>();
}
}  // namespace vexa::gfx
