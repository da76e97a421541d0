// The renderer's Vulkan device against the fake driver: suitability,
// workarounds, queues, memory limit, formats, tools and tear-down.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/settings.h"
#include "fake_vulkan.h"
#include "standins/standin_controls.h"
#include "video_core/vulkan_common/vulkan_device.h"
#include "video_core/vulkan_common/vulkan_instance.h"
#include "video_core/vulkan_common/vulkan_library.h"
#include "vulkan_test_support.h"

namespace {

using Vulkan::Device;
using Vulkan::Ext;

constexpr std::uint64_t GiB = std::uint64_t{1} << 30;

std::uint32_t NvidiaVersion(std::uint32_t major, std::uint32_t minor, std::uint32_t secondary) {
    return (major << 22) | (minor << 14) | (secondary << 6);
}

template <typename T>
T Structure(VkStructureType type) {
    T value{};
    value.sType = type;
    return value;
}

// A device that meets every requirement, on a driver no workaround names.
FakeVulkan::Gpu SuitableGpu() {
    auto gpu = FakeVulkan::MakeGpu("Fake GPU", 0x10005, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU);
    gpu.driver.driverID = VK_DRIVER_ID_MESA_V3DV;
    std::strcpy(gpu.driver.driverName, "fake");
    // Every core feature on, except the ASTC formats that the fake lacks.
    auto* bits = reinterpret_cast<VkBool32*>(&gpu.features);
    std::fill(bits, bits + sizeof(gpu.features) / sizeof(VkBool32), VK_TRUE);
    auto& limits = gpu.properties.limits;
    limits.maxUniformBufferRange = 65536;
    limits.maxViewports = 16;
    limits.maxColorAttachments = 8;
    limits.maxClipDistances = 8;
    gpu.extensions = {"VK_EXT_vertex_attribute_divisor", "VK_KHR_driver_properties",
                      "VK_KHR_sampler_mirror_clamp_to_edge", "VK_KHR_shader_float_controls",
                      "VK_KHR_swapchain"};
    auto host_query = Structure<VkPhysicalDeviceHostQueryResetFeatures>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_HOST_QUERY_RESET_FEATURES);
    host_query.hostQueryReset = VK_TRUE;
    gpu.SetFeature(host_query);
    auto demote = Structure<VkPhysicalDeviceShaderDemoteToHelperInvocationFeatures>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_DEMOTE_TO_HELPER_INVOCATION_FEATURES);
    demote.shaderDemoteToHelperInvocation = VK_TRUE;
    gpu.SetFeature(demote);
    auto draw = Structure<VkPhysicalDeviceShaderDrawParametersFeatures>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_DRAW_PARAMETERS_FEATURES);
    draw.shaderDrawParameters = VK_TRUE;
    gpu.SetFeature(draw);
    auto pointers = Structure<VkPhysicalDeviceVariablePointersFeatures>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VARIABLE_POINTERS_FEATURES);
    pointers.variablePointers = pointers.variablePointersStorageBuffer = VK_TRUE;
    gpu.SetFeature(pointers);
    auto float16 = Structure<VkPhysicalDeviceShaderFloat16Int8Features>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_FLOAT16_INT8_FEATURES);
    float16.shaderFloat16 = float16.shaderInt8 = VK_TRUE;
    gpu.SetFeature(float16);
    gpu.memory.memoryHeapCount = 2;
    gpu.memory.memoryHeaps[0] = {8 * GiB, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT};
    gpu.memory.memoryHeaps[1] = {16 * GiB, 0};
    gpu.memory.memoryTypeCount = 2;
    gpu.memory.memoryTypes[0] = {VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0};
    gpu.memory.memoryTypes[1] = {VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT, 1};
    return gpu;
}

void AddExtensions(FakeVulkan::Gpu& gpu, std::initializer_list<const char*> names) {
    gpu.extensions.insert(gpu.extensions.end(), names.begin(), names.end());
}

class FakeDeviceTest : public ::testing::Test {
protected:
    FakeDeviceTest() {
        FakeVulkan::Reset();
        driver.gpus.push_back(SuitableGpu());
    }
    ~FakeDeviceTest() override {
        device.reset();
    }

    FakeVulkan::Gpu& gpu() {
        return driver.gpus[0];
    }

    Device& Make(VkSurfaceKHR surface = VK_NULL_HANDLE) {
        device.reset();
        library = Vulkan::OpenLibrary();
        instance = Vulkan::CreateInstance(*library, dld, VK_API_VERSION_1_1,
                                          Core::Frontend::WindowSystemType::Headless, false);
        const auto physical = instance.EnumeratePhysicalDevices();
        device = std::make_unique<Device>(*instance, Vulkan::vk::PhysicalDevice{physical.at(0), dld},
                                          surface, dld);
        return *device;
    }

    std::size_t Position(const std::string& message) const {
        return log.Text().find(message);
    }
    // Every message found, each after the one before.
    void ExpectInOrder(const std::vector<std::string>& messages) const {
        const std::string text = log.Text();
        std::size_t at = 0;
        for (const std::string& message : messages) {
            const std::size_t found = text.find(message, at);
            ASSERT_NE(found, std::string::npos) << "missing or out of order: " << message;
            at = found + message.size();
        }
    }

    FakeVulkan::Driver& driver = FakeVulkan::GetDriver();
    vulkan_test::LogScope log;
    Vulkan::vk::InstanceDispatch dld;
    std::shared_ptr<Common::DynamicLibrary> library;
    Vulkan::vk::Instance instance;
    std::unique_ptr<Device> device;
};

const VkSurfaceKHR kFakeSurface = reinterpret_cast<VkSurfaceKHR>(std::uintptr_t{0x5f00});

TEST_F(FakeDeviceTest, SuitableDeviceGetsSortedNamesAndNoWarning) {
    // Listed out of order on purpose.
    AddExtensions(gpu(), {"VK_KHR_push_descriptor", "VK_EXT_depth_range_unrestricted",
                          "VK_KHR_synchronization2", "VK_KHR_timeline_semaphore"});
    Device& dev = Make();
    EXPECT_EQ(log.Count("Warning", "Unsuitable driver - continuing anyways"), 0u);
    const auto& names = driver.created.extensions;
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
    // Promoted to 1.2 and 1.3: never named on a 1.3 device, yet chained.
    EXPECT_EQ(std::count(names.begin(), names.end(), "VK_KHR_synchronization2"), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "VK_KHR_timeline_semaphore"), 0);
    EXPECT_NE(std::find(driver.created.chain.begin(), driver.created.chain.end(),
                        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SYNCHRONIZATION_2_FEATURES),
              driver.created.chain.end());
    EXPECT_EQ(std::vector<std::string>(dev.GetEnabledExtensions().begin(),
                                       dev.GetEnabledExtensions().end()),
              names);
    EXPECT_TRUE(dev.non_intel_driver);
    EXPECT_FALSE(dev.is_integrated);
}

TEST_F(FakeDeviceTest, CustomBorderWithoutFormatTakesBorderSwizzleAlong) {
    AddExtensions(gpu(), {"VK_EXT_custom_border_color", "VK_EXT_border_color_swizzle"});
    auto custom = Structure<VkPhysicalDeviceCustomBorderColorFeaturesEXT>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CUSTOM_BORDER_COLOR_FEATURES_EXT);
    custom.customBorderColors = VK_TRUE;
    gpu().SetFeature(custom);
    auto swizzle = Structure<VkPhysicalDeviceBorderColorSwizzleFeaturesEXT>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_BORDER_COLOR_SWIZZLE_FEATURES_EXT);
    swizzle.borderColorSwizzle = VK_TRUE;
    gpu().SetFeature(swizzle);
    Device& dev = Make();
    ExpectInOrder({"Removing features for unsuitable extension VK_EXT_custom_border_color",
                   "Removing features for unsuitable extension VK_EXT_border_color_swizzle"});
    EXPECT_FALSE(dev.IsEnabled(Ext::CustomBorderColor));
    EXPECT_FALSE(dev.IsEnabled(Ext::BorderColorSwizzle));
    EXPECT_FALSE(dev.Features().border_color_swizzle.borderColorSwizzle);
    EXPECT_EQ(dev.Features().border_color_swizzle.sType,
              VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_BORDER_COLOR_SWIZZLE_FEATURES_EXT);
}

TEST_F(FakeDeviceTest, Eds3WithBlendingHalfThereIsRemovedWithAllItsFlags) {
    Settings::holder.dyna_state.SetValue(Settings::ExtendedDynamicState::EDS3);
    AddExtensions(gpu(), {"VK_EXT_extended_dynamic_state3"});
    auto eds3 = Structure<VkPhysicalDeviceExtendedDynamicState3FeaturesEXT>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTENDED_DYNAMIC_STATE_3_FEATURES_EXT);
    eds3.extendedDynamicState3ColorBlendEnable = VK_TRUE;
    eds3.extendedDynamicState3ColorBlendEquation = VK_TRUE;
    gpu().SetFeature(eds3);
    Device& dev = Make();
    EXPECT_EQ(log.Count("Warning", "Removing features for unsuitable extension VK_EXT_extended_dynamic_state3"), 1u);
    EXPECT_FALSE(dev.IsEnabled(Ext::ExtendedDynamicState3));
    for (const bool flag : {dev.eds3_blending, dev.eds3_enables, dev.eds3_depth_clamp_enable,
                            dev.eds3_logic_op_enable, dev.eds3_line_raster_mode,
                            dev.eds3_conservative_raster_mode, dev.eds3_line_stipple_enable,
                            dev.eds3_alpha_to_coverage, dev.eds3_alpha_to_one}) {
        EXPECT_FALSE(flag);
    }
    EXPECT_EQ(dev.GetEnabledExtensions().count("VK_EXT_extended_dynamic_state3"), 0u);
}

TEST_F(FakeDeviceTest, DynamicStateSettingLimitsTheExtensions) {
    struct Case {
        Settings::ExtendedDynamicState setting;
        bool eds1, eds2, eds3;
    };
    using Eds = Settings::ExtendedDynamicState;
    for (const Case c : {Case{Eds::Disabled, false, false, false}, Case{Eds::EDS1, true, false, false},
                         Case{Eds::EDS2, true, true, false}, Case{Eds::EDS3, true, true, true}}) {
        FakeVulkan::Reset();
        driver.gpus.push_back(SuitableGpu());
        Settings::holder.dyna_state.SetValue(c.setting);
        AddExtensions(gpu(), {"VK_EXT_extended_dynamic_state", "VK_EXT_extended_dynamic_state2",
                              "VK_EXT_extended_dynamic_state3"});
        auto eds = Structure<VkPhysicalDeviceExtendedDynamicStateFeaturesEXT>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTENDED_DYNAMIC_STATE_FEATURES_EXT);
        eds.extendedDynamicState = VK_TRUE;
        gpu().SetFeature(eds);
        auto eds2 = Structure<VkPhysicalDeviceExtendedDynamicState2FeaturesEXT>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTENDED_DYNAMIC_STATE_2_FEATURES_EXT);
        eds2.extendedDynamicState2 = VK_TRUE;
        gpu().SetFeature(eds2);
        auto eds3 = Structure<VkPhysicalDeviceExtendedDynamicState3FeaturesEXT>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTENDED_DYNAMIC_STATE_3_FEATURES_EXT);
        auto* bits = &eds3.extendedDynamicState3TessellationDomainOrigin;
        std::fill(bits, bits + 31, VK_TRUE);
        gpu().SetFeature(eds3);
        Device& dev = Make();
        const auto& names = driver.created.extensions;
        const auto named = [&names](const char* name) {
            return std::find(names.begin(), names.end(), name) != names.end();
        };
        SCOPED_TRACE(static_cast<int>(c.setting));
        EXPECT_EQ(named("VK_EXT_extended_dynamic_state"), c.eds1);
        EXPECT_EQ(named("VK_EXT_extended_dynamic_state2"), c.eds2);
        EXPECT_EQ(named("VK_EXT_extended_dynamic_state3"), c.eds3);
        EXPECT_EQ(dev.IsEnabled(Ext::ExtendedDynamicState3), c.eds3);
        EXPECT_EQ(dev.eds3_blending, c.eds3);
    }
    EXPECT_EQ(log.Count("Info", "Extended Dynamic State disabled by user setting, clearing all EDS features"), 1u);
}

TEST_F(FakeDeviceTest, LimitBelowItsMinimumIsReportedAndTheDeviceStillBuilt) {
    gpu().properties.limits.maxViewports = 15;
    gpu().properties.limits.maxClipDistances = 8; // equal to the minimum passes
    Make();
    EXPECT_EQ(log.Count("Error", "maxViewports has to be 16 or greater but it is 15"), 1u);
    EXPECT_EQ(log.Count("Error", "maxClipDistances has to be 8 or greater but it is 8"), 0u);
    EXPECT_EQ(log.Count("Warning", "Unsuitable driver - continuing anyways"), 1u);
    EXPECT_TRUE(driver.Called("vkCreateDevice"));
}

TEST_F(FakeDeviceTest, SwapchainIsRequiredOnlyWithASurface) {
    gpu().extensions.erase(std::find(gpu().extensions.begin(), gpu().extensions.end(),
                                     std::string{"VK_KHR_swapchain"}));
    Make();
    EXPECT_EQ(log.Count("Error", "Missing required extension VK_KHR_swapchain"), 0u);
    EXPECT_EQ(log.Count("Warning", "Unsuitable driver - continuing anyways"), 0u);
    Make(kFakeSurface);
    EXPECT_EQ(log.Count("Error", "Missing required extension VK_KHR_swapchain"), 1u);
    ExpectInOrder({"Missing required extension VK_KHR_swapchain", "Unsuitable driver - continuing anyways"});
    EXPECT_TRUE(driver.Called("vkCreateDevice"));
}

TEST_F(FakeDeviceTest, MissingRequiredFeatureIsLoggedAndMoltenVkFallsBack) {
    gpu().features.geometryShader = VK_FALSE;
    gpu().features.depthClamp = VK_FALSE;
    Make();
    EXPECT_EQ(log.Count("Error", "Missing required feature geometryShader"), 1u);
    EXPECT_EQ(log.Count("Error", "Missing required feature depthClamp"), 1u);
    EXPECT_EQ(driver.created.core.depthClamp, VK_FALSE);

    gpu().driver.driverID = VK_DRIVER_ID_MOLTENVK;
    gpu().features.depthClamp = VK_TRUE;
    Make();
    EXPECT_EQ(log.Count("Info", "MoltenVK missing feature geometryShader - using fallback"), 1u);
    EXPECT_EQ(log.Count("Warning", "Unsuitable driver - continuing anyways"), 1u); // the first device only
}

TEST_F(FakeDeviceTest, PipelineLibraryWithoutIndependentInterpolationIsNotUsed) {
    Settings::SetKestrinEmbedded(true);
    Settings::holder.nvn_pipeline_library.SetValue(true);
    AddExtensions(gpu(), {"VK_EXT_graphics_pipeline_library", "VK_KHR_pipeline_library"});
    auto gpl = Structure<VkPhysicalDeviceGraphicsPipelineLibraryFeaturesEXT>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_GRAPHICS_PIPELINE_LIBRARY_FEATURES_EXT);
    gpl.graphicsPipelineLibrary = VK_TRUE;
    gpu().SetFeature(gpl);
    auto props = Structure<VkPhysicalDeviceGraphicsPipelineLibraryPropertiesEXT>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_GRAPHICS_PIPELINE_LIBRARY_PROPERTIES_EXT);
    props.graphicsPipelineLibraryFastLinking = VK_TRUE;
    gpu().SetProperty(props);
    Device& dev = Make();
    EXPECT_EQ(log.Count("Info", "VK_EXT_graphics_pipeline_library: fast linking true, independent "
                                "interpolation false, not used"),
              1u);
    EXPECT_FALSE(dev.IsEnabled(Ext::GraphicsPipelineLibrary));
    EXPECT_FALSE(dev.IsEnabled(Ext::PipelineLibrary));
    EXPECT_EQ(dev.GetEnabledExtensions().count("VK_KHR_pipeline_library"), 0u);

    props.graphicsPipelineLibraryIndependentInterpolationDecoration = VK_TRUE;
    gpu().SetProperty(props);
    Device& used = Make();
    EXPECT_EQ(log.Count("Info", "independent interpolation true, used"), 1u);
    EXPECT_TRUE(used.IsEnabled(Ext::GraphicsPipelineLibrary));
    EXPECT_EQ(used.GetEnabledExtensions().count("VK_KHR_pipeline_library"), 1u);
}

TEST_F(FakeDeviceTest, QualcommWorkaroundsComeInTheirOrder) {
    gpu().driver.driverID = VK_DRIVER_ID_QUALCOMM_PROPRIETARY;
    gpu().properties.limits.maxVertexInputBindings = 8;
    AddExtensions(gpu(), {"VK_KHR_shader_atomic_int64", "VK_EXT_color_write_enable"});
    auto atomics = Structure<VkPhysicalDeviceShaderAtomicInt64Features>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_ATOMIC_INT64_FEATURES);
    atomics.shaderBufferInt64Atomics = atomics.shaderSharedInt64Atomics = VK_TRUE;
    gpu().SetFeature(atomics);
    Device& dev = Make();
    ExpectInOrder({"Qualcomm drivers require scaled vertex format emulation.",
                   "Qualcomm drivers have broken descriptor aliasing.",
                   "Qualcomm drivers have broken color write enable.",
                   "Qualcomm drivers have broken shader atomic int64.",
                   "Qualcomm drivers have broken workgroup memory explicit layout.",
                   "Driver requires higher-than-reported binding limits"});
    EXPECT_LT(Position("Qualcomm drivers require scaled vertex format emulation."),
              Position("Qualcomm drivers have broken descriptor aliasing."));
    EXPECT_TRUE(dev.scaled_vertex_emulation);
    EXPECT_TRUE(dev.descriptor_aliasing_broken);
    EXPECT_FALSE(dev.IsEnabled(Ext::ShaderAtomicInt64));
    EXPECT_FALSE(dev.Features().shader_atomic_int64.shaderBufferInt64Atomics);
    // The renderer's view loses 64-bit integers; the device keeps what the driver said.
    EXPECT_FALSE(dev.Features().features.shaderInt64);
    EXPECT_TRUE(driver.created.core.shaderInt64);
    EXPECT_EQ(dev.Properties().properties.limits.maxVertexInputBindings, 32u);
}

TEST_F(FakeDeviceTest, NvidiaAmpereLosesFloat16UnlessFsr4) {
    for (const auto upscaler : {Settings::Upscaler::Fsr3, Settings::Upscaler::Fsr4}) {
        FakeVulkan::Reset();
        driver.gpus.push_back(SuitableGpu());
        Settings::holder.upscaler.SetValue(upscaler);
        gpu().driver.driverID = VK_DRIVER_ID_NVIDIA_PROPRIETARY;
        AddExtensions(gpu(), {"VK_KHR_fragment_shading_rate", "VK_EXT_shader_stencil_export"});
        auto rate = Structure<VkPhysicalDeviceFragmentShadingRatePropertiesKHR>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FRAGMENT_SHADING_RATE_PROPERTIES_KHR);
        rate.primitiveFragmentShadingRateWithMultipleViewports = VK_TRUE;
        gpu().SetProperty(rate);
        Device& dev = Make();
        EXPECT_EQ(dev.GetNvidiaGeneration(), 5u);
        EXPECT_TRUE(dev.float16_broken);
        EXPECT_EQ(static_cast<bool>(dev.Features().shader_float16_int8.shaderFloat16),
                  upscaler == Settings::Upscaler::Fsr4);
    }
    EXPECT_EQ(log.Count("Warning", "Ampere and newer have broken float16 math"), 2u);

    // Without multi-viewport shading rates: level 4, float16 kept.
    FakeVulkan::Reset();
    driver.gpus.push_back(SuitableGpu());
    Settings::holder.upscaler.SetValue(Settings::Upscaler::Fsr3);
    gpu().driver.driverID = VK_DRIVER_ID_NVIDIA_PROPRIETARY;
    AddExtensions(gpu(), {"VK_KHR_fragment_shading_rate"});
    Device& turing = Make();
    EXPECT_EQ(turing.GetNvidiaGeneration(), 4u);
    EXPECT_FALSE(turing.float16_broken);
    EXPECT_EQ(log.Count("Info", "  D24S8 hardware blit support: false"), 1u);
    EXPECT_EQ(log.Count("Warning", "NVIDIA: Neither shader export nor hardware blits available "
                                   "for depth/stencil. Performance may be degraded."),
              1u);
}

TEST_F(FakeDeviceTest, FormatMapHoldsExactlyTheRenderersFormats) {
    // Written out independently of the device's own list.
    std::set<int> expected;
    for (int f = 1; f <= 184; ++f) {
        expected.insert(f);
    }
    for (int f : {15, 22, 29, 30, 31, 32, 33, 34, 35, 36, 45, 46, 47, 48, 49, 53, 54, 59, 60, 61, 62,
                  63, 110, 111, 112, 113, 114, 115, 116, 117, 118, 119, 120, 121, 131, 132}) {
        expected.erase(f);
    }
    expected.insert(1000340001);
    ASSERT_EQ(expected.size(), 149u);
    Device& dev = Make();
    std::set<int> mapped;
    for (const auto& [format, props] : dev.GetFormatProperties()) {
        mapped.insert(static_cast<int>(format));
    }
    EXPECT_EQ(mapped, expected);
    EXPECT_FALSE(dev.astc_optimal_supported);
}

TEST_F(FakeDeviceTest, FormatAnswersAndAlternatives) {
    const VkFormatProperties depth{0, VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT, 0};
    gpu().format_properties[VK_FORMAT_D24_UNORM_S8_UINT] = depth;
    gpu().format_properties[VK_FORMAT_D32_SFLOAT_S8_UINT] = depth;
    gpu().format_properties[VK_FORMAT_R8_UNORM] = {0, VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT, 0};
    Device& dev = Make();
    using Type = Device::FormatType;
    EXPECT_EQ(dev.GetSupportedFormat(VK_FORMAT_D16_UNORM_S8_UINT, 0x200, Type::Optimal),
              VK_FORMAT_D24_UNORM_S8_UINT);
    EXPECT_EQ(log.Count("Debug", "Emulating format=128 with alternative format=129 with usage=512 and type=1"), 1u);
    EXPECT_EQ(dev.GetSupportedFormat(VK_FORMAT_R4G4_UNORM_PACK8, VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT,
                                     Type::Optimal),
              VK_FORMAT_R8_UNORM);
    // S8 tries the combined formats from the smallest.
    EXPECT_EQ(dev.GetSupportedFormat(VK_FORMAT_S8_UINT, 0x200, Type::Optimal), VK_FORMAT_D24_UNORM_S8_UINT);
    EXPECT_EQ(dev.GetSupportedFormat(VK_FORMAT_R8G8B8_UNORM, 0x200, Type::Optimal), VK_FORMAT_R8G8B8_UNORM);
    EXPECT_EQ(log.Count("Error", "Format=23 with usage=512 and type=1 has no defined alternatives and host hardware does not support it"), 1u);
    EXPECT_EQ(dev.GetSupportedFormat(VK_FORMAT_R32G32B32_SFLOAT, 0x200, Type::Buffer),
              VK_FORMAT_R32G32B32_SFLOAT);
    EXPECT_EQ(log.Count("Error", "Format=106 with usage=512 and type=2 is not supported by the host hardware and doesn't support any of the alternatives"), 1u);

    EXPECT_TRUE(dev.IsFormatSupported(VK_FORMAT_R8G8B8_UNORM, 0, Type::Linear));
    EXPECT_TRUE(dev.IsFormatSupported(VK_FORMAT_R8_UNORM, 0, static_cast<Type>(3)));
    EXPECT_FALSE(dev.IsFormatSupported(VK_FORMAT_R8_UNORM, VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT,
                                       static_cast<Type>(3)));
    // Outside the map: an assertion, then "supported"; a blit query throws.
    EXPECT_TRUE(dev.IsFormatSupported(VK_FORMAT_R8_SRGB, VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT, Type::Optimal));
    EXPECT_NE(log.Text().find(": assert Unimplemented format query=15"), std::string::npos);
    try {
        dev.SupportsBlitFormat(VK_FORMAT_R8_SRGB);
        ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "key was not found in unordered_flat_map");
    }
}

TEST_F(FakeDeviceTest, QueueFamilies) {
    const VkQueueFamilyProperties compute{VK_QUEUE_COMPUTE_BIT, 1, 64, {1, 1, 1}};
    const VkQueueFamilyProperties graphics{VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_SPARSE_BINDING_BIT, 1, 64, {1, 1, 1}};
    gpu().queue_families = {compute, graphics, graphics};
    gpu().present_families = {2};
    Device& with_surface = Make(kFakeSurface);
    EXPECT_EQ(with_surface.GetGraphicsFamily(), 2u);
    EXPECT_EQ(with_surface.GetPresentFamily(), 2u);
    EXPECT_TRUE(with_surface.HasGraphicsSparseBinding());
    EXPECT_EQ(driver.created.queue_families, std::vector<std::uint32_t>{2});
    Device& headless = Make();
    EXPECT_EQ(headless.GetGraphicsFamily(), 1u);
    EXPECT_EQ(headless.GetPresentFamily(), 1u);

    // A family without queues is never chosen.
    gpu().queue_families = {graphics, graphics};
    gpu().queue_families[1].queueCount = 0;
    gpu().present_families = {0, 1};
    EXPECT_EQ(Make(kFakeSurface).GetGraphicsFamily(), 0u);

    // Graphics here, presentation there: two queues.
    gpu().queue_families = {graphics, compute};
    gpu().present_families = {1};
    Device& split = Make(kFakeSurface);
    EXPECT_EQ(split.GetPresentFamily(), 1u);
    EXPECT_EQ(driver.created.queue_families.size(), 2u);

    for (const bool surface : {false, true}) {
        gpu().queue_families = {compute};
        gpu().present_families = {0};
        try {
            Make(surface ? kFakeSurface : VK_NULL_HANDLE);
            ADD_FAILURE() << "no exception";
        } catch (const Vulkan::vk::Exception& e) {
            EXPECT_EQ(e.GetResult(), VK_ERROR_FEATURE_NOT_PRESENT);
        }
    }
    EXPECT_EQ(log.Count("Error", "Device lacks a graphics queue"), 2u);
    gpu().queue_families = {graphics};
    gpu().present_families = {5};
    EXPECT_THROW(Make(kFakeSurface), Vulkan::vk::Exception);
    EXPECT_EQ(log.Count("Error", "Device lacks a present queue"), 1u);
}

TEST_F(FakeDeviceTest, VideoMemoryLimit) {
    Device& eight = Make();
    EXPECT_EQ(eight.GetMemoryLimit(), 7 * GiB);
    EXPECT_EQ(log.Count("Info", "Video memory: 7168 MiB of 8192 MiB may be used (Conservative)"), 1u);
    EXPECT_EQ(eight.GetDeviceMemoryBudget(), 0u);
    EXPECT_EQ(eight.GetDeviceMemoryUsage(), 0u);

    gpu().memory.memoryHeaps[0].size = 24 * GiB;
    Settings::holder.resolution_info.up_scale = 4;
    Settings::holder.resolution_info.down_shift = 1;
    EXPECT_EQ(Make().GetMemoryLimit(), 18 * GiB);
    Settings::holder.vram_usage_mode.SetValue(Settings::VramUsageMode::Aggressive);
    EXPECT_EQ(Make().GetMemoryLimit(), 23 * GiB);
    EXPECT_EQ(log.Count("Info", "Video memory: 23552 MiB of 24576 MiB may be used (Aggressive)"), 1u);
}

TEST_F(FakeDeviceTest, IntegratedMemoryLimitAndBudget) {
    gpu().properties.deviceType = VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
    gpu().memory.memoryHeapCount = 2;
    gpu().memory.memoryHeaps[0] = {8 * GiB, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT};
    gpu().memory.memoryHeaps[1] = {8 * GiB, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT};
    AddExtensions(gpu(), {"VK_EXT_memory_budget"});
    gpu().has_budget = true;
    gpu().budget.heapBudget[0] = gpu().budget.heapBudget[1] = 7 * GiB;
    gpu().budget.heapUsage[0] = 2 * GiB;
    Device& dev = Make();
    // available 12 GiB: max(min(4, 12 - 8), min(4, 16)) = 4 GiB.
    EXPECT_EQ(dev.GetMemoryLimit(), 4 * GiB);
    EXPECT_EQ(dev.LargestLocalHeap(), 0u); // equal heaps keep the first
    EXPECT_EQ(dev.GetDeviceMemoryUsage(), 2 * GiB);
    EXPECT_EQ(dev.GetDeviceMemoryBudget(), 4 * GiB); // 7 + 0, capped by the limit
    EXPECT_EQ(log.Count("Info", "Video memory:"), 0u);
    EXPECT_TRUE(dev.is_integrated);
}

TEST_F(FakeDeviceTest, ToolsAndValidatedSetup) {
    AddExtensions(gpu(), {"VK_EXT_tooling_info"});
    gpu().driver.driverID = VK_DRIVER_ID_MESA_RADV;
    gpu().tools = {"RenderDoc ", "renderdoc"};
    Device& near_miss = Make();
    EXPECT_FALSE(near_miss.renderdoc_attached);
    EXPECT_TRUE(near_miss.IsValidatedDriverSetup());
    gpu().tools = {"RenderDoc"};
    Device& dev = Make();
    EXPECT_TRUE(dev.renderdoc_attached);
    EXPECT_FALSE(dev.IsValidatedDriverSetup());
    EXPECT_EQ(log.Count("Info", "Attached debugging tool: RenderDoc"), 1u);
    EXPECT_EQ(log.Count("Info", "Windows default RenderDoc output folder: %LOCALAPPDATA%\\Temp\\RenderDoc"), 1u);
}

TEST_F(FakeDeviceTest, DriverReportListsQualcommNamesApart) {
    Settings::holder.gpu_log_level.SetValue(Settings::GpuLogLevel::Verbose);
    gpu().driver.driverID = VK_DRIVER_ID_MESA_TURNIP;
    gpu().properties.driverVersion = VK_MAKE_API_VERSION(0, 25, 1, 7);
    AddExtensions(gpu(), {"VK_QCOM_filter_cubic_weights"});
    Device& dev = Make();
    const std::string calls = vexa::standin::gpu_logger_calls();
    EXPECT_EQ(calls.find("Initialize 3 1\nSetVulkanCallLogging true\nSetMemoryTracking true\n"
                         "SetDriverDebugInfo true\nSetRingBufferSize 512\nRecordDriverInfo\n"),
              0u)
        << calls;
    EXPECT_NE(calls.find("Driver Version: 25.1.7\nVulkan API Version: 1.3.0\nDriver ID: 18\n"
                         "Vendor ID: 0x10005\nDevice ID: 0x00\n\n=== Loaded Vulkan Extensions ===\n\n"
                         "Qualcomm Proprietary Extensions:\n  - VK_QCOM_filter_cubic_weights\n\n"
                         "Standard Extensions:\n  - VK_EXT_vertex_attribute_divisor\n"),
              std::string::npos)
        << calls;
    EXPECT_NE(calls.find("\nTotal Extensions Loaded: " + std::to_string(dev.GetEnabledExtensions().size()) +
                         "\n"),
              std::string::npos);
    EXPECT_FALSE(dev.HasWorkingTimelineSemaphore()); // Turnip's are not trusted
}

TEST_F(FakeDeviceTest, CustomBorderSamplerSlots) {
    AddExtensions(gpu(), {"VK_EXT_custom_border_color"});
    auto custom = Structure<VkPhysicalDeviceCustomBorderColorFeaturesEXT>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CUSTOM_BORDER_COLOR_FEATURES_EXT);
    custom.customBorderColors = custom.customBorderColorWithoutFormat = VK_TRUE;
    gpu().SetFeature(custom);
    auto props = Structure<VkPhysicalDeviceCustomBorderColorPropertiesEXT>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CUSTOM_BORDER_COLOR_PROPERTIES_EXT);
    props.maxCustomBorderColorSamplers = 4;
    gpu().SetProperty(props);
    Device& dev = Make();
    EXPECT_TRUE(dev.TryReserveCustomBorderSamplers(3));
    EXPECT_FALSE(dev.TryReserveCustomBorderSamplers(2));
    EXPECT_FALSE(dev.TryReserveCustomBorderSamplers(~std::uint64_t{0}));
    dev.ReleaseCustomBorderSamplers(3);
    EXPECT_TRUE(dev.TryReserveCustomBorderSamplers(2));
}

TEST_F(FakeDeviceTest, DestructionOrderAndLoss) {
    driver.on_call = [](const std::string& name) {
        if (name == "vkDestroyPipelineCache" || name == "vkDestroyDevice") {
            LOG_INFO(Render_Vulkan, "driver call {}", name);
        }
    };
    Device& dev = Make();
    const KmaAllocator foreign = dev.CreateVmaAllocator();
    EXPECT_EQ(dev.GetAllocationPool(0, 0, foreign), nullptr);
    EXPECT_EQ(kmaGetCreateFlags(foreign) & KMA_ALLOCATOR_CREATE_EXTERNALLY_SYNCHRONIZED_BIT, 0u);
    kmaDestroyAllocator(foreign);
    const KmaAllocator own = dev.GetMemoryAllocator();
    ASSERT_NE(own, nullptr);
    EXPECT_NE(kmaGetCreateFlags(own) & KMA_ALLOCATOR_CREATE_EXTERNALLY_SYNCHRONIZED_BIT, 0u);
    const KmaPool row1 = dev.GetAllocationPool(1, 0, own);
    const KmaPool row0 = dev.GetAllocationPool(0, 1, own);
    ASSERT_NE(row0, nullptr);
    EXPECT_EQ(dev.GetAllocationPool(0, 1, own), row0);
    EXPECT_EQ(kmaGetPoolBlockSize(row0), VkDeviceSize{16} << 20);
    EXPECT_EQ(dev.GetAllocationPool(0, 7, own), nullptr); // no such memory type
    EXPECT_EQ(dev.GetAllocationPool(2, 0, own), nullptr);
    ASSERT_NE(row1, nullptr);
    // Without the budget extension: four fifths of each heap, nothing used yet.
    KmaBudget budgets[VK_MAX_MEMORY_HEAPS]{};
    kmaGetHeapBudgets(own, budgets);
    EXPECT_EQ(budgets[0].budget, 8 * GiB / 10 * 8);
    EXPECT_EQ(budgets[1].budget, 16 * GiB / 10 * 8);
    EXPECT_EQ(budgets[0].usage, 0u);
    EXPECT_EQ(kmaGetPreferredBlockSize(own, 0), VkDeviceSize{256} << 20);

    std::vector<std::chrono::milliseconds> slept;
    static std::vector<std::chrono::milliseconds>* sink = nullptr;
    sink = &slept;
    Device::SetLossSleep([](std::chrono::milliseconds d) { sink->push_back(d); });
    dev.ReportLoss();
    EXPECT_EQ(log.Count("Critical", "Device loss occurred!"), 1u);
    EXPECT_EQ(slept, std::vector<std::chrono::milliseconds>{std::chrono::seconds{15}});

    device.reset();
    ExpectInOrder({"Memory pool of type 1 destroyed", "Memory pool of type 0 destroyed",
                   "Memory allocator destroyed", "driver call vkDestroyPipelineCache",
                   "driver call vkDestroyDevice"});
    EXPECT_EQ(driver.calls.back(), "vkDestroyDevice");
}

TEST_F(FakeDeviceTest, StreamlineHandOver) {
    vexa::standin::set_streamline({.needs_device = true, .device_extensions = {"VK_KHR_swapchain"},
                                   .attach_result = true});
    Device& dev = Make();
    EXPECT_TRUE(dev.HasDlssDeviceExtensions());
    EXPECT_TRUE(dev.IsStreamlineAttached());
    EXPECT_EQ(log.Count("Info", "NVIDIA DLSS device extensions: VK_KHR_swapchain (enabled)"), 1u);
    device.reset();
    EXPECT_EQ(vexa::standin::streamline().calls, "AttachDevice\nStop\n");

    vexa::standin::set_streamline({.needs_device = true, .device_extensions = {"VK_NVX_binary_import"}});
    Device& refused = Make();
    EXPECT_FALSE(refused.HasDlssDeviceExtensions());
    EXPECT_EQ(log.Count("Info", "NVIDIA DLSS device extensions: VK_NVX_binary_import (unavailable)"), 1u);
    EXPECT_EQ(vexa::standin::streamline().calls, "Stop\n");
    EXPECT_EQ(refused.GetEnabledExtensions().count("VK_NVX_binary_import"), 0u);
}

// One process per environment case: the variables are read as the device is built.

template <typename T>
std::string CaseIndex(const ::testing::TestParamInfo<T>& info) {
    return "Case" + std::to_string(info.index);
}

struct VramCase {
    const char* variable;
    std::uint64_t limit;
};

void PrintTo(const VramCase& c, std::ostream* os) {
    *os << "VELM_VRAM_LIMIT_MIB=" << c.variable;
}

class VramVariableTest : public FakeDeviceTest, public ::testing::WithParamInterface<VramCase> {};

TEST_P(VramVariableTest, CapsTheLimitOnlyWhenItReadsAsAnAmount) {
    gpu().memory.memoryHeaps[0].size = 24 * GiB;
    Settings::holder.resolution_info.up_scale = 2;
    setenv("VELM_VRAM_LIMIT_MIB", GetParam().variable, 1);
    EXPECT_EQ(Make().GetMemoryLimit(), GetParam().limit);
}

INSTANTIATE_TEST_SUITE_P(
    Values, VramVariableTest,
    ::testing::Values(VramCase{"4096", 4 * GiB}, VramCase{"0", 18 * GiB}, VramCase{"junk", 18 * GiB},
                      // Both would wrap when multiplied unchecked, the second to 1 MiB.
                      VramCase{"18446744073709551615", 18 * GiB},
                      VramCase{"17592186044417", 18 * GiB}),
    [](const auto& info) { return CaseIndex(info); });

struct VidsCase {
    std::uint32_t version;
    const char* opt_in;
    bool kept;
};

void PrintTo(const VidsCase& c, std::ostream* os) {
    *os << "driver " << (c.version >> 22) << "." << ((c.version >> 14) & 0xff) << "."
        << ((c.version >> 6) & 0xff) << " VELM_NVIDIA_VIDS=" << (c.opt_in ? c.opt_in : "(unset)");
}

class NvidiaVertexInputTest : public FakeDeviceTest, public ::testing::WithParamInterface<VidsCase> {};

TEST_P(NvidiaVertexInputTest, NeedsTheOptInAndANewEnoughDriver) {
    const VidsCase& c = GetParam();
    gpu().driver.driverID = VK_DRIVER_ID_NVIDIA_PROPRIETARY;
    gpu().properties.driverVersion = c.version;
    AddExtensions(gpu(), {"VK_EXT_vertex_input_dynamic_state"});
    auto vids = Structure<VkPhysicalDeviceVertexInputDynamicStateFeaturesEXT>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VERTEX_INPUT_DYNAMIC_STATE_FEATURES_EXT);
    vids.vertexInputDynamicState = VK_TRUE;
    gpu().SetFeature(vids);
    if (c.opt_in != nullptr) {
        setenv("VELM_NVIDIA_VIDS", c.opt_in, 1);
    }
    Device& dev = Make();
    EXPECT_EQ(dev.IsEnabled(Ext::VertexInputDynamicState), c.kept);
    EXPECT_EQ(log.Count("Warning", "Disabling broken VK_EXT_vertex_input_dynamic_state"), c.kept ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Versions, NvidiaVertexInputTest,
                         ::testing::Values(VidsCase{NvidiaVersion(580, 119, 1), "1", false},
                                           VidsCase{NvidiaVersion(580, 119, 2), "1", true},
                                           VidsCase{NvidiaVersion(580, 119, 2), nullptr, false},
                                           VidsCase{NvidiaVersion(581, 0, 0), "10", true}),
    [](const auto& info) { return CaseIndex(info); });

TEST_F(FakeDeviceTest, IntelAlwaysLosesVertexInputDynamicState) {
    gpu().driver.driverID = VK_DRIVER_ID_INTEL_PROPRIETARY_WINDOWS;
    AddExtensions(gpu(), {"VK_EXT_vertex_input_dynamic_state"});
    auto vids = Structure<VkPhysicalDeviceVertexInputDynamicStateFeaturesEXT>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VERTEX_INPUT_DYNAMIC_STATE_FEATURES_EXT);
    vids.vertexInputDynamicState = VK_TRUE;
    gpu().SetFeature(vids);
    Device& dev = Make();
    EXPECT_FALSE(dev.IsEnabled(Ext::VertexInputDynamicState));
    EXPECT_TRUE(dev.float16_broken); // "Intel has broken float16 math"
    EXPECT_FALSE(dev.non_intel_driver);
}

struct AftermathCase {
    const char* variable;
    const char* shader_errors;
    std::uint32_t flags; // 0: no diagnostics structure
    const char* warning;
};

void PrintTo(const AftermathCase& c, std::ostream* os) {
    *os << "VELM_RI2_AFTERMATH=" << c.variable
        << " VELM_AFTERMATH_SHADER_ERRORS=" << (c.shader_errors ? c.shader_errors : "(unset)");
}

class AftermathTest : public FakeDeviceTest, public ::testing::WithParamInterface<AftermathCase> {};

TEST_P(AftermathTest, VariableOverridesTheSettingOnlyWithAValue) {
    const AftermathCase& c = GetParam();
    AddExtensions(gpu(), {"VK_NV_device_diagnostics_config"});
    setenv("VELM_RI2_AFTERMATH", c.variable, 1);
    if (c.shader_errors != nullptr) {
        setenv("VELM_AFTERMATH_SHADER_ERRORS", c.shader_errors, 1);
    }
    Device& dev = Make();
    ASSERT_FALSE(driver.created.chain.empty());
    if (c.flags != 0) {
        EXPECT_EQ(driver.created.chain.front(), VK_STRUCTURE_TYPE_DEVICE_DIAGNOSTICS_CONFIG_CREATE_INFO_NV);
        EXPECT_EQ(driver.created.diagnostics_flags, c.flags);
        EXPECT_TRUE(dev.UsesDeviceDiagnostics());
    } else {
        EXPECT_EQ(driver.created.chain.front(), VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2);
    }
    EXPECT_EQ(log.Count("Warning", "(setting says off)"), c.warning != nullptr ? 1u : 0u);
    if (c.warning != nullptr) {
        EXPECT_EQ(log.Count("Warning", c.warning), 1u);
    }
    EXPECT_EQ(log.Count("Warning", "Aftermath shader error reporting enabled"), c.flags == 15 ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Values, AftermathTest,
    ::testing::Values(
        AftermathCase{"1", nullptr, 7, "VELM_RI2_AFTERMATH=1: device diagnostics on (setting says off)"},
        AftermathCase{"1", "1", 15, "VELM_RI2_AFTERMATH=1: device diagnostics on (setting says off)"},
        AftermathCase{"0", "1", 0, nullptr}, AftermathCase{"x", nullptr, 0, nullptr}),
    [](const auto& info) { return CaseIndex(info); });

std::vector<std::uint8_t> CoopmatEntry(std::uint32_t n, VkBool32 saturating, VkScopeKHR scope) {
    VkCooperativeMatrixPropertiesKHR e{};
    e.MSize = 16;
    e.NSize = n;
    e.KSize = 16;
    e.AType = e.BType = e.CType = e.ResultType = VK_COMPONENT_TYPE_FLOAT16_KHR;
    e.saturatingAccumulation = saturating;
    e.scope = scope;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&e) + sizeof(VkBaseOutStructure);
    return std::vector<std::uint8_t>(bytes, bytes + sizeof(e) - sizeof(VkBaseOutStructure));
}

struct CoopmatCase {
    const char* variable;
    bool matching_entry;
    const char* message;
};

void PrintTo(const CoopmatCase& c, std::ostream* os) {
    *os << "VELM_N2VEL_COOPMAT=" << (c.variable ? c.variable : "(unset)")
        << (c.matching_entry ? " with" : " without") << " the 16x8x16 shape";
}

class CooperativeMatrixTest : public FakeDeviceTest, public ::testing::WithParamInterface<CoopmatCase> {};

TEST_P(CooperativeMatrixTest, ProbeFindsOnlyTheSubgroupShape) {
    const CoopmatCase& c = GetParam();
    AddExtensions(gpu(), {"VK_KHR_cooperative_matrix", "VK_EXT_shader_float8"});
    auto features = Structure<VkPhysicalDeviceCooperativeMatrixFeaturesKHR>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_COOPERATIVE_MATRIX_FEATURES_KHR);
    features.cooperativeMatrix = VK_TRUE;
    gpu().SetFeature(features);
    auto props = Structure<VkPhysicalDeviceCooperativeMatrixPropertiesKHR>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_COOPERATIVE_MATRIX_PROPERTIES_KHR);
    props.cooperativeMatrixSupportedStages = VK_SHADER_STAGE_COMPUTE_BIT;
    gpu().SetProperty(props);
    // Near misses: saturating, workgroup scope, another N.
    gpu().coopmat = {CoopmatEntry(8, VK_TRUE, VK_SCOPE_SUBGROUP_KHR),
                     CoopmatEntry(8, VK_FALSE, VK_SCOPE_WORKGROUP_KHR),
                     CoopmatEntry(16, VK_FALSE, VK_SCOPE_SUBGROUP_KHR)};
    if (c.matching_entry) {
        gpu().coopmat.push_back(CoopmatEntry(8, VK_FALSE, VK_SCOPE_SUBGROUP_KHR));
    }
    if (c.variable != nullptr) {
        setenv("VELM_N2VEL_COOPMAT", c.variable, 1);
    }
    Device& dev = Make();
    EXPECT_EQ(log.Count("Info", c.message), 1u);
    const bool found = std::string{c.message}.ends_with("yes");
    EXPECT_EQ(dev.coopmat_f16_16x8x16, found);
    EXPECT_EQ(dev.IsEnabled(Ext::CooperativeMatrix), found);
    EXPECT_FALSE(dev.IsEnabled(Ext::ShaderFloat8));
}

INSTANTIATE_TEST_SUITE_P(
    Values, CooperativeMatrixTest,
    ::testing::Values(CoopmatCase{nullptr, true, "Cooperative matrix f16 16x8x16 for HMMA: yes"},
                      CoopmatCase{"", true, "Cooperative matrix f16 16x8x16 for HMMA: yes"},
                      CoopmatCase{"00", true, "Cooperative matrix f16 16x8x16 for HMMA: yes"},
                      CoopmatCase{"0", true, "Cooperative matrix f16 16x8x16 for HMMA: no (VELM_N2VEL_COOPMAT=0)"},
                      CoopmatCase{nullptr, false, "Cooperative matrix f16 16x8x16 for HMMA: no"}),
    [](const auto& info) { return CaseIndex(info); });

} // namespace
