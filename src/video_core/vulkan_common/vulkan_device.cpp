#include "video_core/vulkan_common/vulkan_device.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/settings.h"
#include "video_core/vulkan_common/streamline.h"

// The device's construction steps log under its own name.
#define LOG_DEVICE(level, ...)                                                                     \
    ::Common::Log::FormatLogMessage(::Common::Log::Class::Render_Vulkan,                           \
                                    ::Common::Log::Level::level, __FILE__, __LINE__, "Device",     \
                                    __VA_ARGS__)

namespace Vulkan {

namespace {

constexpr std::array<const char*, kExtensionFlagCount> kExtensionNames{
#define KESTRIN_EXT_NAME(id, name) name,
    KESTRIN_DEVICE_EXTENSIONS(KESTRIN_EXT_NAME)
#undef KESTRIN_EXT_NAME
};

constexpr std::uint32_t kVersion12 = VK_MAKE_API_VERSION(0, 1, 2, 0);
constexpr std::uint32_t kVersion13 = VK_MAKE_API_VERSION(0, 1, 3, 0);

constexpr Ext kPromoted12[]{Ext::DescriptorIndexing, Ext::HostQueryReset, Ext::Storage8Bit,
                            Ext::BufferDeviceAddress, Ext::TimelineSemaphore,
                            Ext::VulkanMemoryModel};
constexpr Ext kPromoted13[]{Ext::ImageRobustness, Ext::ShaderDemoteToHelperInvocation,
                            Ext::SubgroupSizeControl, Ext::Maintenance4, Ext::Synchronization2};

bool IsFeatureGroup(Ext ext) {
    return ext >= Ext::BorderColorSwizzle && ext <= Ext::WorkgroupMemoryExplicitLayout;
}
bool IsPlainGroup(Ext ext) {
    return ext >= Ext::AstcDecodeMode;
}

const char* Flag(bool value) {
    return value ? "on" : "off";
}

} // namespace

const char* ExtensionName(Ext ext) noexcept {
    const auto index = static_cast<std::size_t>(ext);
    return index < kExtensionNames.size() ? kExtensionNames[index] : "";
}

void Device::EnableExtension(Ext ext) {
    const char* name = ExtensionName(ext);
    if (supported_extensions.contains(name)) {
        enabled_extensions.emplace(name);
        extensions[ext] = true;
    }
}

void Device::DisableExtension(Ext ext) {
    extensions[ext] = false;
    if (const auto it = enabled_extensions.find(std::string_view{ExtensionName(ext)});
        it != enabled_extensions.end()) {
        enabled_extensions.erase(it);
    }
}

void Device::RemoveExtensionIfUnsuitable(bool is_suitable, const std::string& extension_name) {
    if (is_suitable) {
        return;
    }
    if (const auto it = enabled_extensions.find(extension_name); it != enabled_extensions.end()) {
        Common::Log::FormatLogMessage(Common::Log::Class::Render_Vulkan,
                                      Common::Log::Level::Warning, __FILE__, __LINE__,
                                      "RemoveExtensionIfUnsuitable",
                                      "Removing unsuitable extension {}", extension_name);
        enabled_extensions.erase(it);
    }
}

bool Device::GetSuitability(bool requires_swapchain) {
    bool suitable = true;

    // 1. Core properties.
    properties.properties = physical.GetProperties();
    api_version = properties.properties.apiVersion;
    const std::uint32_t instance_version = api_version;
    ASSERT(instance_version >= VK_API_VERSION_1_1);

    // 2. Names.
    supported_extensions.clear();
    for (const VkExtensionProperties& property : physical.EnumerateDeviceExtensionProperties()) {
        supported_extensions.emplace(
            property.extensionName,
            ::strnlen(property.extensionName, sizeof(property.extensionName)));
    }
    enabled_extensions.clear();

    // 3. Enable by name.
    if (api_version < kVersion12) {
        for (const Ext ext : kPromoted12) {
            EnableExtension(ext);
        }
    }
    if (api_version < kVersion13) {
        for (const Ext ext : kPromoted13) {
            EnableExtension(ext);
        }
    }
    for (std::size_t i = 0; i < kExtensionFlagCount; ++i) {
        const auto ext = static_cast<Ext>(i);
        if (IsFeatureGroup(ext) || IsPlainGroup(ext)) {
            EnableExtension(ext);
        }
    }

    // Tool queries are core from 1.3 on; drivers of that level need not
    // list the extension (layers offer it only under their own name), and
    // attached tools would go unnoticed.
    if (api_version >= kVersion13) {
        extensions[Ext::ToolingInfo] = true;
    }

    // 4. External host memory.
    if (!Settings::ResolveKestrin().on) {
        DisableExtension(Ext::ExternalMemoryHost);
    } else if (extensions[Ext::ExternalMemoryHost] && api_version < VK_API_VERSION_1_1) {
        if (supported_extensions.contains("VK_KHR_external_memory")) {
            enabled_extensions.emplace("VK_KHR_external_memory");
        } else {
            DisableExtension(Ext::ExternalMemoryHost);
        }
    }

    // 5. Depth-stencil resolve needs render pass 2.
    extensions[Ext::DepthStencilResolve] =
        extensions[Ext::DepthStencilResolve] &&
        (api_version >= kVersion12 || extensions[Ext::CreateRenderpass2]);
    RemoveExtensionIfUnsuitable(extensions[Ext::DepthStencilResolve],
                                "VK_KHR_depth_stencil_resolve");

    // 6. The robustness2 name in use.
    if (supported_extensions.contains("VK_KHR_robustness2")) {
        if (const auto it = enabled_extensions.find(std::string_view{"VK_EXT_robustness2"});
            it != enabled_extensions.end()) {
            enabled_extensions.erase(it);
        }
        enabled_extensions.emplace("VK_KHR_robustness2");
        extensions[Ext::Robustness2Any] = true;
    } else {
        extensions[Ext::Robustness2Any] = supported_extensions.contains("VK_EXT_robustness2");
    }

    // 7. Streamline's device extensions.
    if (Streamline::NeedsDevice()) {
        const std::vector<std::string> wanted = Streamline::DeviceExtensions();
        const bool all_supported = std::ranges::all_of(wanted, [this](const std::string& name) {
            return supported_extensions.contains(name);
        });
        if (all_supported) {
            enabled_extensions.insert(wanted.begin(), wanted.end());
        }
        dlss_device_extensions = all_supported;
        LOG_INFO(Render_Vulkan, "NVIDIA DLSS device extensions: {} ({})",
                 wanted.empty() ? std::string{"none needed"} : fmt::format("{}", fmt::join(wanted, ", ")),
                 all_supported ? "enabled" : "unavailable");
    }

    // 8. Recommended extensions.
    static constexpr const char* recommended_extensions[]{
        "VK_EXT_conditional_rendering", "VK_EXT_conservative_rasterization",
        "VK_EXT_depth_bias_control", "VK_EXT_depth_range_unrestricted",
        "VK_EXT_extended_dynamic_state", "VK_EXT_extended_dynamic_state2",
        "VK_EXT_extended_dynamic_state3", "VK_EXT_external_memory_host", "VK_EXT_4444_formats",
        "VK_EXT_line_rasterization", "VK_EXT_robustness2", "VK_EXT_vertex_input_dynamic_state",
        "VK_NV_geometry_shader_passthrough", "VK_NV_viewport_array2", "VK_NV_viewport_swizzle",
    };
    for (const char* name : recommended_extensions) {
        if (!enabled_extensions.contains(std::string_view{name})) {
            LOG_INFO(Render_Vulkan, "Device doesn't support extension {}", name);
        }
    }

    // 9. Required extensions.
    const std::pair<const char*, bool> required_extensions[]{
        {"VK_EXT_vertex_attribute_divisor", true},
        {"VK_KHR_driver_properties", true},
        {"VK_KHR_sampler_mirror_clamp_to_edge", true},
        {"VK_KHR_shader_float_controls", true},
        {"VK_KHR_swapchain", requires_swapchain},
        {"VK_EXT_descriptor_indexing", api_version < kVersion12},
    };
    for (const auto& [name, applies] : required_extensions) {
        if (applies && !enabled_extensions.contains(std::string_view{name})) {
            LOG_ERROR(Render_Vulkan, "Missing required extension {}", name);
            suitable = false;
        }
    }

    // 10. Feature chain: always-chained, feature group, 1.2, 1.3.
    const auto set_type = [](auto& structure, VkStructureType type) { structure.sType = type; };
    set_type(features.bit16_storage, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_16BIT_STORAGE_FEATURES);
    set_type(features.shader_atomic_int64,
             VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_ATOMIC_INT64_FEATURES);
    set_type(features.shader_draw_parameters,
             VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_DRAW_PARAMETERS_FEATURES);
    set_type(features.shader_float16_int8,
             VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_FLOAT16_INT8_FEATURES);
    set_type(features.uniform_buffer_standard_layout,
             VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_UNIFORM_BUFFER_STANDARD_LAYOUT_FEATURES);
    set_type(features.variable_pointer, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VARIABLE_POINTERS_FEATURES);
    set_type(features.descriptor_indexing,
             VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DESCRIPTOR_INDEXING_FEATURES);
    set_type(features.host_query_reset, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_HOST_QUERY_RESET_FEATURES);
    set_type(features.bit8_storage, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_8BIT_STORAGE_FEATURES);
    set_type(features.buffer_device_address,
             VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_BUFFER_DEVICE_ADDRESS_FEATURES);
    set_type(features.timeline_semaphore,
             VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TIMELINE_SEMAPHORE_FEATURES);
    set_type(features.vulkan_memory_model,
             VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_MEMORY_MODEL_FEATURES);
    set_type(features.image_robustness, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_ROBUSTNESS_FEATURES);
    set_type(features.shader_demote_to_helper_invocation,
             VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_DEMOTE_TO_HELPER_INVOCATION_FEATURES);
    set_type(features.subgroup_size_control,
             VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_SIZE_CONTROL_FEATURES);
    set_type(features.maintenance4, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_4_FEATURES);
    set_type(features.synchronization2, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SYNCHRONIZATION_2_FEATURES);
    set_type(features.border_color_swizzle,
             VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_BORDER_COLOR_SWIZZLE_FEATURES_EXT);
    set_type(features.color_write_enable,
             VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_COLOR_WRITE_ENABLE_FEATURES_EXT);
    set_type(features.custom_border_color,
             VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CUSTOM_BORDER_COLOR_FEATURES_EXT);
    set_type(features.depth_bias_control,
             VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DEPTH_BIAS_CONTROL_FEATURES_EXT);
    set_type(features.depth_clip_control,
             VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DEPTH_CLIP_CONTROL_FEATURES_EXT);
    set_type(features.descriptor_buffer,
             VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DESCRIPTOR_BUFFER_FEATURES_EXT);
    set_type(features.cooperative_matrix,
             VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_COOPERATIVE_MATRIX_FEATURES_KHR);
    set_type(features.shader_float8, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_FLOAT8_FEATURES_EXT);
    set_type(features.extended_dynamic_state,
             VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTENDED_DYNAMIC_STATE_FEATURES_EXT);
    set_type(features.extended_dynamic_state2,
             VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTENDED_DYNAMIC_STATE_2_FEATURES_EXT);
    set_type(features.extended_dynamic_state3,
             VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTENDED_DYNAMIC_STATE_3_FEATURES_EXT);
    set_type(features.format_a4b4g4r4, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_4444_FORMATS_FEATURES_EXT);
    set_type(features.index_type_uint8,
             VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_INDEX_TYPE_UINT8_FEATURES_EXT);
    set_type(features.line_rasterization,
             VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_LINE_RASTERIZATION_FEATURES_EXT);
    set_type(features.mesh_shader, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MESH_SHADER_FEATURES_EXT);
    set_type(features.graphics_pipeline_library,
             VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_GRAPHICS_PIPELINE_LIBRARY_FEATURES_EXT);
    set_type(features.primitive_topology_list_restart,
             VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PRIMITIVE_TOPOLOGY_LIST_RESTART_FEATURES_EXT);
    set_type(features.provoking_vertex,
             VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROVOKING_VERTEX_FEATURES_EXT);
    set_type(features.robustness2, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ROBUSTNESS_2_FEATURES_EXT);
    set_type(features.transform_feedback,
             VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TRANSFORM_FEEDBACK_FEATURES_EXT);
    set_type(features.vertex_input_dynamic_state,
             VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VERTEX_INPUT_DYNAMIC_STATE_FEATURES_EXT);
    set_type(features.maintenance5, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_5_FEATURES_KHR);
    set_type(features.maintenance6, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_6_FEATURES_KHR);
    set_type(features.pipeline_executable_properties,
             VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PIPELINE_EXECUTABLE_PROPERTIES_FEATURES_KHR);
    set_type(features.shader_quad_control,
             VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_QUAD_CONTROL_FEATURES_KHR);
    set_type(features.workgroup_memory_explicit_layout,
             VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_WORKGROUP_MEMORY_EXPLICIT_LAYOUT_FEATURES_KHR);

    features2 = VkPhysicalDeviceFeatures2{.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
    const void** next = const_cast<const void**>(&features2.pNext);
    const auto link = [&next](auto& structure) {
        *next = &structure;
        next = const_cast<const void**>(&structure.pNext);
    };
    link(features.bit16_storage);
    link(features.shader_atomic_int64);
    link(features.shader_draw_parameters);
    link(features.shader_float16_int8);
    link(features.uniform_buffer_standard_layout);
    link(features.variable_pointer);
    const auto link_if = [&](Ext ext, auto& structure) {
        if (extensions[ext]) {
            link(structure);
        }
    };
    link_if(Ext::BorderColorSwizzle, features.border_color_swizzle);
    link_if(Ext::ColorWriteEnable, features.color_write_enable);
    link_if(Ext::CustomBorderColor, features.custom_border_color);
    link_if(Ext::DepthBiasControl, features.depth_bias_control);
    link_if(Ext::DepthClipControl, features.depth_clip_control);
    link_if(Ext::DescriptorBuffer, features.descriptor_buffer);
    link_if(Ext::CooperativeMatrix, features.cooperative_matrix);
    link_if(Ext::ShaderFloat8, features.shader_float8);
    link_if(Ext::ExtendedDynamicState, features.extended_dynamic_state);
    link_if(Ext::ExtendedDynamicState2, features.extended_dynamic_state2);
    link_if(Ext::ExtendedDynamicState3, features.extended_dynamic_state3);
    link_if(Ext::Formats4444, features.format_a4b4g4r4);
    link_if(Ext::IndexTypeUint8, features.index_type_uint8);
    link_if(Ext::LineRasterization, features.line_rasterization);
    link_if(Ext::MeshShader, features.mesh_shader);
    link_if(Ext::GraphicsPipelineLibrary, features.graphics_pipeline_library);
    link_if(Ext::PrimitiveTopologyListRestart, features.primitive_topology_list_restart);
    link_if(Ext::ProvokingVertex, features.provoking_vertex);
    link_if(Ext::Robustness2, features.robustness2);
    link_if(Ext::TransformFeedback, features.transform_feedback);
    link_if(Ext::VertexInputDynamicState, features.vertex_input_dynamic_state);
    link_if(Ext::Maintenance5, features.maintenance5);
    link_if(Ext::Maintenance6, features.maintenance6);
    link_if(Ext::PipelineExecutableProperties, features.pipeline_executable_properties);
    link_if(Ext::ShaderQuadControl, features.shader_quad_control);
    link_if(Ext::WorkgroupMemoryExplicitLayout, features.workgroup_memory_explicit_layout);
    const bool all12 = api_version >= kVersion12;
    const auto link12 = [&](Ext ext, auto& structure) {
        if (all12 || extensions[ext]) {
            link(structure);
        }
    };
    link12(Ext::DescriptorIndexing, features.descriptor_indexing);
    link12(Ext::HostQueryReset, features.host_query_reset);
    link12(Ext::Storage8Bit, features.bit8_storage);
    link12(Ext::BufferDeviceAddress, features.buffer_device_address);
    link12(Ext::TimelineSemaphore, features.timeline_semaphore);
    link12(Ext::VulkanMemoryModel, features.vulkan_memory_model);
    const bool all13 = api_version >= kVersion13;
    const auto link13 = [&](Ext ext, auto& structure) {
        if (all13 || extensions[ext]) {
            link(structure);
        }
    };
    link13(Ext::ImageRobustness, features.image_robustness);
    link13(Ext::ShaderDemoteToHelperInvocation, features.shader_demote_to_helper_invocation);
    link13(Ext::SubgroupSizeControl, features.subgroup_size_control);
    link13(Ext::Maintenance4, features.maintenance4);
    link13(Ext::Synchronization2, features.synchronization2);
    *next = nullptr;
    physical.GetFeatures2(features2);
    features.features = features2.features;

    // 11. Recommended features.
    const std::pair<const char*, VkBool32> recommended_features[]{
        {"storageBuffer16BitAccess", features.bit16_storage.storageBuffer16BitAccess},
        {"storageBuffer8BitAccess", features.bit8_storage.storageBuffer8BitAccess},
        {"customBorderColors", features.custom_border_color.customBorderColors},
        {"depthBiasControl", features.depth_bias_control.depthBiasControl},
        {"leastRepresentableValueForceUnormRepresentation",
         features.depth_bias_control.leastRepresentableValueForceUnormRepresentation},
        {"depthBiasExact", features.depth_bias_control.depthBiasExact},
        {"descriptorBindingPartiallyBound",
         features.descriptor_indexing.descriptorBindingPartiallyBound},
        {"shaderSampledImageArrayNonUniformIndexing",
         features.descriptor_indexing.shaderSampledImageArrayNonUniformIndexing},
        {"extendedDynamicState", features.extended_dynamic_state.extendedDynamicState},
        {"formatA4B4G4R4", features.format_a4b4g4r4.formatA4B4G4R4},
        {"robustImageAccess", features.image_robustness.robustImageAccess},
        {"indexTypeUint8", features.index_type_uint8.indexTypeUint8},
        {"primitiveTopologyListRestart",
         features.primitive_topology_list_restart.primitiveTopologyListRestart},
        {"provokingVertexLast", features.provoking_vertex.provokingVertexLast},
        {"nullDescriptor", features.robustness2.nullDescriptor},
        {"shaderFloat16", features.shader_float16_int8.shaderFloat16},
        {"shaderInt8", features.shader_float16_int8.shaderInt8},
        {"synchronization2", features.synchronization2.synchronization2},
        {"timelineSemaphore", features.timeline_semaphore.timelineSemaphore},
        {"transformFeedback", features.transform_feedback.transformFeedback},
        {"uniformBufferStandardLayout",
         features.uniform_buffer_standard_layout.uniformBufferStandardLayout},
        {"vertexInputDynamicState", features.vertex_input_dynamic_state.vertexInputDynamicState},
    };
    for (const auto& [name, value] : recommended_features) {
        if (!value) {
            LOG_INFO(Render_Vulkan, "Device doesn't support feature {}", name);
        }
    }

    // 12. Required features; MoltenVK has fallbacks for four of them.
    const VkPhysicalDeviceFeatures& core = features.features;
    struct Required {
        const char* name;
        VkBool32 value;
        bool moltenvk_fallback;
    };
    const Required required_features[]{
        {"depthBiasClamp", core.depthBiasClamp, false},
        {"depthClamp", core.depthClamp, false},
        {"drawIndirectFirstInstance", core.drawIndirectFirstInstance, false},
        {"dualSrcBlend", core.dualSrcBlend, false},
        {"fillModeNonSolid", core.fillModeNonSolid, false},
        {"fragmentStoresAndAtomics", core.fragmentStoresAndAtomics, false},
        {"geometryShader", core.geometryShader, true},
        {"imageCubeArray", core.imageCubeArray, false},
        {"independentBlend", core.independentBlend, false},
        {"largePoints", core.largePoints, false},
        {"logicOp", core.logicOp, true},
        {"multiDrawIndirect", core.multiDrawIndirect, false},
        {"multiViewport", core.multiViewport, false},
        {"occlusionQueryPrecise", core.occlusionQueryPrecise, false},
        {"robustBufferAccess", core.robustBufferAccess, false},
        {"samplerAnisotropy", core.samplerAnisotropy, false},
        {"sampleRateShading", core.sampleRateShading, false},
        {"shaderClipDistance", core.shaderClipDistance, false},
        {"shaderCullDistance", core.shaderCullDistance, true},
        {"shaderImageGatherExtended", core.shaderImageGatherExtended, false},
        {"shaderStorageImageWriteWithoutFormat", core.shaderStorageImageWriteWithoutFormat, false},
        {"tessellationShader", core.tessellationShader, false},
        {"vertexPipelineStoresAndAtomics", core.vertexPipelineStoresAndAtomics, false},
        {"wideLines", core.wideLines, true},
        {"hostQueryReset", features.host_query_reset.hostQueryReset, false},
        {"shaderDemoteToHelperInvocation",
         features.shader_demote_to_helper_invocation.shaderDemoteToHelperInvocation, false},
        {"shaderDrawParameters", features.shader_draw_parameters.shaderDrawParameters, false},
        {"variablePointers", features.variable_pointer.variablePointers, false},
        {"variablePointersStorageBuffer", features.variable_pointer.variablePointersStorageBuffer,
         false},
    };
    // The driver ID is not known before the properties are queried: ask for
    // it alone first so the MoltenVK rule can be applied here.
    VkPhysicalDeviceDriverProperties driver_only{
        .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES};
    VkPhysicalDeviceProperties2 driver_query{.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2,
                                             .pNext = &driver_only};
    physical.GetProperties2(driver_query);
    const bool is_moltenvk = driver_only.driverID == VK_DRIVER_ID_MOLTENVK;
    for (const Required& row : required_features) {
        if (row.value) {
            continue;
        }
        if (row.moltenvk_fallback && is_moltenvk) {
            LOG_INFO(Render_Vulkan, "MoltenVK missing feature {} - using fallback", row.name);
            continue;
        }
        LOG_ERROR(Render_Vulkan, "Missing required feature {}", row.name);
        suitable = false;
    }

    // 13. Property chain.
    const auto set_ptype = [](auto& structure, VkStructureType type) { structure.sType = type; };
    set_ptype(properties.driver_property, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES);
    set_ptype(properties.subgroup_properties, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_PROPERTIES);
    set_ptype(properties.float_controls, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FLOAT_CONTROLS_PROPERTIES);
    set_ptype(properties.push_descriptor,
              VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PUSH_DESCRIPTOR_PROPERTIES_KHR);
    set_ptype(properties.descriptor_buffer,
              VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DESCRIPTOR_BUFFER_PROPERTIES_EXT);
    set_ptype(properties.subgroup_size_control,
              VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_SIZE_CONTROL_PROPERTIES);
    set_ptype(properties.transform_feedback,
              VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TRANSFORM_FEEDBACK_PROPERTIES_EXT);
    set_ptype(properties.maintenance5, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_5_PROPERTIES_KHR);
    set_ptype(properties.depth_stencil_resolve,
              VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DEPTH_STENCIL_RESOLVE_PROPERTIES);
    set_ptype(properties.custom_border_color,
              VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CUSTOM_BORDER_COLOR_PROPERTIES_EXT);
    set_ptype(properties.graphics_pipeline_library,
              VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_GRAPHICS_PIPELINE_LIBRARY_PROPERTIES_EXT);
    set_ptype(properties.mesh_shader, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MESH_SHADER_PROPERTIES_EXT);
    properties2 = VkPhysicalDeviceProperties2{.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
    next = const_cast<const void**>(&properties2.pNext);
    link(properties.driver_property);
    link(properties.subgroup_properties);
    link_if(Ext::ShaderFloatControls, properties.float_controls);
    link_if(Ext::PushDescriptor, properties.push_descriptor);
    if (extensions[Ext::DepthStencilResolve] || api_version >= kVersion12) {
        link(properties.depth_stencil_resolve);
    }
    link_if(Ext::DescriptorBuffer, properties.descriptor_buffer);
    if (extensions[Ext::SubgroupSizeControl] || features.subgroup_size_control.subgroupSizeControl) {
        link(properties.subgroup_size_control);
    }
    link_if(Ext::GraphicsPipelineLibrary, properties.graphics_pipeline_library);
    link_if(Ext::MeshShader, properties.mesh_shader);
    link_if(Ext::TransformFeedback, properties.transform_feedback);
    link_if(Ext::Maintenance5, properties.maintenance5);
    link_if(Ext::CustomBorderColor, properties.custom_border_color);
    *next = nullptr;
    physical.GetProperties2(properties2);
    properties.properties = properties2.properties;

    // 14. Drop what the features cannot carry.
    RemoveUnsuitableExtensions();

    // 15. Limits.
    const VkPhysicalDeviceLimits& limits = properties.properties.limits;
    const std::tuple<const char*, std::uint32_t, std::uint32_t> required_limits[]{
        {"maxUniformBufferRange", 65536, limits.maxUniformBufferRange},
        {"maxViewports", 16, limits.maxViewports},
        {"maxColorAttachments", 8, limits.maxColorAttachments},
        {"maxClipDistances", 8, limits.maxClipDistances},
    };
    for (const auto& [name, minimum, value] : required_limits) {
        if (value < minimum) {
            LOG_ERROR(Render_Vulkan, "{} has to be {} or greater but it is {}", name, minimum, value);
            suitable = false;
        }
    }

    // 16. Samsung's colour blending.
    const VkDriverId driver_id = properties.driver_property.driverID;
    if (driver_id == VK_DRIVER_ID_SAMSUNG_PROPRIETARY && extensions[Ext::ExtendedDynamicState3]) {
        LOG_WARNING(Render_Vulkan, "Samsung: Disabling broken extendedDynamicState3ColorBlendEquation");
        features.extended_dynamic_state3.extendedDynamicState3ColorBlendEnable = false;
        features.extended_dynamic_state3.extendedDynamicState3ColorBlendEquation = false;
    }

    // 17. Vertex input dynamic state on NVIDIA and Intel.
    if (extensions[Ext::VertexInputDynamicState]) {
        const std::uint32_t version = properties.properties.driverVersion;
        const std::uint32_t major = version >> 22;
        const std::uint32_t minor = (version >> 14) & 0xff;
        const std::uint32_t secondary = (version >> 6) & 0xff;
        const char* opt_in = std::getenv("VELM_NVIDIA_VIDS");
        const bool new_enough =
            major > 580 || (major == 580 && (minor > 119 || (minor == 119 && secondary >= 2)));
        const bool nvidia_opt_in = opt_in != nullptr && opt_in[0] == '1' && new_enough;
        if (driver_id == VK_DRIVER_ID_INTEL_PROPRIETARY_WINDOWS ||
            (driver_id == VK_DRIVER_ID_NVIDIA_PROPRIETARY && !nvidia_opt_in)) {
            LOG_WARNING(Render_Vulkan, "Disabling broken VK_EXT_vertex_input_dynamic_state");
            DisableExtensionFeatures(Ext::VertexInputDynamicState,
                                     features.vertex_input_dynamic_state);
        }
    }

    // 18. Extended dynamic state switched off by the user.
    if (Settings::holder.dyna_state.GetValue() == Settings::ExtendedDynamicState::Disabled) {
        LOG_INFO(Render_Vulkan,
                 "Extended Dynamic State disabled by user setting, clearing all EDS features");
        features.extended_dynamic_state.extendedDynamicState = false;
        features.extended_dynamic_state2.extendedDynamicState2 = false;
        auto& eds3 = features.extended_dynamic_state3;
        eds3.extendedDynamicState3DepthClampEnable = false;
        eds3.extendedDynamicState3LogicOpEnable = false;
        eds3.extendedDynamicState3ColorBlendEnable = false;
        eds3.extendedDynamicState3ColorBlendEquation = false;
        eds3.extendedDynamicState3ColorWriteMask = false;
    }
    return suitable;
}

// --- Workarounds and options -------------------------------------------------------------------

void Device::ComputeNvidiaGeneration() {
    const auto query = [this](auto& structure) {
        VkPhysicalDeviceProperties2 head{.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2,
                                         .pNext = &structure};
        physical.GetProperties2(head);
    };
    if (supported_extensions.contains("VK_KHR_fragment_shading_rate")) {
        VkPhysicalDeviceFragmentShadingRatePropertiesKHR shading_rate{
            .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FRAGMENT_SHADING_RATE_PROPERTIES_KHR};
        query(shading_rate);
        nvidia_generation = shading_rate.primitiveFragmentShadingRateWithMultipleViewports ? 5 : 4;
    } else if (supported_extensions.contains("VK_EXT_blend_operation_advanced")) {
        VkPhysicalDeviceBlendOperationAdvancedPropertiesEXT blend{
            .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_BLEND_OPERATION_ADVANCED_PROPERTIES_EXT};
        query(blend);
        if (blend.advancedBlendMaxColorAttachments == 1) {
            nvidia_generation = 1;
        } else if (supported_extensions.contains("VK_EXT_conservative_rasterization")) {
            VkPhysicalDeviceConservativeRasterizationPropertiesEXT conservative{
                .sType =
                    VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CONSERVATIVE_RASTERIZATION_PROPERTIES_EXT};
            query(conservative);
            nvidia_generation = conservative.degenerateLinesRasterized ? 3 : 2;
        } else {
            nvidia_generation = 0;
        }
    } else {
        nvidia_generation = 0;
    }
}

void Device::SetupDeviceDiagnostics() {
    bool wanted = Settings::holder.nsight_aftermath.GetValue();
    if (const char* env = std::getenv("VELM_RI2_AFTERMATH");
        env != nullptr && (env[0] == '0' || env[0] == '1') && (env[0] == '1') != wanted) {
        const bool setting = wanted;
        wanted = env[0] == '1';
        LOG_DEVICE(Warning, "VELM_RI2_AFTERMATH={}: device diagnostics {} (setting says {})",
                    env[0], Flag(wanted), Flag(setting));
    }
    if (!wanted || !extensions[Ext::DeviceDiagnosticsConfig]) {
        return;
    }
    VkDeviceDiagnosticsConfigFlagsNV flags =
        VK_DEVICE_DIAGNOSTICS_CONFIG_ENABLE_SHADER_DEBUG_INFO_BIT_NV |
        VK_DEVICE_DIAGNOSTICS_CONFIG_ENABLE_RESOURCE_TRACKING_BIT_NV |
        VK_DEVICE_DIAGNOSTICS_CONFIG_ENABLE_AUTOMATIC_CHECKPOINTS_BIT_NV;
    if (const char* env = std::getenv("VELM_AFTERMATH_SHADER_ERRORS"); env != nullptr && env[0] == '1') {
        flags |= VK_DEVICE_DIAGNOSTICS_CONFIG_ENABLE_SHADER_ERROR_REPORTING_BIT_NV;
        LOG_DEVICE(Warning, "Aftermath shader error reporting enabled");
    }
    diagnostics_nv = VkDeviceDiagnosticsConfigCreateInfoNV{
        .sType = VK_STRUCTURE_TYPE_DEVICE_DIAGNOSTICS_CONFIG_CREATE_INFO_NV,
        .pNext = &features2,
        .flags = flags,
    };
}

void Device::DisableBrokenFloat16() {
    float16_broken = true;
    if (Settings::holder.upscaler.GetValue() != Settings::Upscaler::Fsr4) {
        features.shader_float16_int8.shaderFloat16 = false;
    }
}

void Device::CheckBrokenCompute() const {
    if (properties.driver_property.driverID != VK_DRIVER_ID_INTEL_PROPRIETARY_WINDOWS) {
        return;
    }
    const std::uint32_t version = properties.properties.driverVersion;
    if (VK_API_VERSION_MAJOR(version) == 0 && VK_API_VERSION_MINOR(version) == 405 &&
        VK_API_VERSION_PATCH(version) < 286) {
        Common::Log::FormatLogMessage(
            Common::Log::Class::Render_Vulkan, Common::Log::Level::Warning, __FILE__, __LINE__,
            "CheckBrokenCompute",
            "Intel proprietary drivers 0.405.0 until 0.405.286 have broken compute");
    }
}

void Device::ApplyDriverWorkarounds() {
    const VkDriverId driver_id = properties.driver_property.driverID;
    const bool is_amd = driver_id == VK_DRIVER_ID_AMD_PROPRIETARY ||
                        driver_id == VK_DRIVER_ID_AMD_OPEN_SOURCE;
    if (driver_id == VK_DRIVER_ID_QUALCOMM_PROPRIETARY) {
        LOG_DEVICE(Warning, "Qualcomm drivers require scaled vertex format emulation.");
        scaled_vertex_emulation = true;
        LOG_DEVICE(Warning, "Qualcomm drivers have broken descriptor aliasing.");
        descriptor_aliasing_broken = true;
        LOG_DEVICE(Warning, "Qualcomm drivers have broken color write enable.");
        DisableExtensionFeatures(Ext::ColorWriteEnable, features.color_write_enable);
        LOG_DEVICE(Warning, "Qualcomm drivers have broken shader atomic int64.");
        DisableExtensionFeatures(Ext::ShaderAtomicInt64, features.shader_atomic_int64);
        features.features.shaderInt64 = false;
        LOG_DEVICE(Warning, "Qualcomm drivers have broken workgroup memory explicit layout.");
        DisableExtensionFeatures(Ext::WorkgroupMemoryExplicitLayout,
                                 features.workgroup_memory_explicit_layout);
    } else if (driver_id == VK_DRIVER_ID_NVIDIA_PROPRIETARY) {
        if (nvidia_generation == 5) {
            LOG_DEVICE(Warning, "Ampere and newer have broken float16 math");
            DisableBrokenFloat16();
        }
        if (!extensions[Ext::ShaderStencilExport]) {
            LOG_DEVICE(Info, "NVIDIA: VK_EXT_shader_stencil_export not supported, using hardware blits "
                     "for depth/stencil operations");
            LOG_DEVICE(Info, "  D24S8 hardware blit support: {}", d24s8_blit);
            LOG_DEVICE(Info, "  D32S8 hardware blit support: {}", d32s8_blit);
            if (!d24s8_blit && !d32s8_blit) {
                LOG_DEVICE(Warning, "NVIDIA: Neither shader export nor hardware blits available for "
                            "depth/stencil. Performance may be degraded.");
            }
        }
    } else {
        const bool float16_before = features.shader_float16_int8.shaderFloat16;
        if (is_amd && !float16_before) {
            LOG_DEVICE(Warning, "AMD GCN4 and earlier have broken VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT");
        }
        if (is_amd && float16_before) {
            LOG_DEVICE(Warning, "AMD drivers (2026+) have broken float16 math");
            DisableBrokenFloat16();
        }
        if ((is_amd || driver_id == VK_DRIVER_ID_MESA_RADV) &&
            extensions[Ext::SamplerFilterMinmax] && !float16_before) {
            LOG_DEVICE(Warning, "AMD GCN4 and earlier have broken VK_EXT_sampler_filter_minmax");
            DisableExtension(Ext::SamplerFilterMinmax);
        }
    }
    if (driver_id == VK_DRIVER_ID_INTEL_PROPRIETARY_WINDOWS &&
        features.shader_float16_int8.shaderFloat16) {
        LOG_DEVICE(Warning, "Intel has broken float16 math");
        DisableBrokenFloat16();
    }
    CheckBrokenCompute();
    auto& limits = properties.properties.limits;
    if (driver_id == VK_DRIVER_ID_QUALCOMM_PROPRIETARY || driver_id == VK_DRIVER_ID_MESA_TURNIP) {
        LOG_DEVICE(Warning, "Driver requires higher-than-reported binding limits");
        limits.maxVertexInputBindings = 32;
    }
    if (driver_id == VK_DRIVER_ID_MOLTENVK &&
        (limits.maxVertexInputAttributes > 16 || limits.maxVertexInputBindings > 16)) {
        LOG_DEVICE(Warning, "MVK driver breaks when using more than 16 vertex attributes/bindings");
        limits.maxVertexInputAttributes = std::min(limits.maxVertexInputAttributes, 16u);
        limits.maxVertexInputBindings = std::min(limits.maxVertexInputBindings, 16u);
    }
}

void Device::ApplyDynamicStateSettings() {
    const auto setting = Settings::holder.dyna_state.GetValue();
    using Eds = Settings::ExtendedDynamicState;
    if (setting == Eds::Disabled) {
        DisableExtensionFeatures(Ext::ExtendedDynamicState, features.extended_dynamic_state);
    }
    if (setting == Eds::Disabled || setting == Eds::EDS1) {
        DisableExtensionFeatures(Ext::ExtendedDynamicState2, features.extended_dynamic_state2);
    }
    if (setting != Eds::EDS3) {
        DisableExtensionFeatures(Ext::ExtendedDynamicState3, features.extended_dynamic_state3);
        eds3_blending = false;
        eds3_enables = false;
    }
    if (!Settings::holder.vertex_input_dynamic_state.GetValue() && !Settings::ResolveKestrin().on) {
        DisableExtensionFeatures(Ext::VertexInputDynamicState, features.vertex_input_dynamic_state);
    }
}

void Device::TrimDescriptorIndexing() {
    auto& indexing = features.descriptor_indexing;
    indexing.shaderInputAttachmentArrayDynamicIndexing = false;
    indexing.shaderUniformTexelBufferArrayDynamicIndexing = false;
    indexing.shaderStorageTexelBufferArrayDynamicIndexing = false;
    indexing.shaderUniformBufferArrayNonUniformIndexing = false;
    indexing.shaderStorageBufferArrayNonUniformIndexing = false;
    indexing.shaderInputAttachmentArrayNonUniformIndexing = false;
    indexing.descriptorBindingUniformBufferUpdateAfterBind = false;
    indexing.descriptorBindingSampledImageUpdateAfterBind = false;
    indexing.descriptorBindingStorageImageUpdateAfterBind = false;
    indexing.descriptorBindingStorageBufferUpdateAfterBind = false;
    indexing.descriptorBindingUniformTexelBufferUpdateAfterBind = false;
    indexing.descriptorBindingStorageTexelBufferUpdateAfterBind = false;
    indexing.descriptorBindingUpdateUnusedWhilePending = false;
    indexing.descriptorBindingVariableDescriptorCount = false;
}

void Device::ProbeCooperativeMatrix() {
    coopmat_f16_16x8x16 = false;
    if (extensions[Ext::CooperativeMatrix] && features.cooperative_matrix.cooperativeMatrix) {
        const char* env = std::getenv("VELM_N2VEL_COOPMAT");
        const bool allowed = env == nullptr || std::string_view{env} != "0";
        VkPhysicalDeviceCooperativeMatrixPropertiesKHR coopmat_properties{
            .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_COOPERATIVE_MATRIX_PROPERTIES_KHR};
        VkPhysicalDeviceProperties2 head{.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2,
                                         .pNext = &coopmat_properties};
        physical.GetProperties2(head);
        const auto get_list = reinterpret_cast<PFN_vkGetPhysicalDeviceCooperativeMatrixPropertiesKHR>(
            dld.vkGetInstanceProcAddr(instance, "vkGetPhysicalDeviceCooperativeMatrixPropertiesKHR"));
        if (allowed && get_list != nullptr &&
            (coopmat_properties.cooperativeMatrixSupportedStages & VK_SHADER_STAGE_COMPUTE_BIT) != 0) {
            std::uint32_t count = 0;
            get_list(*physical, &count, nullptr);
            // A driver's count is outside input: keep the probe's list bounded.
            count = std::min<std::uint32_t>(count, 4096);
            std::vector<VkCooperativeMatrixPropertiesKHR> list(
                count, VkCooperativeMatrixPropertiesKHR{
                           .sType = VK_STRUCTURE_TYPE_COOPERATIVE_MATRIX_PROPERTIES_KHR});
            get_list(*physical, &count, list.data());
            list.resize(std::min<std::size_t>(count, list.size()));
            coopmat_f16_16x8x16 = std::ranges::any_of(list, [](const auto& entry) {
                return entry.MSize == 16 && entry.NSize == 8 && entry.KSize == 16 &&
                       entry.AType == VK_COMPONENT_TYPE_FLOAT16_KHR &&
                       entry.BType == VK_COMPONENT_TYPE_FLOAT16_KHR &&
                       entry.CType == VK_COMPONENT_TYPE_FLOAT16_KHR &&
                       entry.ResultType == VK_COMPONENT_TYPE_FLOAT16_KHR &&
                       !entry.saturatingAccumulation && entry.scope == VK_SCOPE_SUBGROUP_KHR;
            });
        }
        LOG_DEVICE(Info, "Cooperative matrix f16 16x8x16 for HMMA: {}{}",
                 coopmat_f16_16x8x16 ? "yes" : "no", allowed ? "" : " (VELM_N2VEL_COOPMAT=0)");
    }
    if (Settings::holder.upscaler.GetValue() != Settings::Upscaler::Fsr4) {
        if (!coopmat_f16_16x8x16) {
            DisableExtensionFeatures(Ext::CooperativeMatrix, features.cooperative_matrix);
        }
        DisableExtensionFeatures(Ext::ShaderFloat8, features.shader_float8);
    }
}

void Device::SettleBufferDeviceAddress() {
    const bool address = features.buffer_device_address.bufferDeviceAddress;
    if (extensions[Ext::DescriptorBuffer] && !address) {
        LOG_DEVICE(Warning, "Descriptor buffer needs buffer device address, disabling.");
        DisableExtensionFeatures(Ext::DescriptorBuffer, features.descriptor_buffer);
    }
    if (address && Settings::ResolveKestrin().on) {
        extensions[Ext::BufferDeviceAddress] = true;
    } else if (address && dlss_device_extensions && !extensions[Ext::DescriptorBuffer]) {
        extensions[Ext::BufferDeviceAddress] = false;
    } else if (!extensions[Ext::DescriptorBuffer]) {
        DisableExtensionFeatures(Ext::BufferDeviceAddress, features.buffer_device_address);
    }
}

// --- Construction -----------------------------------------------------------------------------

Device::Device(VkInstance instance_, vk::PhysicalDevice physical_, VkSurfaceKHR surface,
               const vk::InstanceDispatch& instance_dld)
    : instance{instance_} {
    static_cast<vk::InstanceDispatch&>(dld) = instance_dld;
    physical = vk::PhysicalDevice{*physical_, dld};

    // 3. Every format the renderer may ask about, once.
    for (const VkFormat format : MappedFormats()) {
        format_properties.emplace(format, physical.GetFormatProperties(format));
    }

    if (!GetSuitability(surface != VK_NULL_HANDLE)) {
        LOG_WARNING(Render_Vulkan, "Unsuitable driver - continuing anyways");
    }
    const VkDriverId driver_id = properties.driver_property.driverID;
    if (driver_id == VK_DRIVER_ID_NVIDIA_PROPRIETARY) {
        ComputeNvidiaGeneration();
    }
    SetupFamilies(surface);
    const std::vector<VkDeviceQueueCreateInfo> queue_cis = BuildQueueCreateInfos();
    SetupDeviceDiagnostics();

    d24s8_blit = SupportsBlitFormat(VK_FORMAT_D24_UNORM_S8_UINT);
    d32s8_blit = SupportsBlitFormat(VK_FORMAT_D32_SFLOAT_S8_UINT);
    astc_optimal_supported = SupportsAstcOptimalTiling();
    subgroup_may_exceed_32 = !extensions[Ext::SubgroupSizeControl] ||
                             properties.subgroup_size_control.maxSubgroupSize > 32;
    is_integrated = properties.properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
    non_intel_driver = driver_id != VK_DRIVER_ID_INTEL_PROPRIETARY_WINDOWS &&
                       driver_id != VK_DRIVER_ID_INTEL_OPEN_SOURCE_MESA;

    CollectPhysicalMemoryInfo();
    CollectToolingInfo();
    ApplyDriverWorkarounds();
    ApplyDynamicStateSettings();
    TrimDescriptorIndexing();
    ProbeCooperativeMatrix();
    SettleBufferDeviceAddress();

    // 15. The logical device, with the names in ascending order.
    std::vector<const char*> names;
    names.reserve(enabled_extensions.size());
    for (const std::string& name : enabled_extensions) {
        names.push_back(name.c_str());
    }
    const void* first = UsesDeviceDiagnostics() ? static_cast<const void*>(&diagnostics_nv)
                                                : static_cast<const void*>(&features2);
    logical = vk::Device::Create(*physical, queue_cis, names, first, dld);
    graphics_queue = logical.GetQueue(graphics_queue_family);
    present_queue = logical.GetQueue(present_queue_family);

    // 16. Streamline.
    if (dlss_device_extensions) {
        streamline_attached =
            Streamline::AttachDevice(instance, *physical, *logical, graphics_queue_family, dld);
    } else if (Streamline::NeedsDevice()) {
        Streamline::Stop();
    }

    // 17. The device's own allocator: its callers serialise, the allocator
    // locks all the same.
    allocator = CreateVmaAllocator(KMA_ALLOCATOR_CREATE_EXTERNALLY_SYNCHRONIZED_BIT);

    has_present_surface = surface != VK_NULL_HANDLE;
    try {
        LoadStaticPipelineCache();
    } catch (...) {
        kmaDestroyAllocator(std::exchange(allocator, nullptr));
        throw;
    }
    LogDriverReport();
}

} // namespace Vulkan
