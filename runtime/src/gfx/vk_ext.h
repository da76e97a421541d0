#pragma once
// Device extensions newer than the installed Vulkan headers: their names,
// structure types and feature structures as the registry defines them.

#include "gfx/vk_dispatch.h"

namespace vexa::gfx {

inline constexpr const char* kDepthBiasControlName = "VK_EXT_depth_bias_control";
inline constexpr const char* kUnusedAttachmentsName = "VK_EXT_dynamic_rendering_unused_attachments";
inline constexpr const char* kComputeDerivativesName = "VK_KHR_compute_shader_derivatives";
inline constexpr const char* kIndexTypeUint8KhrName = "VK_KHR_index_type_uint8";
inline constexpr const char* kLowLatency2Name = "VK_NV_low_latency2";
inline constexpr const char* kAntiLagName = "VK_AMD_anti_lag";

inline constexpr VkStructureType kStypeDepthBiasControlFeatures = static_cast<VkStructureType>(1000283000);
inline constexpr VkStructureType kStypeUnusedAttachmentsFeatures = static_cast<VkStructureType>(1000499000);
inline constexpr VkStructureType kStypeAntiLagFeatures = static_cast<VkStructureType>(1000476000);

struct DepthBiasControlFeatures {
  VkStructureType sType = kStypeDepthBiasControlFeatures;
  void* pNext = nullptr;
  VkBool32 depthBiasControl = VK_FALSE;
  VkBool32 leastRepresentableValueForceUnormRepresentation = VK_FALSE;
  VkBool32 floatRepresentation = VK_FALSE;
  VkBool32 depthBiasExact = VK_FALSE;
};

struct UnusedAttachmentsFeatures {
  VkStructureType sType = kStypeUnusedAttachmentsFeatures;
  void* pNext = nullptr;
  VkBool32 dynamicRenderingUnusedAttachments = VK_FALSE;
};

struct AntiLagFeatures {
  VkStructureType sType = kStypeAntiLagFeatures;
  void* pNext = nullptr;
  VkBool32 antiLag = VK_FALSE;
};

}  // namespace vexa::gfx
