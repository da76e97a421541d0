// Stand-ins of the runtime's Vulkan device and window renderer: only the
// headless device exists.
#include "config/log.h"
#include "gfx/renderer.h"

namespace vexa::gfx {
std::unique_ptr<Device> Device::create(const DeviceOptions& options, std::string* error) {
  if (options.headless == 0) {
    const char* text = "no Vulkan device back end in this build";
    log::message(log::kError, "gfx", "device creation failed: %s", text);
    if (error) *error = text;
    return nullptr;
  }
  auto device = std::make_unique<Device>();
  device->headless = true;
  return device;
}
std::unique_ptr<Renderer> Renderer::create(Device&, const RendererOptions&, std::string*) {
  return std::make_unique<Renderer>();
}
}  // namespace vexa::gfx
