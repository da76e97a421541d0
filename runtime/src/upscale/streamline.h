#pragma once
// NVIDIA Streamline as an alternative Vulkan loader for the runtime's device.

#ifndef VK_NO_PROTOTYPES
#define VK_NO_PROTOTYPES
#endif
#include <vulkan/vulkan_core.h>

namespace vexa::extras {

// Loads and starts Streamline when DLSS is selected; its interposer's
// vkGetInstanceProcAddr, or null.
PFN_vkGetInstanceProcAddr start_streamline();
// An entry point of the loaded interposer; null when Streamline is not up.
PFN_vkVoidFunction streamline_proc(const char* name);

}  // namespace vexa::extras
