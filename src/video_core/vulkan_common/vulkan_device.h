#pragma once
// The renderer's one Vulkan device: what it enables, the driver workarounds
// it applies, its queues, memory limit, format answers and the static
// pipeline cache. Read-only once built, except the custom-border sampler
// count and the allocation pools.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "video_core/vulkan_common/kma.h"
#include "video_core/vulkan_common/vulkan_ext_features.h"
#include "video_core/vulkan_common/vulkan_wrapper.h"

namespace Vulkan {

// Device extensions the renderer knows, in flag order: the 64-bit atomics,
// the 1.2 and 1.3 promoted ones, those with a feature structure, those
// without.
#define KESTRIN_DEVICE_EXTENSIONS(X)                                                               \
    X(ShaderAtomicInt64, "VK_KHR_shader_atomic_int64")                                             \
    X(DescriptorIndexing, "VK_EXT_descriptor_indexing")                                            \
    X(HostQueryReset, "VK_EXT_host_query_reset")                                                   \
    X(Storage8Bit, "VK_KHR_8bit_storage")                                                          \
    X(BufferDeviceAddress, "VK_KHR_buffer_device_address")                                         \
    X(TimelineSemaphore, "VK_KHR_timeline_semaphore")                                              \
    X(VulkanMemoryModel, "VK_KHR_vulkan_memory_model")                                             \
    X(ImageRobustness, "VK_EXT_image_robustness")                                                  \
    X(ShaderDemoteToHelperInvocation, "VK_EXT_shader_demote_to_helper_invocation")                 \
    X(SubgroupSizeControl, "VK_EXT_subgroup_size_control")                                         \
    X(Maintenance4, "VK_KHR_maintenance4")                                                         \
    X(Synchronization2, "VK_KHR_synchronization2")                                                 \
    X(BorderColorSwizzle, "VK_EXT_border_color_swizzle")                                           \
    X(ColorWriteEnable, "VK_EXT_color_write_enable")                                               \
    X(CustomBorderColor, "VK_EXT_custom_border_color")                                             \
    X(DepthBiasControl, "VK_EXT_depth_bias_control")                                               \
    X(DepthClipControl, "VK_EXT_depth_clip_control")                                               \
    X(DescriptorBuffer, "VK_EXT_descriptor_buffer")                                                \
    X(CooperativeMatrix, "VK_KHR_cooperative_matrix")                                              \
    X(ShaderFloat8, "VK_EXT_shader_float8")                                                        \
    X(ExtendedDynamicState, "VK_EXT_extended_dynamic_state")                                       \
    X(ExtendedDynamicState2, "VK_EXT_extended_dynamic_state2")                                     \
    X(ExtendedDynamicState3, "VK_EXT_extended_dynamic_state3")                                     \
    X(Formats4444, "VK_EXT_4444_formats")                                                          \
    X(IndexTypeUint8, "VK_EXT_index_type_uint8")                                                   \
    X(LineRasterization, "VK_EXT_line_rasterization")                                              \
    X(MeshShader, "VK_EXT_mesh_shader")                                                            \
    X(GraphicsPipelineLibrary, "VK_EXT_graphics_pipeline_library")                                 \
    X(PrimitiveTopologyListRestart, "VK_EXT_primitive_topology_list_restart")                      \
    X(ProvokingVertex, "VK_EXT_provoking_vertex")                                                  \
    X(Robustness2, "VK_EXT_robustness2")                                                           \
    X(TransformFeedback, "VK_EXT_transform_feedback")                                              \
    X(VertexInputDynamicState, "VK_EXT_vertex_input_dynamic_state")                                \
    X(Maintenance5, "VK_KHR_maintenance5")                                                         \
    X(Maintenance6, "VK_KHR_maintenance6")                                                         \
    X(PipelineExecutableProperties, "VK_KHR_pipeline_executable_properties")                       \
    X(ShaderQuadControl, "VK_KHR_shader_quad_control")                                             \
    X(WorkgroupMemoryExplicitLayout, "VK_KHR_workgroup_memory_explicit_layout")                    \
    X(AstcDecodeMode, "VK_EXT_astc_decode_mode")                                                   \
    X(ConditionalRendering, "VK_EXT_conditional_rendering")                                        \
    X(ConservativeRasterization, "VK_EXT_conservative_rasterization")                              \
    X(DepthRangeUnrestricted, "VK_EXT_depth_range_unrestricted")                                   \
    X(MemoryBudget, "VK_EXT_memory_budget")                                                        \
    X(ExternalMemoryHost, "VK_EXT_external_memory_host")                                           \
    X(PipelineLibrary, "VK_KHR_pipeline_library")                                                  \
    X(Robustness2Any, "VK_EXT_robustness2")                                                        \
    X(SamplerFilterMinmax, "VK_EXT_sampler_filter_minmax")                                         \
    X(ShaderStencilExport, "VK_EXT_shader_stencil_export")                                         \
    X(ShaderViewportIndexLayer, "VK_EXT_shader_viewport_index_layer")                              \
    X(ToolingInfo, "VK_EXT_tooling_info")                                                          \
    X(VertexAttributeDivisor, "VK_EXT_vertex_attribute_divisor")                                   \
    X(CreateRenderpass2, "VK_KHR_create_renderpass2")                                              \
    X(DepthStencilResolve, "VK_KHR_depth_stencil_resolve")                                         \
    X(DrawIndirectCount, "VK_KHR_draw_indirect_count")                                             \
    X(DriverProperties, "VK_KHR_driver_properties")                                                \
    X(PushDescriptor, "VK_KHR_push_descriptor")                                                    \
    X(SamplerMirrorClampToEdge, "VK_KHR_sampler_mirror_clamp_to_edge")                             \
    X(ShaderFloatControls, "VK_KHR_shader_float_controls")                                         \
    X(Spirv14, "VK_KHR_spirv_1_4")                                                                 \
    X(Swapchain, "VK_KHR_swapchain")                                                               \
    X(SwapchainMutableFormat, "VK_KHR_swapchain_mutable_format")                                   \
    X(ImageFormatList, "VK_KHR_image_format_list")                                                 \
    X(Maintenance1, "VK_KHR_maintenance1")                                                         \
    X(Maintenance2, "VK_KHR_maintenance2")                                                         \
    X(Maintenance3, "VK_KHR_maintenance3")                                                         \
    X(Maintenance7, "VK_KHR_maintenance7")                                                         \
    X(Maintenance8, "VK_KHR_maintenance8")                                                         \
    X(DeviceDiagnosticsConfig, "VK_NV_device_diagnostics_config")                                  \
    X(DeviceDiagnosticCheckpoints, "VK_NV_device_diagnostic_checkpoints")                          \
    X(GeometryShaderPassthrough, "VK_NV_geometry_shader_passthrough")                              \
    X(ViewportArray2, "VK_NV_viewport_array2")                                                     \
    X(ViewportSwizzle, "VK_NV_viewport_swizzle")                                                   \
    X(FilterCubic, "VK_EXT_filter_cubic")                                                          \
    X(ImgFilterCubic, "VK_IMG_filter_cubic")                                                       \
    X(QcomFilterCubicWeights, "VK_QCOM_filter_cubic_weights")

enum class Ext : std::uint32_t {
#define KESTRIN_EXT_ENUM(id, name) id,
    KESTRIN_DEVICE_EXTENSIONS(KESTRIN_EXT_ENUM)
#undef KESTRIN_EXT_ENUM
        Count,
};
inline constexpr std::size_t kExtensionFlagCount = static_cast<std::size_t>(Ext::Count);
static_assert(kExtensionFlagCount == 75);
// The name that enabling the flag puts in the enabled set.
const char* ExtensionName(Ext ext) noexcept;

// NVIDIA hardware by what its properties expose; 5 is Ampere or newer.
using NvidiaGeneration = std::uint32_t;

class Device {
public:
    enum class FormatType : std::uint32_t { Linear = 0, Optimal = 1, Buffer = 2 };

    struct ExtensionFlags {
        std::array<bool, kExtensionFlagCount> flag{};
        bool operator[](Ext ext) const noexcept {
            return flag[static_cast<std::size_t>(ext)];
        }
        bool& operator[](Ext ext) noexcept {
            return flag[static_cast<std::size_t>(ext)];
        }
    };

    struct FeatureChain {
        VkPhysicalDevice16BitStorageFeatures bit16_storage;
        VkPhysicalDeviceShaderAtomicInt64Features shader_atomic_int64;
        VkPhysicalDeviceShaderDrawParametersFeatures shader_draw_parameters;
        VkPhysicalDeviceShaderFloat16Int8Features shader_float16_int8;
        VkPhysicalDeviceUniformBufferStandardLayoutFeatures uniform_buffer_standard_layout;
        VkPhysicalDeviceVariablePointersFeatures variable_pointer;

        VkPhysicalDeviceDescriptorIndexingFeatures descriptor_indexing;
        VkPhysicalDeviceHostQueryResetFeatures host_query_reset;
        VkPhysicalDevice8BitStorageFeatures bit8_storage;
        VkPhysicalDeviceBufferDeviceAddressFeatures buffer_device_address;
        VkPhysicalDeviceTimelineSemaphoreFeatures timeline_semaphore;
        VkPhysicalDeviceVulkanMemoryModelFeatures vulkan_memory_model;

        VkPhysicalDeviceImageRobustnessFeatures image_robustness;
        VkPhysicalDeviceShaderDemoteToHelperInvocationFeatures shader_demote_to_helper_invocation;
        VkPhysicalDeviceSubgroupSizeControlFeatures subgroup_size_control;
        VkPhysicalDeviceMaintenance4Features maintenance4;
        VkPhysicalDeviceSynchronization2Features synchronization2;

        VkPhysicalDeviceBorderColorSwizzleFeaturesEXT border_color_swizzle;
        VkPhysicalDeviceColorWriteEnableFeaturesEXT color_write_enable;
        VkPhysicalDeviceCustomBorderColorFeaturesEXT custom_border_color;
        VkPhysicalDeviceDepthBiasControlFeaturesEXT depth_bias_control;
        VkPhysicalDeviceDepthClipControlFeaturesEXT depth_clip_control;
        VkPhysicalDeviceDescriptorBufferFeaturesEXT descriptor_buffer;
        VkPhysicalDeviceCooperativeMatrixFeaturesKHR cooperative_matrix;
        VkPhysicalDeviceShaderFloat8FeaturesEXT shader_float8;
        VkPhysicalDeviceExtendedDynamicStateFeaturesEXT extended_dynamic_state;
        VkPhysicalDeviceExtendedDynamicState2FeaturesEXT extended_dynamic_state2;
        VkPhysicalDeviceExtendedDynamicState3FeaturesEXT extended_dynamic_state3;
        VkPhysicalDevice4444FormatsFeaturesEXT format_a4b4g4r4;
        VkPhysicalDeviceIndexTypeUint8FeaturesEXT index_type_uint8;
        VkPhysicalDeviceLineRasterizationFeaturesEXT line_rasterization;
        VkPhysicalDeviceMeshShaderFeaturesEXT mesh_shader;
        VkPhysicalDeviceGraphicsPipelineLibraryFeaturesEXT graphics_pipeline_library;
        VkPhysicalDevicePrimitiveTopologyListRestartFeaturesEXT primitive_topology_list_restart;
        VkPhysicalDeviceProvokingVertexFeaturesEXT provoking_vertex;
        VkPhysicalDeviceRobustness2FeaturesEXT robustness2;
        VkPhysicalDeviceTransformFeedbackFeaturesEXT transform_feedback;
        VkPhysicalDeviceVertexInputDynamicStateFeaturesEXT vertex_input_dynamic_state;
        VkPhysicalDeviceMaintenance5FeaturesKHR maintenance5;
        VkPhysicalDeviceMaintenance6FeaturesKHR maintenance6;
        VkPhysicalDevicePipelineExecutablePropertiesFeaturesKHR pipeline_executable_properties;
        VkPhysicalDeviceShaderQuadControlFeaturesKHR shader_quad_control;
        VkPhysicalDeviceWorkgroupMemoryExplicitLayoutFeaturesKHR workgroup_memory_explicit_layout;

        // The renderer's view of the core features; device creation enables
        // the head's copy.
        VkPhysicalDeviceFeatures features;
    };

    struct PropertyChain {
        VkPhysicalDeviceDriverProperties driver_property;
        VkPhysicalDeviceSubgroupProperties subgroup_properties;
        VkPhysicalDeviceFloatControlsProperties float_controls;
        VkPhysicalDevicePushDescriptorPropertiesKHR push_descriptor;
        VkPhysicalDeviceDescriptorBufferPropertiesEXT descriptor_buffer;
        VkPhysicalDeviceSubgroupSizeControlProperties subgroup_size_control;
        VkPhysicalDeviceTransformFeedbackPropertiesEXT transform_feedback;
        VkPhysicalDeviceMaintenance5PropertiesKHR maintenance5;
        VkPhysicalDeviceDepthStencilResolveProperties depth_stencil_resolve;
        VkPhysicalDeviceCustomBorderColorPropertiesEXT custom_border_color;
        VkPhysicalDeviceGraphicsPipelineLibraryPropertiesEXT graphics_pipeline_library;
        VkPhysicalDeviceMeshShaderPropertiesEXT mesh_shader;
        VkPhysicalDeviceProperties properties;
    };

    // Throws vk::Exception when the device or its allocator cannot be made,
    // or the device has no graphics queue (or none for `surface`). An
    // unsuitable device is built anyway.
    Device(VkInstance instance, vk::PhysicalDevice physical, VkSurfaceKHR surface,
           const vk::InstanceDispatch& dld);
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // Format answers, from the map filled at construction.
    bool IsFormatSupported(VkFormat wanted_format, VkFormatFeatureFlags wanted_usage,
                           FormatType format_type) const;
    VkFormat GetSupportedFormat(VkFormat wanted_format, VkFormatFeatureFlags wanted_usage,
                                FormatType format_type) const;
    // Throws std::out_of_range for a format outside the map.
    bool SupportsBlitFormat(VkFormat format) const;
    bool SupportsAstcOptimalTiling() const;

    // Logs the loss and waits for the driver's own crash report to finish.
    void ReportLoss() const;
    std::uint64_t RegisterAftermathShader(std::span<const std::uint32_t> spirv) const;
    bool HasWorkingTimelineSemaphore() const;
    bool EmulatesBgr565() const;
    std::string GetDriverShortName() const;
    bool IsValidatedDriverSetup() const;

    std::uint64_t GetDeviceMemoryUsage() const;
    std::uint64_t GetDeviceMemoryBudget() const;
    std::uint64_t GetMemorySlack() const {
        return 0;
    }
    bool TryReserveCustomBorderSamplers(std::uint64_t count);
    void ReleaseCustomBorderSamplers(std::uint64_t count);

    // A new allocator owned by the caller; throws vk::Exception on failure.
    KmaAllocator CreateVmaAllocator() const;
    KmaAllocator CreateVmaAllocator(std::uint8_t extra_flags) const;
    // Null for a foreign allocator, a row or type out of range, or a pool
    // that cannot be made now.
    KmaPool GetAllocationPool(std::uint32_t row, std::uint32_t memory_type_index,
                              KmaAllocator allocator);

    std::filesystem::path GetStaticPipelineCachePath() const;
    void RecreatePipelineCache(std::uint64_t initial_data_size = 0,
                               const void* initial_data = nullptr);

    // Read access.
    VkInstance GetInstance() const noexcept {
        return instance;
    }
    const vk::DeviceDispatch& GetDispatchLoader() const noexcept {
        return dld;
    }
    const vk::Device& GetLogical() const noexcept {
        return logical;
    }
    vk::PhysicalDevice GetPhysical() const noexcept {
        return physical;
    }
    vk::Queue GetGraphicsQueue() const noexcept {
        return graphics_queue;
    }
    vk::Queue GetPresentQueue() const noexcept {
        return present_queue;
    }
    std::uint32_t GetGraphicsFamily() const noexcept {
        return graphics_queue_family;
    }
    std::uint32_t GetPresentFamily() const noexcept {
        return present_queue_family;
    }
    bool HasGraphicsSparseBinding() const noexcept {
        return graphics_queue_sparse_binding;
    }
    KmaAllocator GetMemoryAllocator() const noexcept {
        return allocator;
    }
    VkPipelineCache GetStaticPipelineCache() const noexcept {
        return *static_pipeline_cache;
    }
    bool HasPresentSurface() const noexcept {
        return has_present_surface;
    }
    std::uint32_t ApiVersion() const noexcept {
        return api_version;
    }
    bool IsEnabled(Ext ext) const noexcept {
        return extensions[ext];
    }
    const FeatureChain& Features() const noexcept {
        return features;
    }
    const PropertyChain& Properties() const noexcept {
        return properties;
    }
    const VkPhysicalDeviceFeatures2& FeaturesHead() const noexcept {
        return features2;
    }
    VkDriverId GetDriverID() const noexcept {
        return properties.driver_property.driverID;
    }
    const std::set<std::string, std::less<>>& GetSupportedExtensions() const noexcept {
        return supported_extensions;
    }
    const std::set<std::string, std::less<>>& GetEnabledExtensions() const noexcept {
        return enabled_extensions;
    }
    const std::unordered_map<VkFormat, VkFormatProperties>& GetFormatProperties() const noexcept {
        return format_properties;
    }
    std::uint64_t GetMemoryLimit() const noexcept {
        return memory_limit_bytes;
    }
    std::span<const std::uint64_t> CountedHeaps() const noexcept {
        return counted_heaps;
    }
    std::uint64_t LargestLocalHeap() const noexcept {
        return largest_local_heap;
    }
    NvidiaGeneration GetNvidiaGeneration() const noexcept {
        return nvidia_generation;
    }
    bool HasDlssDeviceExtensions() const noexcept {
        return dlss_device_extensions;
    }
    bool IsStreamlineAttached() const noexcept {
        return streamline_attached;
    }
    // The diagnostics structure handed to device creation, when one was.
    bool UsesDeviceDiagnostics() const noexcept {
        return diagnostics_nv.sType == VK_STRUCTURE_TYPE_DEVICE_DIAGNOSTICS_CONFIG_CREATE_INFO_NV;
    }
    VkDeviceDiagnosticsConfigFlagsNV DeviceDiagnosticsFlags() const noexcept {
        return diagnostics_nv.flags;
    }

    bool astc_optimal_supported{};
    bool d24s8_blit{};
    bool d32s8_blit{};
    bool subgroup_may_exceed_32{};
    bool coopmat_f16_16x8x16{};
    bool is_integrated{};
    bool float16_broken{};
    bool descriptor_aliasing_broken{};
    bool renderdoc_attached{};
    bool nsight_graphics_attached{};
    bool radeon_profiler_attached{};
    bool eds3_blending{};
    bool eds3_enables{};
    bool eds3_depth_clamp_enable{};
    bool eds3_logic_op_enable{};
    bool eds3_line_raster_mode{};
    bool eds3_conservative_raster_mode{};
    bool eds3_line_stipple_enable{};
    bool eds3_alpha_to_coverage{};
    bool eds3_alpha_to_one{};
    bool scaled_vertex_emulation{};
    bool non_intel_driver{};

    // How ReportLoss waits; tests put a recorder here.
    using LossSleep = void (*)(std::chrono::milliseconds);
    static void SetLossSleep(LossSleep sleep) noexcept;

private:
    bool GetSuitability(bool requires_swapchain);
    void RemoveExtensionIfUnsuitable(bool is_suitable, const std::string& extension_name);
    void RemoveUnsuitableExtensions();
    template <typename Feature>
    void RemoveExtensionFeatureIfUnsuitable(bool is_suitable, Feature& feature,
                                            const std::string& extension_name);
    void EnableExtension(Ext ext);
    void DisableExtension(Ext ext);
    // Zeroes the structure but keeps it linked in the chain.
    template <typename Feature>
    static void ResetFeature(Feature& feature) {
        auto* base = reinterpret_cast<VkBaseOutStructure*>(&feature);
        const VkStructureType type = base->sType;
        VkBaseOutStructure* next = base->pNext;
        feature = Feature{};
        base->sType = type;
        base->pNext = next;
    }
    template <typename Feature>
    void DisableExtensionFeatures(Ext ext, Feature& feature) {
        DisableExtension(ext);
        ResetFeature(feature);
    }
    void DisableBrokenFloat16();
    void CheckBrokenCompute() const;

    void ComputeNvidiaGeneration();
    void SetupDeviceDiagnostics();
    void ApplyDriverWorkarounds();
    void ApplyDynamicStateSettings();
    void TrimDescriptorIndexing();
    void ProbeCooperativeMatrix();
    void SettleBufferDeviceAddress();

    void SetupFamilies(VkSurfaceKHR surface);
    std::vector<VkDeviceQueueCreateInfo> BuildQueueCreateInfos() const;
    void CollectPhysicalMemoryInfo();
    std::optional<VkPhysicalDeviceMemoryBudgetPropertiesEXT> QueryMemoryBudget() const;
    void CollectToolingInfo();
    KmaAllocatorCreateInfo AllocatorCreateInfo(std::uint32_t extra_flags,
                                               KmaVulkanFunctions& functions) const;
    void LogDriverReport();
    std::string DriverReport() const;

    void LoadStaticPipelineCache();
    void SaveStaticPipelineCache();

    VkInstance instance;
    KmaAllocator allocator = nullptr;
    mutable std::mutex pool_mutex;
    std::array<std::array<KmaPool, 32>, 2> allocation_pools{};
    vk::DeviceDispatch dld;
    vk::PhysicalDevice physical;
    vk::Device logical;
    vk::Queue graphics_queue;
    vk::Queue present_queue;
    vk::PipelineCache static_pipeline_cache;
    bool has_present_surface{};
    std::uint32_t api_version{};
    std::uint32_t graphics_queue_family{};
    std::uint32_t present_queue_family{};
    bool graphics_queue_sparse_binding{};
    ExtensionFlags extensions{};
    FeatureChain features{};
    PropertyChain properties{};
    VkPhysicalDeviceFeatures2 features2{};
    VkPhysicalDeviceProperties2 properties2{};
    VkDeviceDiagnosticsConfigCreateInfoNV diagnostics_nv{};
    std::atomic<std::uint64_t> custom_border_samplers_in_use{};
    std::uint64_t memory_limit_bytes{};
    NvidiaGeneration nvidia_generation = 5;
    std::set<std::string, std::less<>> supported_extensions;
    std::set<std::string, std::less<>> enabled_extensions;
    bool dlss_device_extensions{};
    bool streamline_attached{};
    std::vector<std::uint64_t> counted_heaps;
    std::uint64_t largest_local_heap{};
    std::unordered_map<VkFormat, VkFormatProperties> format_properties;
};

// The formats the device's property map holds, ascending.
std::span<const VkFormat> MappedFormats() noexcept;

} // namespace Vulkan
