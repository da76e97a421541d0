#pragma once

#include <cstdint>

#include "common/dynamic_library.h"
#include "core/frontend/emu_window.h"
#include "video_core/vulkan_common/vulkan_wrapper.h"

namespace Vulkan {

// Fills `dld` (loader entries, then instance entries) and creates the
// renderer's instance, which refers to `dld`: the table must outlive it.
// Throws vk::Exception on every failure, after an Error line.
vk::Instance CreateInstance(const Common::DynamicLibrary& library, vk::InstanceDispatch& dld,
                            std::uint32_t required_version,
                            Core::Frontend::WindowSystemType window_type =
                                Core::Frontend::WindowSystemType::Headless,
                            bool enable_validation = false);

} // namespace Vulkan
