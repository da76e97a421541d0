#pragma once
// Vulkan definitions newer than the installed headers (1.3.239), with the
// values the Vulkan registry publishes. Each block steps aside once the
// headers carry it.

#ifndef VK_NO_PROTOTYPES
#define VK_NO_PROTOTYPES
#endif
#include <vulkan/vulkan.h>

namespace Vulkan::vk::ext {

// Results.
inline constexpr VkResult INCOMPATIBLE_SHADER_BINARY_EXT = static_cast<VkResult>(1000482000);
inline constexpr VkResult PIPELINE_BINARY_MISSING_KHR = static_cast<VkResult>(1000483000);
inline constexpr VkResult ERROR_PRESENT_TIMING_QUEUE_FULL_EXT = static_cast<VkResult>(-1000208000);
inline constexpr VkResult ERROR_INVALID_VIDEO_STD_PARAMETERS_KHR = static_cast<VkResult>(-1000299000);
inline constexpr VkResult ERROR_NOT_ENOUGH_SPACE_KHR = static_cast<VkResult>(-1000483000);
// Promoted to core after these headers; same values as the extension names.
inline constexpr VkResult ERROR_VALIDATION_FAILED = VK_ERROR_VALIDATION_FAILED_EXT;
inline constexpr VkResult ERROR_NOT_PERMITTED = VK_ERROR_NOT_PERMITTED_KHR;

// Driver identifiers.
inline constexpr VkDriverId DRIVER_ID_MESA_HONEYKRISP = static_cast<VkDriverId>(26);
inline constexpr VkDriverId DRIVER_ID_VULKAN_SC_EMULATION_ON_VULKAN = static_cast<VkDriverId>(27);
inline constexpr VkDriverId DRIVER_ID_MESA_KOSMICKRISP = static_cast<VkDriverId>(28);

} // namespace Vulkan::vk::ext

#ifndef VK_EXT_depth_bias_control
typedef struct VkDepthBiasInfoEXT {
    VkStructureType sType;
    const void* pNext;
    float depthBiasConstantFactor;
    float depthBiasClamp;
    float depthBiasSlopeFactor;
} VkDepthBiasInfoEXT;
typedef void(VKAPI_PTR* PFN_vkCmdSetDepthBias2EXT)(VkCommandBuffer commandBuffer,
                                                   const VkDepthBiasInfoEXT* pDepthBiasInfo);
#endif
