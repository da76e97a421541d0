#!/usr/bin/env python3
"""Predicts the renderer device's suitability lines for a GPU from vulkaninfo's
JSON profile: the recommended extensions and features it lacks and the
required ones it misses, in the order the device logs them.

Usage: predict_device_lines.py <vulkaninfo --json file> [--surface] [--kestrin]
Prints one message per line.
"""
import json
import sys

V12 = (1 << 22) | (2 << 12)
V13 = (1 << 22) | (3 << 12)

PROMOTED_12 = ["VK_EXT_descriptor_indexing", "VK_EXT_host_query_reset", "VK_KHR_8bit_storage",
               "VK_KHR_buffer_device_address", "VK_KHR_timeline_semaphore",
               "VK_KHR_vulkan_memory_model"]
PROMOTED_13 = ["VK_EXT_image_robustness", "VK_EXT_shader_demote_to_helper_invocation",
               "VK_EXT_subgroup_size_control", "VK_KHR_maintenance4", "VK_KHR_synchronization2"]

# Structures always in the chain, and those of the promoted extensions.
ALWAYS = {"VkPhysicalDevice16BitStorageFeatures", "VkPhysicalDeviceShaderAtomicInt64Features",
          "VkPhysicalDeviceShaderDrawParametersFeatures", "VkPhysicalDeviceShaderFloat16Int8Features",
          "VkPhysicalDeviceUniformBufferStandardLayoutFeatures",
          "VkPhysicalDeviceVariablePointersFeatures"}
PROMOTED_STRUCTS = {
    "VkPhysicalDeviceDescriptorIndexingFeatures": ("VK_EXT_descriptor_indexing", V12),
    "VkPhysicalDeviceHostQueryResetFeatures": ("VK_EXT_host_query_reset", V12),
    "VkPhysicalDevice8BitStorageFeatures": ("VK_KHR_8bit_storage", V12),
    "VkPhysicalDeviceTimelineSemaphoreFeatures": ("VK_KHR_timeline_semaphore", V12),
    "VkPhysicalDeviceImageRobustnessFeatures": ("VK_EXT_image_robustness", V13),
    "VkPhysicalDeviceShaderDemoteToHelperInvocationFeatures":
        ("VK_EXT_shader_demote_to_helper_invocation", V13),
    "VkPhysicalDeviceSynchronization2Features": ("VK_KHR_synchronization2", V13),
}
# Structures chained only with their extension.
EXTENSION_STRUCTS = {
    "VkPhysicalDeviceCustomBorderColorFeaturesEXT": "VK_EXT_custom_border_color",
    "VkPhysicalDeviceDepthBiasControlFeaturesEXT": "VK_EXT_depth_bias_control",
    "VkPhysicalDeviceExtendedDynamicStateFeaturesEXT": "VK_EXT_extended_dynamic_state",
    "VkPhysicalDevice4444FormatsFeaturesEXT": "VK_EXT_4444_formats",
    "VkPhysicalDeviceIndexTypeUint8FeaturesEXT": "VK_EXT_index_type_uint8",
    "VkPhysicalDevicePrimitiveTopologyListRestartFeaturesEXT":
        "VK_EXT_primitive_topology_list_restart",
    "VkPhysicalDeviceProvokingVertexFeaturesEXT": "VK_EXT_provoking_vertex",
    "VkPhysicalDeviceRobustness2FeaturesEXT": "VK_EXT_robustness2",
    "VkPhysicalDeviceTransformFeedbackFeaturesEXT": "VK_EXT_transform_feedback",
    "VkPhysicalDeviceVertexInputDynamicStateFeaturesEXT": "VK_EXT_vertex_input_dynamic_state",
}

RECOMMENDED_EXTENSIONS = [
    "VK_EXT_conditional_rendering", "VK_EXT_conservative_rasterization", "VK_EXT_depth_bias_control",
    "VK_EXT_depth_range_unrestricted", "VK_EXT_extended_dynamic_state",
    "VK_EXT_extended_dynamic_state2", "VK_EXT_extended_dynamic_state3",
    "VK_EXT_external_memory_host", "VK_EXT_4444_formats", "VK_EXT_line_rasterization",
    "VK_EXT_robustness2", "VK_EXT_vertex_input_dynamic_state", "VK_NV_geometry_shader_passthrough",
    "VK_NV_viewport_array2", "VK_NV_viewport_swizzle"]

RECOMMENDED_FEATURES = [
    ("storageBuffer16BitAccess", "VkPhysicalDevice16BitStorageFeatures"),
    ("storageBuffer8BitAccess", "VkPhysicalDevice8BitStorageFeatures"),
    ("customBorderColors", "VkPhysicalDeviceCustomBorderColorFeaturesEXT"),
    ("depthBiasControl", "VkPhysicalDeviceDepthBiasControlFeaturesEXT"),
    ("leastRepresentableValueForceUnormRepresentation", "VkPhysicalDeviceDepthBiasControlFeaturesEXT"),
    ("depthBiasExact", "VkPhysicalDeviceDepthBiasControlFeaturesEXT"),
    ("descriptorBindingPartiallyBound", "VkPhysicalDeviceDescriptorIndexingFeatures"),
    ("shaderSampledImageArrayNonUniformIndexing", "VkPhysicalDeviceDescriptorIndexingFeatures"),
    ("extendedDynamicState", "VkPhysicalDeviceExtendedDynamicStateFeaturesEXT"),
    ("formatA4B4G4R4", "VkPhysicalDevice4444FormatsFeaturesEXT"),
    ("robustImageAccess", "VkPhysicalDeviceImageRobustnessFeatures"),
    ("indexTypeUint8", "VkPhysicalDeviceIndexTypeUint8FeaturesEXT"),
    ("primitiveTopologyListRestart", "VkPhysicalDevicePrimitiveTopologyListRestartFeaturesEXT"),
    ("provokingVertexLast", "VkPhysicalDeviceProvokingVertexFeaturesEXT"),
    ("nullDescriptor", "VkPhysicalDeviceRobustness2FeaturesEXT"),
    ("shaderFloat16", "VkPhysicalDeviceShaderFloat16Int8Features"),
    ("shaderInt8", "VkPhysicalDeviceShaderFloat16Int8Features"),
    ("synchronization2", "VkPhysicalDeviceSynchronization2Features"),
    ("timelineSemaphore", "VkPhysicalDeviceTimelineSemaphoreFeatures"),
    ("transformFeedback", "VkPhysicalDeviceTransformFeedbackFeaturesEXT"),
    ("uniformBufferStandardLayout", "VkPhysicalDeviceUniformBufferStandardLayoutFeatures"),
    ("vertexInputDynamicState", "VkPhysicalDeviceVertexInputDynamicStateFeaturesEXT"),
]

REQUIRED_CORE = [
    "depthBiasClamp", "depthClamp", "drawIndirectFirstInstance", "dualSrcBlend", "fillModeNonSolid",
    "fragmentStoresAndAtomics", "geometryShader", "imageCubeArray", "independentBlend", "largePoints",
    "logicOp", "multiDrawIndirect", "multiViewport", "occlusionQueryPrecise", "robustBufferAccess",
    "samplerAnisotropy", "sampleRateShading", "shaderClipDistance", "shaderCullDistance",
    "shaderImageGatherExtended", "shaderStorageImageWriteWithoutFormat", "tessellationShader",
    "vertexPipelineStoresAndAtomics", "wideLines"]
REQUIRED_OTHER = [
    ("hostQueryReset", "VkPhysicalDeviceHostQueryResetFeatures"),
    ("shaderDemoteToHelperInvocation", "VkPhysicalDeviceShaderDemoteToHelperInvocationFeatures"),
    ("shaderDrawParameters", "VkPhysicalDeviceShaderDrawParametersFeatures"),
    ("variablePointers", "VkPhysicalDeviceVariablePointersFeatures"),
    ("variablePointersStorageBuffer", "VkPhysicalDeviceVariablePointersFeatures"),
]
MOLTENVK_FALLBACK = {"geometryShader", "logicOp", "shaderCullDistance", "wideLines"}


def predict(device, surface, kestrin):
    api = device["properties"]["VkPhysicalDeviceProperties"]["apiVersion"]
    driver = device["properties"].get("VkPhysicalDeviceDriverProperties", {}).get("driverID", "")
    supported = set(device["extensions"])
    features = device["features"]

    enabled = set()
    promoted = set()
    if api < V12:
        promoted.update(PROMOTED_12)
    if api < V13:
        promoted.update(PROMOTED_13)
    for name in supported:
        # Every other known extension is enabled when supported; only the
        # names the tables test matter here.
        if name in PROMOTED_12 or name in PROMOTED_13:
            if name in promoted:
                enabled.add(name)
        else:
            enabled.add(name)
    if not kestrin:
        enabled.discard("VK_EXT_external_memory_host")
    if "VK_KHR_robustness2" in supported:
        enabled.discard("VK_EXT_robustness2")

    lines = []
    for name in RECOMMENDED_EXTENSIONS:
        if name not in enabled:
            lines.append(f"Device doesn't support extension {name}")
    required = [("VK_EXT_vertex_attribute_divisor", True), ("VK_KHR_driver_properties", True),
                ("VK_KHR_sampler_mirror_clamp_to_edge", True), ("VK_KHR_shader_float_controls", True),
                ("VK_KHR_swapchain", surface), ("VK_EXT_descriptor_indexing", api < V12)]
    for name, applies in required:
        if applies and name not in enabled:
            lines.append(f"Missing required extension {name}")

    def chained(struct):
        if struct in ALWAYS:
            return True
        if struct in PROMOTED_STRUCTS:
            extension, version = PROMOTED_STRUCTS[struct]
            return api >= version or extension in enabled
        return EXTENSION_STRUCTS.get(struct) in supported

    def value(name, struct):
        return chained(struct) and bool(features.get(struct, {}).get(name, False))

    for name, struct in RECOMMENDED_FEATURES:
        if not value(name, struct):
            lines.append(f"Device doesn't support feature {name}")
    core = features.get("VkPhysicalDeviceFeatures", {})
    for name in REQUIRED_CORE:
        if not core.get(name, False):
            if name in MOLTENVK_FALLBACK and driver == "VK_DRIVER_ID_MOLTENVK":
                continue
            lines.append(f"Missing required feature {name}")
    for name, struct in REQUIRED_OTHER:
        if not value(name, struct):
            lines.append(f"Missing required feature {name}")
    return lines


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    with open(sys.argv[1], encoding="utf-8") as f:
        profile = json.load(f)
    device = next(iter(profile["capabilities"].values()))
    for line in predict(device, "--surface" in sys.argv[2:], "--kestrin" in sys.argv[2:]):
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
