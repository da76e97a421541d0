#pragma once

#include "core/frontend/emu_window.h"
#include "video_core/vulkan_common/vulkan_wrapper.h"

namespace Vulkan {

// The presentation surface of the window; throws vk::Exception after an
// Error line when the window system cannot present.
vk::SurfaceKHR CreateSurface(const vk::Instance& instance,
                             const Core::Frontend::EmuWindow::NativeWindowInfo& window_info);

} // namespace Vulkan
