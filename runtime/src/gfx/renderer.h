#pragma once
// The runtime's window renderer.

#include <cstdint>
#include <memory>
#include <string>

#include "gfx/device.h"

namespace vexa::gfx {
struct RendererOptions {
  std::uint8_t present_mode = 0;
  std::int32_t frames_in_flight = 3;
  std::int32_t width = 1280;
  std::int32_t height = 720;
};
class Renderer {
 public:
  static std::unique_ptr<Renderer> create(Device& device, const RendererOptions& options, std::string* error);
};
}  // namespace vexa::gfx

