#pragma once
// The runtime's own NVN back end: the NVN shell, its installation on the
// runtime's Vulkan device, and the render size it draws at.

#include <cstdint>

namespace vexa::gfx {
class Device;
class Renderer;
}  // namespace vexa::gfx
namespace vexa::play {
struct PlayState;
}  // namespace vexa::play

namespace vexa::nvn {
void shell_install();
namespace be {
struct InstallOptions {
  gfx::Device* device = nullptr;
  gfx::Renderer* renderer = nullptr;
  play::PlayState* play = nullptr;
  std::uint8_t keep_aspect = 1;
  std::uint8_t register_entry_points = 1;
};
bool install(const InstallOptions& options);
// A codec decoder was created: the recently initialised textures become film
// textures.
void film_promote_recent();
// Host code wrote this guest range (a picture read): textures over it are
// stale on the GPU.
void tex_cpu_wrote(std::uint64_t address, std::uint64_t length);
void uninstall();
void set_native_render_size(std::int32_t width, std::int32_t height, std::int32_t base_width,
                            std::int32_t base_height, bool class_forced, bool mode1);
}  // namespace be
}  // namespace vexa::nvn
