#pragma once
// Device extensions, the feature chain handed to vkCreateDevice and the
// capability flags, decided over what a GPU lists and reports.

#include <functional>
#include <string>
#include <vector>

#include "gfx/device.h"
#include "gfx/vk_ext.h"

namespace vexa::gfx {

// What the decision asks of the GPU; the real one asks the driver, tests
// answer from tables.
struct CapsProbe {
  std::vector<std::string> extensions;  // the GPU's device extension names
  std::function<void(VkPhysicalDeviceFeatures2*)> features;
  std::function<void(VkPhysicalDeviceProperties2*)> properties;
  // Header patch version of the enabled validation layer; 0 without one.
  // A layer older than a structure reports it as invalid, so extensions
  // whose structure it cannot know stay off while it runs.
  std::uint32_t validation_layer_patch = 0;
};

// Every structure of the chain; it must outlive vkCreateDevice.
struct FeatureChain {
  VkPhysicalDeviceFeatures2 features2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
  VkPhysicalDeviceVulkan11Features v11{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES};
  VkPhysicalDeviceVulkan12Features v12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
  VkPhysicalDeviceVulkan13Features v13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
  VkPhysicalDeviceFragmentShaderInterlockFeaturesEXT interlock{
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FRAGMENT_SHADER_INTERLOCK_FEATURES_EXT};
  VkPhysicalDeviceDepthClipControlFeaturesEXT clip_control{
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DEPTH_CLIP_CONTROL_FEATURES_EXT};
  VkPhysicalDeviceDepthClipEnableFeaturesEXT clip_enable{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DEPTH_CLIP_ENABLE_FEATURES_EXT};
  DepthBiasControlFeatures bias_control;
  VkPhysicalDeviceCustomBorderColorFeaturesEXT border{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CUSTOM_BORDER_COLOR_FEATURES_EXT};
  VkPhysicalDeviceExtendedDynamicState3FeaturesEXT eds3{
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTENDED_DYNAMIC_STATE_3_FEATURES_EXT};
  VkPhysicalDeviceVertexInputDynamicStateFeaturesEXT vertex_input{
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VERTEX_INPUT_DYNAMIC_STATE_FEATURES_EXT};
  UnusedAttachmentsFeatures unused_attachments;
  VkPhysicalDeviceTransformFeedbackFeaturesEXT xfb{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TRANSFORM_FEEDBACK_FEATURES_EXT};
  // The KHR extension shares the NV structure and its structure type.
  VkPhysicalDeviceComputeShaderDerivativesFeaturesNV derivatives{
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_COMPUTE_SHADER_DERIVATIVES_FEATURES_NV};
  VkPhysicalDeviceIndexTypeUint8FeaturesEXT uint8{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_INDEX_TYPE_UINT8_FEATURES_EXT};
  VkPhysicalDeviceGraphicsPipelineLibraryFeaturesEXT gpl{
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_GRAPHICS_PIPELINE_LIBRARY_FEATURES_EXT};
  VkPhysicalDevicePresentIdFeaturesKHR present_id{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PRESENT_ID_FEATURES_KHR};
  AntiLagFeatures anti_lag;
  VkPhysicalDeviceShaderEarlyAndLateFragmentTestsFeaturesAMD early_late{
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_EARLY_AND_LATE_FRAGMENT_TESTS_FEATURES_AMD};
  VkPhysicalDeviceAttachmentFeedbackLoopLayoutFeaturesEXT feedback_loop{
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ATTACHMENT_FEEDBACK_LOOP_LAYOUT_FEATURES_EXT};
  VkPhysicalDeviceFaultFeaturesEXT fault{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FAULT_FEATURES_EXT};
  VkPhysicalDevicePipelineRobustnessFeaturesEXT pipeline_robustness{
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PIPELINE_ROBUSTNESS_FEATURES_EXT};
  void* extension_head = nullptr;

  FeatureChain() = default;
  FeatureChain(const FeatureChain&) = delete;
  FeatureChain& operator=(const FeatureChain&) = delete;
};

// Fills the device's extension list, capability flags and properties and
// writes the description lines. `headless` leaves the window extensions out.
void decide_capabilities(Device& device, const CapsProbe& probe, bool headless, bool depth_bias_force_unorm_setting,
                         FeatureChain& chain);

// The probe that asks the driver about the device's chosen GPU.
CapsProbe driver_caps_probe(VkPhysicalDevice physical_device);

}  // namespace vexa::gfx
