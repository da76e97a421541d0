// The device's format answers, the pruning of extensions whose features fall
// short, loss reporting and the small queries.
#include <algorithm>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/settings.h"
#include "video_core/vulkan_common/vulkan_device.h"

namespace Vulkan {

namespace {

constexpr VkFormat kLastMapped = VK_FORMAT_ASTC_12x12_SRGB_BLOCK;

bool IsUnmapped(int format) {
    switch (format) {
    case VK_FORMAT_R8_SRGB:
    case VK_FORMAT_R8G8_SRGB:
    case VK_FORMAT_R8G8B8_SRGB:
    case VK_FORMAT_B8G8R8A8_SNORM:
    case VK_FORMAT_B8G8R8A8_USCALED:
    case VK_FORMAT_B8G8R8A8_SSCALED:
    case VK_FORMAT_B8G8R8A8_UINT:
    case VK_FORMAT_B8G8R8A8_SINT:
    case VK_FORMAT_A8B8G8R8_USCALED_PACK32:
    case VK_FORMAT_A8B8G8R8_SSCALED_PACK32:
    case VK_FORMAT_A2R10G10B10_SNORM_PACK32:
    case VK_FORMAT_A2R10G10B10_USCALED_PACK32:
    case VK_FORMAT_A2R10G10B10_SSCALED_PACK32:
    case VK_FORMAT_A2R10G10B10_UINT_PACK32:
    case VK_FORMAT_A2R10G10B10_SINT_PACK32:
    case VK_FORMAT_BC1_RGB_UNORM_BLOCK:
    case VK_FORMAT_BC1_RGB_SRGB_BLOCK:
        return true;
    default:
        return (format >= VK_FORMAT_B8G8R8_UNORM && format <= VK_FORMAT_B8G8R8_SRGB) ||
               (format >= VK_FORMAT_R64_UINT && format <= VK_FORMAT_R64G64B64A64_SFLOAT);
    }
}

std::vector<VkFormat> BuildMappedFormats() {
    std::vector<VkFormat> formats;
    for (int format = VK_FORMAT_R4G4_UNORM_PACK8; format <= kLastMapped; ++format) {
        if (!IsUnmapped(format)) {
            formats.push_back(static_cast<VkFormat>(format));
        }
    }
    formats.push_back(VK_FORMAT_A4B4G4R4_UNORM_PACK16_EXT);
    return formats;
}

const std::unordered_map<VkFormat, std::vector<VkFormat>>& Alternatives() {
    static const std::unordered_map<VkFormat, std::vector<VkFormat>> table{
        {VK_FORMAT_R4G4_UNORM_PACK8, {VK_FORMAT_R8_UNORM}},
        {VK_FORMAT_B5G6R5_UNORM_PACK16, {VK_FORMAT_R5G6B5_UNORM_PACK16}},
        {VK_FORMAT_R8G8B8_SSCALED, {VK_FORMAT_R8G8B8A8_SSCALED}},
        {VK_FORMAT_R16G16B16_SSCALED, {VK_FORMAT_R16G16B16A16_SSCALED}},
        {VK_FORMAT_R16G16B16_SFLOAT, {VK_FORMAT_R16G16B16A16_SFLOAT}},
        {VK_FORMAT_R32G32B32_SFLOAT, {VK_FORMAT_R32G32B32A32_SFLOAT}},
        {VK_FORMAT_B10G11R11_UFLOAT_PACK32,
         {VK_FORMAT_R16G16B16A16_SFLOAT, VK_FORMAT_A8B8G8R8_SRGB_PACK32}},
        {VK_FORMAT_X8_D24_UNORM_PACK32, {VK_FORMAT_D32_SFLOAT, VK_FORMAT_D16_UNORM}},
        {VK_FORMAT_S8_UINT,
         {VK_FORMAT_D16_UNORM_S8_UINT, VK_FORMAT_D24_UNORM_S8_UINT, VK_FORMAT_D32_SFLOAT_S8_UINT}},
        {VK_FORMAT_D16_UNORM_S8_UINT, {VK_FORMAT_D24_UNORM_S8_UINT, VK_FORMAT_D32_SFLOAT_S8_UINT}},
        {VK_FORMAT_D24_UNORM_S8_UINT, {VK_FORMAT_D32_SFLOAT_S8_UINT, VK_FORMAT_D16_UNORM_S8_UINT}},
        {VK_FORMAT_A4B4G4R4_UNORM_PACK16_EXT, {VK_FORMAT_R4G4B4A4_UNORM_PACK16}},
    };
    return table;
}

void DefaultLossSleep(std::chrono::milliseconds duration) {
    std::this_thread::sleep_for(duration);
}

Device::LossSleep g_loss_sleep = &DefaultLossSleep;

std::uint32_t Number(VkFormat format) {
    return static_cast<std::uint32_t>(format);
}

} // namespace

std::span<const VkFormat> MappedFormats() noexcept {
    static const std::vector<VkFormat> formats = BuildMappedFormats();
    return formats;
}

bool Device::IsFormatSupported(VkFormat wanted_format, VkFormatFeatureFlags wanted_usage,
                               FormatType format_type) const {
    const auto it = format_properties.find(wanted_format);
    if (it == format_properties.end()) {
        ASSERT_MSG(false, "Unimplemented format query={}", Number(wanted_format));
        return true;
    }
    VkFormatFeatureFlags supported = 0;
    switch (format_type) {
    case FormatType::Linear:
        supported = it->second.linearTilingFeatures;
        break;
    case FormatType::Optimal:
        supported = it->second.optimalTilingFeatures;
        break;
    case FormatType::Buffer:
        supported = it->second.bufferFeatures;
        break;
    default:
        break;
    }
    return (supported & wanted_usage) == wanted_usage;
}

VkFormat Device::GetSupportedFormat(VkFormat wanted_format, VkFormatFeatureFlags wanted_usage,
                                    FormatType format_type) const {
    if (IsFormatSupported(wanted_format, wanted_usage, format_type)) {
        return wanted_format;
    }
    const auto& table = Alternatives();
    const auto it = table.find(wanted_format);
    const auto type = static_cast<std::uint32_t>(format_type);
    if (it == table.end()) {
        LOG_ERROR(Render_Vulkan,
                  "Format={} with usage={} and type={} has no defined alternatives and host "
                  "hardware does not support it",
                  Number(wanted_format), wanted_usage, type);
        return wanted_format;
    }
    for (const VkFormat alternative : it->second) {
        if (IsFormatSupported(alternative, wanted_usage, format_type)) {
            LOG_DEBUG(Render_Vulkan,
                      "Emulating format={} with alternative format={} with usage={} and type={}",
                      Number(wanted_format), Number(alternative), wanted_usage, type);
            return alternative;
        }
    }
    LOG_ERROR(Render_Vulkan,
              "Format={} with usage={} and type={} is not supported by the host hardware and "
              "doesn't support any of the alternatives",
              Number(wanted_format), wanted_usage, type);
    return wanted_format;
}

bool Device::SupportsBlitFormat(VkFormat format) const {
    const auto it = format_properties.find(format);
    if (it == format_properties.end()) {
        throw std::out_of_range("key was not found in unordered_flat_map");
    }
    constexpr VkFormatFeatureFlags blit = VK_FORMAT_FEATURE_BLIT_SRC_BIT | VK_FORMAT_FEATURE_BLIT_DST_BIT;
    return (it->second.optimalTilingFeatures & blit) == blit;
}

bool Device::SupportsAstcOptimalTiling() const {
    if (!features.features.textureCompressionASTC_LDR) {
        return false;
    }
    constexpr VkFormatFeatureFlags wanted =
        VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT | VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT |
        VK_FORMAT_FEATURE_TRANSFER_SRC_BIT | VK_FORMAT_FEATURE_TRANSFER_DST_BIT;
    for (int format = VK_FORMAT_ASTC_4x4_UNORM_BLOCK; format <= VK_FORMAT_ASTC_12x12_SRGB_BLOCK;
         ++format) {
        const VkFormatProperties props = physical.GetFormatProperties(static_cast<VkFormat>(format));
        if ((props.optimalTilingFeatures & wanted) != wanted) {
            return false;
        }
    }
    return true;
}

template <typename Feature>
void Device::RemoveExtensionFeatureIfUnsuitable(bool is_suitable, Feature& feature,
                                                const std::string& extension_name) {
    if (is_suitable) {
        return;
    }
    const auto it = enabled_extensions.find(extension_name);
    if (it == enabled_extensions.end()) {
        return;
    }
    LOG_WARNING(Render_Vulkan, "Removing features for unsuitable extension {}", extension_name);
    enabled_extensions.erase(it);
    ResetFeature(feature);
}

void Device::RemoveUnsuitableExtensions() {
    auto& f = features;
    const auto row = [this](Ext ext, bool test, auto& feature) {
        extensions[ext] = test;
        RemoveExtensionFeatureIfUnsuitable(test, feature, ExtensionName(ext));
    };
    row(Ext::ColorWriteEnable, f.color_write_enable.colorWriteEnable, f.color_write_enable);
    row(Ext::CustomBorderColor,
        extensions[Ext::CustomBorderColor] && f.custom_border_color.customBorderColors &&
            f.custom_border_color.customBorderColorWithoutFormat,
        f.custom_border_color);
    row(Ext::BorderColorSwizzle,
        extensions[Ext::BorderColorSwizzle] && f.border_color_swizzle.borderColorSwizzle &&
            extensions[Ext::CustomBorderColor],
        f.border_color_swizzle);
    row(Ext::DepthBiasControl,
        f.depth_bias_control.depthBiasControl &&
            f.depth_bias_control.leastRepresentableValueForceUnormRepresentation,
        f.depth_bias_control);
    row(Ext::DepthClipControl, f.depth_clip_control.depthClipControl, f.depth_clip_control);
    row(Ext::DescriptorBuffer, f.descriptor_buffer.descriptorBuffer, f.descriptor_buffer);
    row(Ext::ExtendedDynamicState, f.extended_dynamic_state.extendedDynamicState,
        f.extended_dynamic_state);
    row(Ext::ExtendedDynamicState2, f.extended_dynamic_state2.extendedDynamicState2,
        f.extended_dynamic_state2);

    const auto& eds3 = f.extended_dynamic_state3;
    eds3_blending = eds3.extendedDynamicState3ColorBlendEnable &&
                    eds3.extendedDynamicState3ColorBlendEquation &&
                    eds3.extendedDynamicState3ColorWriteMask;
    eds3_depth_clamp_enable = eds3.extendedDynamicState3DepthClampEnable;
    eds3_logic_op_enable = eds3.extendedDynamicState3LogicOpEnable;
    eds3_line_raster_mode = eds3.extendedDynamicState3LineRasterizationMode &&
                            extensions[Ext::LineRasterization] &&
                            f.line_rasterization.rectangularLines;
    eds3_conservative_raster_mode = eds3.extendedDynamicState3ConservativeRasterizationMode &&
                                    extensions[Ext::ConservativeRasterization];
    eds3_line_stipple_enable = eds3.extendedDynamicState3LineStippleEnable &&
                               extensions[Ext::LineRasterization] &&
                               f.line_rasterization.stippledRectangularLines;
    eds3_alpha_to_coverage = eds3.extendedDynamicState3AlphaToCoverageEnable;
    eds3_alpha_to_one = eds3.extendedDynamicState3AlphaToOneEnable && f.features.alphaToOne;
    eds3_enables = eds3_depth_clamp_enable || eds3_logic_op_enable ||
                   eds3_conservative_raster_mode || eds3_line_raster_mode ||
                   eds3_alpha_to_coverage || eds3_line_stipple_enable || eds3_alpha_to_one;
    if (!eds3_blending && !eds3_enables) {
        eds3_depth_clamp_enable = eds3_logic_op_enable = eds3_line_raster_mode = false;
        eds3_conservative_raster_mode = eds3_line_stipple_enable = false;
        eds3_alpha_to_coverage = eds3_alpha_to_one = false;
    }
    row(Ext::ExtendedDynamicState3, eds3_blending || eds3_enables, f.extended_dynamic_state3);

    f.robustness2.robustBufferAccess2 = false;
    f.robustness2.robustImageAccess2 = false;
    extensions[Ext::Robustness2Any] = f.robustness2.nullDescriptor;
    RemoveExtensionFeatureIfUnsuitable(
        extensions[Ext::Robustness2Any], f.robustness2,
        enabled_extensions.contains(std::string_view{"VK_KHR_robustness2"}) ? "VK_KHR_robustness2"
                                                                          : "VK_EXT_robustness2");

    row(Ext::ImageRobustness, f.image_robustness.robustImageAccess, f.image_robustness);
    row(Ext::ShaderAtomicInt64,
        f.shader_atomic_int64.shaderBufferInt64Atomics && f.shader_atomic_int64.shaderSharedInt64Atomics,
        f.shader_atomic_int64);
    row(Ext::ShaderDemoteToHelperInvocation,
        f.shader_demote_to_helper_invocation.shaderDemoteToHelperInvocation,
        f.shader_demote_to_helper_invocation);
    row(Ext::SubgroupSizeControl,
        f.subgroup_size_control.subgroupSizeControl &&
            properties.subgroup_size_control.minSubgroupSize <= 32 &&
            properties.subgroup_size_control.maxSubgroupSize >= 32,
        f.subgroup_size_control);
    row(Ext::TransformFeedback,
        f.transform_feedback.transformFeedback &&
            properties.transform_feedback.maxTransformFeedbackBuffers > 0,
        f.transform_feedback);
    row(Ext::VertexInputDynamicState, f.vertex_input_dynamic_state.vertexInputDynamicState,
        f.vertex_input_dynamic_state);
    if (Settings::holder.shader_feedback.GetValue()) {
        row(Ext::PipelineExecutableProperties,
            f.pipeline_executable_properties.pipelineExecutableInfo,
            f.pipeline_executable_properties);
    } else {
        DisableExtensionFeatures(Ext::PipelineExecutableProperties,
                                 f.pipeline_executable_properties);
    }

    // Pipeline libraries, only where the renderer can use them.
    const auto& library_properties = properties.graphics_pipeline_library;
    const bool usable = f.graphics_pipeline_library.graphicsPipelineLibrary &&
                        extensions[Ext::PipelineLibrary] &&
                        library_properties.graphicsPipelineLibraryFastLinking &&
                        library_properties.graphicsPipelineLibraryIndependentInterpolationDecoration;
    const bool gate_open =
        Settings::holder.nvn_pipeline_library.GetValue() && Settings::ResolveKestrin().on;
    if (gate_open) {
        LOG_INFO(Render_Vulkan,
                 "VK_EXT_graphics_pipeline_library: fast linking {}, independent interpolation {}, {}",
                 static_cast<bool>(library_properties.graphicsPipelineLibraryFastLinking),
                 static_cast<bool>(
                     library_properties.graphicsPipelineLibraryIndependentInterpolationDecoration),
                 usable ? "used" : "not used");
    }
    if (!gate_open || !usable) {
        DisableExtensionFeatures(Ext::GraphicsPipelineLibrary, f.graphics_pipeline_library);
        DisableExtension(Ext::PipelineLibrary);
    }

    f.mesh_shader.multiviewMeshShader = false;
    f.mesh_shader.primitiveFragmentShadingRateMeshShader = false;
    f.mesh_shader.meshShaderQueries = false;
    row(Ext::MeshShader, f.mesh_shader.taskShader && f.mesh_shader.meshShader, f.mesh_shader);
    row(Ext::ShaderQuadControl, f.shader_quad_control.shaderQuadControl, f.shader_quad_control);
    row(Ext::WorkgroupMemoryExplicitLayout,
        f.workgroup_memory_explicit_layout.workgroupMemoryExplicitLayout &&
            f.workgroup_memory_explicit_layout.workgroupMemoryExplicitLayoutScalarBlockLayout,
        f.workgroup_memory_explicit_layout);
    const auto by_name = [this](Ext ext) {
        const std::string name = ExtensionName(ext);
        extensions[ext] = enabled_extensions.contains(name);
        RemoveExtensionIfUnsuitable(extensions[ext], name);
    };
    by_name(Ext::Maintenance1);
    by_name(Ext::Maintenance2);
    by_name(Ext::Maintenance3);
    row(Ext::Maintenance4, f.maintenance4.maintenance4, f.maintenance4);
    row(Ext::Maintenance5, f.maintenance5.maintenance5, f.maintenance5);
    row(Ext::Maintenance6, f.maintenance6.maintenance6, f.maintenance6);
    by_name(Ext::Maintenance7);
    by_name(Ext::Maintenance8);
    row(Ext::Synchronization2, f.synchronization2.synchronization2, f.synchronization2);
}

void Device::SetLossSleep(LossSleep sleep) noexcept {
    g_loss_sleep = sleep != nullptr ? sleep : &DefaultLossSleep;
}

void Device::ReportLoss() const {
    LOG_CRITICAL(Render_Vulkan, "Device loss occurred!");
    // Give the driver's own crash reporting time to finish its dump.
    g_loss_sleep(std::chrono::seconds{15});
}

std::uint64_t Device::RegisterAftermathShader(std::span<const std::uint32_t>) const {
    return 0;
}

bool Device::HasWorkingTimelineSemaphore() const {
    return features.timeline_semaphore.timelineSemaphore &&
           properties.driver_property.driverID != VK_DRIVER_ID_MESA_TURNIP;
}

bool Device::EmulatesBgr565() const {
    return Settings::holder.emulate_bgr565.GetValue();
}

std::string Device::GetDriverShortName() const {
    return vk::DriverShortName(properties.driver_property);
}

} // namespace Vulkan
