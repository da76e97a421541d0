#include "gfx/device_caps.h"

#include <algorithm>

#include "config/log.h"

namespace vexa::gfx {

using namespace vkd;

namespace {

std::uint8_t b(VkBool32 v) { return v ? 1 : 0; }

class Chooser {
 public:
  Chooser(Device& d, const CapsProbe& probe, FeatureChain& chain) : d_(d), probe_(probe), chain_(chain) {}

  bool listed(const char* name) const {
    return std::find(probe_.extensions.begin(), probe_.extensions.end(), name) != probe_.extensions.end();
  }
  // Enables a listed extension and links its structure (when it has one) at
  // the front of the extension part of the chain.
  template <typename T>
  bool enable(const char* name, T* structure, bool newer_than_headers = false) {
    if (!listed(name)) return false;
    if (newer_than_headers && probe_.validation_layer_patch && probe_.validation_layer_patch <= VK_HEADER_VERSION) {
      log::message(log::kInfo, "gfx", "%s left off: the validation layer (1.3.%u) predates it", name,
                   probe_.validation_layer_patch);
      return false;
    }
    d_.enabled_extensions.push_back(name);
    structure->pNext = chain_.extension_head;
    chain_.extension_head = structure;
    return true;
  }
  bool enable(const char* name) {
    if (!listed(name)) return false;
    d_.enabled_extensions.push_back(name);
    return true;
  }

 private:
  Device& d_;
  const CapsProbe& probe_;
  FeatureChain& chain_;
};

}  // namespace

void decide_capabilities(Device& d, const CapsProbe& probe, bool headless, bool depth_bias_setting, FeatureChain& c) {
  Chooser ch(d, probe, c);
  d.enabled_extensions.clear();
  c.extension_head = nullptr;

  const bool interlock = ch.enable(VK_EXT_FRAGMENT_SHADER_INTERLOCK_EXTENSION_NAME, &c.interlock);
  const bool clip_control = ch.enable(VK_EXT_DEPTH_CLIP_CONTROL_EXTENSION_NAME, &c.clip_control);
  const bool clip_enable = ch.enable(VK_EXT_DEPTH_CLIP_ENABLE_EXTENSION_NAME, &c.clip_enable);
  const bool bias_control = depth_bias_setting && ch.enable(kDepthBiasControlName, &c.bias_control, true);
  const bool border = ch.enable(VK_EXT_CUSTOM_BORDER_COLOR_EXTENSION_NAME, &c.border);
  const bool eds3 = ch.enable(VK_EXT_EXTENDED_DYNAMIC_STATE_3_EXTENSION_NAME, &c.eds3);
  const bool vertex_input = ch.enable(VK_EXT_VERTEX_INPUT_DYNAMIC_STATE_EXTENSION_NAME, &c.vertex_input);
  const bool unused = ch.enable(kUnusedAttachmentsName, &c.unused_attachments, true);
  const bool xfb = ch.enable(VK_EXT_TRANSFORM_FEEDBACK_EXTENSION_NAME, &c.xfb);
  ch.enable(kComputeDerivativesName, &c.derivatives, true);
  bool uint8 = ch.enable(VK_EXT_INDEX_TYPE_UINT8_EXTENSION_NAME, &c.uint8);
  if (!uint8) uint8 = ch.enable(kIndexTypeUint8KhrName, &c.uint8, true);
  bool gpl = false;
  if (ch.listed(VK_EXT_GRAPHICS_PIPELINE_LIBRARY_EXTENSION_NAME) && ch.listed(VK_KHR_PIPELINE_LIBRARY_EXTENSION_NAME)) {
    gpl = ch.enable(VK_EXT_GRAPHICS_PIPELINE_LIBRARY_EXTENSION_NAME, &c.gpl);
    ch.enable(VK_KHR_PIPELINE_LIBRARY_EXTENSION_NAME);
  }
  bool hdr = false, present_id = false, low_latency = false, anti_lag = false;
  if (!headless) {
    hdr = ch.enable(VK_EXT_HDR_METADATA_EXTENSION_NAME);
    present_id = ch.enable(VK_KHR_PRESENT_ID_EXTENSION_NAME, &c.present_id);
    if (present_id) low_latency = ch.enable(kLowLatency2Name);
    anti_lag = ch.enable(kAntiLagName, &c.anti_lag, true);
  }
  const bool early_late = ch.enable(VK_AMD_SHADER_EARLY_AND_LATE_FRAGMENT_TESTS_EXTENSION_NAME, &c.early_late);
  const bool feedback_loop = ch.enable(VK_EXT_ATTACHMENT_FEEDBACK_LOOP_LAYOUT_EXTENSION_NAME, &c.feedback_loop);
  const bool fault = ch.enable(VK_EXT_DEVICE_FAULT_EXTENSION_NAME, &c.fault);
  const bool checkpoints = ch.enable(VK_NV_DEVICE_DIAGNOSTIC_CHECKPOINTS_EXTENSION_NAME);
  const bool host_memory = ch.enable(VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME);
  const bool budget = ch.enable(VK_EXT_MEMORY_BUDGET_EXTENSION_NAME);
  const bool push = ch.enable(VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME);
  const bool pipeline_robustness = ch.enable(VK_EXT_PIPELINE_ROBUSTNESS_EXTENSION_NAME, &c.pipeline_robustness);
  bool robustness2 = false;
  if (pipeline_robustness && ch.listed(VK_EXT_ROBUSTNESS_2_EXTENSION_NAME) && probe.features) {
    // Asked on its own: its structure never goes to vkCreateDevice.
    VkPhysicalDeviceRobustness2FeaturesEXT r2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ROBUSTNESS_2_FEATURES_EXT};
    VkPhysicalDeviceFeatures2 f2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
    f2.pNext = &r2;
    probe.features(&f2);
    if (r2.robustBufferAccess2) robustness2 = ch.enable(VK_EXT_ROBUSTNESS_2_EXTENSION_NAME);
  }

  // One query fills every linked structure.
  c.features2.pNext = &c.v11;
  c.v11.pNext = &c.v12;
  c.v12.pNext = &c.v13;
  c.v13.pNext = c.extension_head;
  if (probe.features) probe.features(&c.features2);
  const VkPhysicalDeviceFeatures& f = c.features2.features;

  d.fragment_shader_interlock = interlock && c.interlock.fragmentShaderPixelInterlock;
  d.depth_clip_control = clip_control && c.clip_control.depthClipControl;
  d.depth_clip_enable = clip_enable && c.clip_enable.depthClipEnable;
  d.depth_bias_force_unorm =
      bias_control && c.bias_control.depthBiasControl && c.bias_control.leastRepresentableValueForceUnormRepresentation;
  d.custom_border_color = border && c.border.customBorderColors && c.border.customBorderColorWithoutFormat;
  d.extended_dynamic_state3 = eds3;
  d.vertex_input_dynamic_state = vertex_input && c.vertex_input.vertexInputDynamicState;
  d.dynamic_rendering_unused_attachments = unused && c.unused_attachments.dynamicRenderingUnusedAttachments;
  d.transform_feedback = xfb && c.xfb.transformFeedback;
  d.index_type_uint8 = uint8 && c.uint8.indexTypeUint8;
  d.hdr_metadata = hdr;
  d.present_id = present_id && c.present_id.presentId;
  d.low_latency2 = d.present_id && low_latency;
  d.anti_lag = anti_lag && c.anti_lag.antiLag;
  d.early_and_late_fragment_tests = early_late && c.early_late.shaderEarlyAndLateFragmentTests;
  d.attachment_feedback_loop_layout = feedback_loop && c.feedback_loop.attachmentFeedbackLoopLayout;
  d.device_fault = fault && c.fault.deviceFault;
  d.diagnostic_checkpoints = checkpoints;
  d.external_memory_host = host_memory;
  d.memory_budget = budget;
  d.push_descriptor = push;
  d.ubo_robustness = 0;
  if (pipeline_robustness && c.pipeline_robustness.pipelineRobustness) d.ubo_robustness = robustness2 ? 2 : 1;

  d.graphics_pipeline_library = gpl && c.gpl.graphicsPipelineLibrary;
  if (d.graphics_pipeline_library) {
    VkPhysicalDeviceGraphicsPipelineLibraryPropertiesEXT gp{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_GRAPHICS_PIPELINE_LIBRARY_PROPERTIES_EXT};
    VkPhysicalDeviceProperties2 p2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
    p2.pNext = &gp;
    if (probe.properties) probe.properties(&p2);
    log::message(log::kInfo, "gfx", "pipeline libraries: fast linking %d, independent interpolation decoration %d",
                 static_cast<int>(gp.graphicsPipelineLibraryFastLinking),
                 static_cast<int>(gp.graphicsPipelineLibraryIndependentInterpolationDecoration));
    d.graphics_pipeline_library = b(gp.graphicsPipelineLibraryIndependentInterpolationDecoration);
  }

  // Core features as reported.
  d.subgroup_size_control = b(c.v13.subgroupSizeControl);
  d.compute_full_subgroups = b(c.v13.computeFullSubgroups);
  d.texture_bc = b(f.textureCompressionBC);
  d.texture_astc_ldr = b(f.textureCompressionASTC_LDR);
  d.texture_etc2 = b(f.textureCompressionETC2);
  d.sampler_anisotropy = b(f.samplerAnisotropy);
  d.independent_blend = b(f.independentBlend);
  d.depth_clamp = b(f.depthClamp);
  d.fill_mode_non_solid = b(f.fillModeNonSolid);
  d.timeline_semaphore = b(c.v12.timelineSemaphore);
  d.geometry_shader = b(f.geometryShader);
  d.shader_float64 = b(f.shaderFloat64);
  d.shader_int64 = b(f.shaderInt64);
  d.dual_src_blend = b(f.dualSrcBlend);
  d.logic_op = b(f.logicOp);
  d.multi_viewport = b(f.multiViewport);
  d.depth_bounds = b(f.depthBounds);
  d.depth_bias_clamp = b(f.depthBiasClamp);
  d.wide_lines = b(f.wideLines);
  d.large_points = b(f.largePoints);
  d.image_cube_array = b(f.imageCubeArray);
  d.shader_draw_parameters = b(c.v11.shaderDrawParameters);
  d.sampler_mirror_clamp_to_edge = b(c.v12.samplerMirrorClampToEdge);
  d.host_query_reset = b(c.v12.hostQueryReset);
  d.occlusion_query_precise = b(f.occlusionQueryPrecise);
  d.pipeline_statistics_query = b(f.pipelineStatisticsQuery);
  d.sparse_binding = b(f.sparseBinding);
  d.sparse_residency_image2d = b(f.sparseResidencyImage2D);
  d.sparse_residency_image3d = b(f.sparseResidencyImage3D);
  d.sparse_residency_aliased = b(f.sparseResidencyAliased);
  d.descriptor_indexing = c.v12.descriptorIndexing && c.v12.shaderSampledImageArrayNonUniformIndexing;
  d.synchronization2 = 1;
  d.dynamic_rendering = 1;
  d.occlusion_query = 1;
  const bool fault_reported = c.fault.deviceFault && fault;

  // The device gets everything reported but these four.
  c.features2.features.robustBufferAccess = VK_FALSE;
  c.v13.robustImageAccess = VK_FALSE;
  c.v13.synchronization2 = VK_TRUE;
  c.v13.dynamicRendering = VK_TRUE;

  // Properties.
  VkPhysicalDeviceProperties2 p2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
  VkPhysicalDeviceVulkan13Properties p13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_PROPERTIES};
  VkPhysicalDeviceVulkan11Properties p11{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_PROPERTIES};
  VkPhysicalDeviceExternalMemoryHostPropertiesEXT host{
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_MEMORY_HOST_PROPERTIES_EXT};
  VkPhysicalDeviceTransformFeedbackPropertiesEXT xfb_props{
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TRANSFORM_FEEDBACK_PROPERTIES_EXT};
  p2.pNext = &p13;
  p13.pNext = &p11;
  void** tail = &p11.pNext;
  if (d.external_memory_host) *tail = &host, tail = &host.pNext;
  if (d.transform_feedback) *tail = &xfb_props, tail = &xfb_props.pNext;
  if (probe.properties) probe.properties(&p2);
  d.min_imported_host_pointer_alignment = d.external_memory_host ? host.minImportedHostPointerAlignment : 0;
  d.transform_feedback_queries = d.transform_feedback ? b(xfb_props.transformFeedbackQueries) : 0;
  d.max_buffer_size = p13.maxBufferSize;
  d.min_subgroup_size = p13.minSubgroupSize;
  d.max_subgroup_size = p13.maxSubgroupSize;
  d.max_compute_workgroup_subgroups = p13.maxComputeWorkgroupSubgroups;
  d.required_subgroup_size_stages = p13.requiredSubgroupSizeStages;
  d.subgroup_size = p11.subgroupSize;
  d.subgroup_supported_operations = p11.subgroupSupportedOperations;
  d.max_memory_allocation_count = d.properties.limits.maxMemoryAllocationCount;

  // Window-only rows after the flags. VK_EXT_full_screen_exclusive is a
  // Win32 extension and never listed here, so its flag stays 0.
  if (!headless) ch.enable(VK_KHR_SWAPCHAIN_EXTENSION_NAME);
  d.full_screen_exclusive = 0;

  log::message(log::kInfo, "gfx", "texture compression on this GPU: BC %s, ASTC-LDR %s, ETC2 %s",
               d.texture_bc ? "yes" : "no", d.texture_astc_ldr ? "yes" : "no", d.texture_etc2 ? "yes" : "no");
  log::message(log::kInfo, "gfx",
               "features: geometry %d float64 %d int64 %d dualSrc %d logicOp %d multiViewport %d drawParams %d "
               "descIndexing %d interlock %d depthClipControl %d depthBiasForceUnorm %d customBorder %d "
               "hostMemImport %d pushDesc %d uboRobustness %d deviceFault %d diagCheckpoints %d",
               d.geometry_shader, d.shader_float64, d.shader_int64, d.dual_src_blend, d.logic_op, d.multi_viewport,
               d.shader_draw_parameters, d.descriptor_indexing, d.fragment_shader_interlock, d.depth_clip_control,
               d.depth_bias_force_unorm, d.custom_border_color, d.external_memory_host, d.push_descriptor,
               static_cast<int>(d.ubo_robustness), fault_reported ? 1 : 0, d.diagnostic_checkpoints);
  log::message(log::kInfo, "gfx",
               "subgroup: native %u, range %u..%u, required stages 0x%x, size control %u, full compute %u, max "
               "workgroup subgroups %u",
               d.subgroup_size, d.min_subgroup_size, d.max_subgroup_size, d.required_subgroup_size_stages,
               static_cast<unsigned>(d.subgroup_size_control), static_cast<unsigned>(d.compute_full_subgroups),
               d.max_compute_workgroup_subgroups);
}

CapsProbe driver_caps_probe(VkPhysicalDevice pd) {
  CapsProbe probe;
  std::uint32_t n = 0;
  if (vkEnumerateDeviceExtensionProperties && vkEnumerateDeviceExtensionProperties(pd, nullptr, &n, nullptr) == VK_SUCCESS) {
    std::vector<VkExtensionProperties> list(n);
    if (vkEnumerateDeviceExtensionProperties(pd, nullptr, &n, list.data()) >= VK_SUCCESS) {
      list.resize(n);
      for (const auto& e : list) probe.extensions.emplace_back(e.extensionName);
    }
  }
  probe.features = [pd](VkPhysicalDeviceFeatures2* f) { vkGetPhysicalDeviceFeatures2(pd, f); };
  probe.properties = [pd](VkPhysicalDeviceProperties2* p) { vkGetPhysicalDeviceProperties2(pd, p); };
  return probe;
}

}  // namespace vexa::gfx
