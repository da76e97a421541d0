// The Vulkan layer against a fake driver: bring-up failures, the dispatch
// tables, result names, adapter order and the handles' error rules.
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_vulkan.h"
#include "video_core/vulkan_common/vulkan_instance.h"
#include "video_core/vulkan_common/vulkan_library.h"
#include "video_core/vulkan_common/vulkan_surface.h"
#include "video_core/vulkan_common/vulkan_wrapper.h"
#include "vulkan_test_support.h"

namespace {

#include "expected_dispatch_names.inc"

using Core::Frontend::WindowSystemType;
using Vulkan::vk::Exception;

class FakeDriverTest : public ::testing::Test {
protected:
    FakeDriverTest() {
        FakeVulkan::Reset();
    }
    FakeVulkan::Driver& driver = FakeVulkan::GetDriver();
    FakeVulkan::Loader& loader = FakeVulkan::GetLoader();
    vulkan_test::LogScope log;
    Vulkan::vk::InstanceDispatch dld;

    Vulkan::vk::Instance Create(WindowSystemType type = WindowSystemType::Headless,
                                bool validation = false) {
        const auto library = Vulkan::OpenLibrary();
        return Vulkan::CreateInstance(*library, dld, VK_API_VERSION_1_1, type, validation);
    }

    // Runs creation, expecting it to throw `result`.
    void ExpectThrows(VkResult result, WindowSystemType type = WindowSystemType::Headless) {
        try {
            Create(type);
            ADD_FAILURE() << "no exception";
        } catch (const Exception& e) {
            EXPECT_EQ(e.GetResult(), result);
            EXPECT_STREQ(e.what(), Vulkan::vk::ToString(result));
        }
    }
};

TEST_F(FakeDriverTest, BringUpFailuresAreLoggedAtErrorAndThrown) {
    struct Case {
        const char* what;
        void (*arrange)(FakeVulkan::Loader&, FakeVulkan::Driver&);
        VkResult result;
        const char* message;
    };
    const Case cases[] = {
        {"library not open",
         [](FakeVulkan::Loader& l, FakeVulkan::Driver&) { l.libraries.clear(); },
         VK_ERROR_INITIALIZATION_FAILED, "Vulkan library not available"},
        {"no export",
         [](FakeVulkan::Loader& l, FakeVulkan::Driver&) { l.exports_get_instance_proc_addr = false; },
         VK_ERROR_INITIALIZATION_FAILED, "vkGetInstanceProcAddr not present in Vulkan"},
        {"loader entry missing",
         [](FakeVulkan::Loader&, FakeVulkan::Driver& d) {
             d.missing.insert("vkEnumerateInstanceLayerProperties");
         },
         VK_ERROR_INITIALIZATION_FAILED, "Failed to load Vulkan function pointers"},
        {"no vkEnumerateInstanceVersion",
         [](FakeVulkan::Loader&, FakeVulkan::Driver& d) { d.missing.insert("vkEnumerateInstanceVersion"); },
         VK_ERROR_INCOMPATIBLE_DRIVER, "Vulkan 1.0 is not supported, 1.1 is required"},
        {"extension query fails",
         [](FakeVulkan::Loader&, FakeVulkan::Driver& d) {
             d.results["vkEnumerateInstanceExtensionProperties"] = VK_ERROR_OUT_OF_HOST_MEMORY;
         },
         VK_ERROR_EXTENSION_NOT_PRESENT, "Failed to query instance extension properties"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeVulkan::Reset();
        c.arrange(loader, driver);
        const std::size_t before = log.Count("Error", c.message);
        ExpectThrows(c.result);
        EXPECT_EQ(log.Count("Error", c.message), before + 1) << log.Text();
        EXPECT_FALSE(driver.Called("vkCreateInstance"));
    }
}

TEST_F(FakeDriverTest, FailingVersionQueryAssumesVulkan11AndCreationGoesOn) {
    driver.results["vkEnumerateInstanceVersion"] = VK_ERROR_OUT_OF_HOST_MEMORY;
    const auto instance = Create();
    EXPECT_TRUE(instance);
    EXPECT_EQ(log.Count("Error", "vkEnumerateInstanceVersion returned "
                                 "VK_ERROR_OUT_OF_HOST_MEMORY, assuming Vulkan 1.1"),
              1u);
    EXPECT_EQ(Vulkan::vk::AvailableVersion(dld), VK_API_VERSION_1_1);
}

TEST_F(FakeDriverTest, MissingInstanceEntryDestroysTheNewInstance) {
    driver.missing.insert("vkGetPhysicalDeviceQueueFamilyProperties");
    ExpectThrows(VK_ERROR_INITIALIZATION_FAILED);
    EXPECT_EQ(log.Count("Error", "Failed to load Vulkan instance function pointers"), 1u);
    EXPECT_EQ(driver.CallCount("vkCreateInstance"), 1u);
    EXPECT_EQ(driver.CallCount("vkDestroyInstance"), 1u);
}

TEST_F(FakeDriverTest, InstanceWithoutDestroyEntryIsRefused) {
    driver.missing.insert("vkDestroyInstance");
    ExpectThrows(VK_ERROR_INITIALIZATION_FAILED);
    EXPECT_FALSE(driver.Called("vkDestroyInstance"));
}

TEST_F(FakeDriverTest, ApplicationAsksForVulkan13WhateverTheLoaderReports) {
    driver.instance_version = VK_API_VERSION_1_1;
    const auto instance = Create();
    EXPECT_EQ(driver.requested_api_version, VK_API_VERSION_1_3);
}

TEST_F(FakeDriverTest, ExtensionListFollowsWindowTypeAndOffers) {
    {
        const auto instance = Create(WindowSystemType::Headless);
        // The colour-space extension brings the surface extension it needs.
        const std::vector<std::string> expected{"VK_KHR_surface", "VK_EXT_swapchain_colorspace"};
        EXPECT_EQ(driver.requested_extensions, expected);
        EXPECT_TRUE(driver.requested_layers.empty());
    }
    {
        FakeVulkan::Reset();
        driver.instance_extensions = {"VK_KHR_surface", "VK_KHR_xlib_surface"};
        const auto instance = Create(WindowSystemType::Headless);
        EXPECT_TRUE(driver.requested_extensions.empty());
        EXPECT_EQ(log.Count("Error", "Required instance extension VK_EXT_swapchain_colorspace is "
                                     "not available"),
                  1u);
    }
    {
        FakeVulkan::Reset();
        const auto instance = Create(WindowSystemType::Xlib);
        const std::vector<std::string> expected{"VK_KHR_xlib_surface", "VK_KHR_surface",
                                                "VK_EXT_swapchain_colorspace"};
        EXPECT_EQ(driver.requested_extensions, expected);
    }
    {
        // A type without presentation still gets the surface extension.
        FakeVulkan::Reset();
        const std::size_t before = log.Count("Error", "Presentation not supported on this platform");
        const auto instance = Create(static_cast<WindowSystemType>(7));
        EXPECT_EQ(log.Count("Error", "Presentation not supported on this platform"), before + 1);
        const std::vector<std::string> expected{"VK_KHR_surface", "VK_EXT_swapchain_colorspace"};
        EXPECT_EQ(driver.requested_extensions, expected);
    }
    {
        // The Win32 surface extension is not offered here: creation ends.
        FakeVulkan::Reset();
        ExpectThrows(VK_ERROR_EXTENSION_NOT_PRESENT, WindowSystemType::Windows);
        EXPECT_EQ(log.Count("Error", "Required instance extension VK_KHR_win32_surface is not available"),
                  1u);
    }
}

TEST_F(FakeDriverTest, ValidationDropsAnAbsentLayerOnce) {
    driver.layers.clear();
    const auto instance = Create(WindowSystemType::Headless, true);
    EXPECT_EQ(log.Count("Error", "Layer VK_LAYER_KHRONOS_validation not available, removing it"), 1u);
    EXPECT_TRUE(driver.requested_layers.empty());
    const std::vector<std::string> expected{"VK_EXT_debug_utils", "VK_KHR_surface",
                                            "VK_EXT_swapchain_colorspace"};
    EXPECT_EQ(driver.requested_extensions, expected);

    FakeVulkan::Reset();
    driver.results["vkEnumerateInstanceLayerProperties"] = VK_ERROR_OUT_OF_HOST_MEMORY;
    const auto second = Create(WindowSystemType::Headless, true);
    EXPECT_EQ(log.Count("Error", "Failed to query layer properties, disabling layers"), 1u);
    EXPECT_TRUE(driver.requested_layers.empty());
}

TEST_F(FakeDriverTest, LayerListChangingBetweenCallsGivesNothing) {
    // The driver reports more layers on the fill call than the count said.
    driver.layers = {"A", "B"};
    driver.results["vkEnumerateInstanceLayerProperties"] = VK_SUCCESS;
    dld.vkGetInstanceProcAddr = &FakeVulkan::GetInstanceProcAddr;
    ASSERT_TRUE(Vulkan::vk::LoadGlobalEntryPoints(dld));
    std::uint32_t count = 0;
    dld.vkEnumerateInstanceLayerProperties(&count, nullptr);
    ASSERT_EQ(count, 2u);
    driver.results["vkEnumerateInstanceLayerProperties"] = VK_INCOMPLETE;
    EXPECT_FALSE(Vulkan::vk::EnumerateInstanceLayerProperties(dld).has_value());
    driver.results.clear();
    const auto layers = Vulkan::vk::EnumerateInstanceLayerProperties(dld);
    ASSERT_TRUE(layers.has_value());
    EXPECT_EQ(layers->size(), 2u);
}

TEST_F(FakeDriverTest, OpenLibraryTriesTheVersionedNameFirst) {
    {
        const auto library = Vulkan::OpenLibrary();
        EXPECT_TRUE(library->IsOpen());
        EXPECT_EQ(loader.opened, std::vector<std::string>{"libvulkan.so.1"});
        EXPECT_EQ(log.Count("Debug", "Trying Vulkan library: libvulkan.so.1"), 1u);
        EXPECT_EQ(log.Count("Debug", "Trying Vulkan library (second attempt): libvulkan.so"), 0u);
    }
    loader.libraries = {"libvulkan.so"};
    loader.opened.clear();
    const auto library = Vulkan::OpenLibrary();
    EXPECT_TRUE(library->IsOpen());
    const std::vector<std::string> expected{"libvulkan.so.1", "libvulkan.so"};
    EXPECT_EQ(loader.opened, expected);
    EXPECT_EQ(log.Count("Debug", "Trying Vulkan library (second attempt): libvulkan.so"), 1u);
    // The second attempt's library is the one instance creation uses.
    EXPECT_NO_THROW(Vulkan::CreateInstance(*library, dld, VK_API_VERSION_1_1));
}

// Entry i of a table as the address it holds.
template <typename Table>
PFN_vkVoidFunction Entry(const Table& table, std::size_t i) {
    PFN_vkVoidFunction fn;
    std::memcpy(&fn, reinterpret_cast<const char*>(&table) + i * sizeof(fn), sizeof(fn));
    return fn;
}

TEST_F(FakeDriverTest, TablesHoldTheirEntriesInOrder) {
    static_assert(std::size(kInstanceEntryNames) == 30);
    static_assert(std::size(kDeviceEntryNames) == 171);
    static_assert(sizeof(Vulkan::vk::InstanceDispatch) == 30 * sizeof(void*));
    static_assert(sizeof(Vulkan::vk::DeviceDispatch) == (30 + 171) * sizeof(void*));
    driver.answer_unimplemented = true;
    const auto instance = Create();
    for (std::size_t i = 0; i < 30; ++i) {
        SCOPED_TRACE(kInstanceEntryNames[i]);
        const auto expected = FakeVulkan::GetInstanceProcAddr(*instance, kInstanceEntryNames[i]);
        ASSERT_NE(expected, nullptr);
        EXPECT_EQ(Entry(dld, i), expected);
    }
    Vulkan::vk::DeviceDispatch device_dld;
    static_cast<Vulkan::vk::InstanceDispatch&>(device_dld) = dld;
    const VkDeviceQueueCreateInfo queue_ci{};
    const auto device =
        Vulkan::vk::Device::Create(nullptr, queue_ci, {}, nullptr, device_dld);
    for (std::size_t i = 0; i < 171; ++i) {
        SCOPED_TRACE(kDeviceEntryNames[i]);
        const auto expected = FakeVulkan::GetDeviceProcAddr(*device, kDeviceEntryNames[i]);
        ASSERT_NE(expected, nullptr);
        EXPECT_EQ(Entry(device_dld, 30 + i), expected);
    }
}

TEST_F(FakeDriverTest, InstanceWithoutSurfaceExtensionLoadsWithNullSurfaceEntries) {
    for (const char* name : {"vkDestroySurfaceKHR", "vkGetPhysicalDeviceSurfaceSupportKHR",
                             "vkGetPhysicalDeviceSurfaceCapabilitiesKHR",
                             "vkGetPhysicalDeviceSurfaceFormatsKHR",
                             "vkGetPhysicalDeviceSurfacePresentModesKHR"}) {
        driver.missing.insert(name);
    }
    const auto instance = Create();
    EXPECT_EQ(dld.vkDestroySurfaceKHR, nullptr);
    EXPECT_EQ(dld.vkGetPhysicalDeviceSurfaceSupportKHR, nullptr);
    EXPECT_NE(dld.vkCreateDevice, nullptr);
}

class DeviceTableTest : public FakeDriverTest {
protected:
    Vulkan::vk::DeviceDispatch device_dld;
    Vulkan::vk::Device MakeDevice() {
        static_cast<Vulkan::vk::InstanceDispatch&>(device_dld) = dld;
        const VkDeviceQueueCreateInfo queue_ci{};
        return Vulkan::vk::Device::Create(nullptr, queue_ci, {}, nullptr, device_dld);
    }
    Vulkan::vk::Instance instance = Create();
};

TEST_F(DeviceTableTest, IndirectCountEntriesComeFromTheKhrNamesOnlyWhenCoreIsAbsent) {
    driver.answer_unimplemented = true;
    driver.missing = {"vkCmdDrawIndirectCount", "vkCmdDrawIndexedIndirectCount"};
    {
        const auto device = MakeDevice();
        EXPECT_EQ(device_dld.vkCmdDrawIndirectCount,
                  reinterpret_cast<PFN_vkCmdDrawIndirectCount>(
                      FakeVulkan::GetDeviceProcAddr(*device, "vkCmdDrawIndirectCountKHR")));
        EXPECT_EQ(device_dld.vkCmdDrawIndexedIndirectCount,
                  reinterpret_cast<PFN_vkCmdDrawIndexedIndirectCount>(
                      FakeVulkan::GetDeviceProcAddr(*device, "vkCmdDrawIndexedIndirectCountKHR")));
        EXPECT_NE(device_dld.vkCmdDrawIndexedIndirectCount, nullptr);
    }
    driver.missing.clear();
    driver.lookups.clear();
    const auto device = MakeDevice();
    EXPECT_EQ(device_dld.vkCmdDrawIndirectCount,
              reinterpret_cast<PFN_vkCmdDrawIndirectCount>(
                  FakeVulkan::GetDeviceProcAddr(*device, "vkCmdDrawIndirectCount")));
    EXPECT_FALSE(driver.Looked("vkCmdDrawIndirectCountKHR"));
    EXPECT_FALSE(driver.Looked("vkCmdDrawIndexedIndirectCountKHR"));
}

TEST_F(DeviceTableTest, WaitSemaphoresIsOnlyAliasedWithTheCounterValue) {
    driver.answer_unimplemented = true;
    driver.missing = {"vkWaitSemaphores", "vkWaitSemaphoresKHR"};
    {
        const auto device = MakeDevice();
        EXPECT_NE(device_dld.vkGetSemaphoreCounterValue, nullptr);
        EXPECT_EQ(device_dld.vkWaitSemaphores, nullptr);
        EXPECT_FALSE(driver.Looked("vkWaitSemaphoresKHR"));
    }
    // Only the extension names: both entries come from them.
    driver.missing = {"vkWaitSemaphores", "vkGetSemaphoreCounterValue", "vkResetQueryPool",
                      "vkCmdPipelineBarrier2", "vkQueueSubmit2", "vkCreateRenderPass2"};
    const auto device = MakeDevice();
    const auto alias = [&](const char* name) { return FakeVulkan::GetDeviceProcAddr(*device, name); };
    EXPECT_EQ(reinterpret_cast<PFN_vkVoidFunction>(device_dld.vkWaitSemaphores), alias("vkWaitSemaphoresKHR"));
    EXPECT_EQ(reinterpret_cast<PFN_vkVoidFunction>(device_dld.vkGetSemaphoreCounterValue),
              alias("vkGetSemaphoreCounterValueKHR"));
    EXPECT_EQ(reinterpret_cast<PFN_vkVoidFunction>(device_dld.vkResetQueryPool), alias("vkResetQueryPoolEXT"));
    EXPECT_EQ(reinterpret_cast<PFN_vkVoidFunction>(device_dld.vkCmdPipelineBarrier2),
              alias("vkCmdPipelineBarrier2KHR"));
    EXPECT_EQ(reinterpret_cast<PFN_vkVoidFunction>(device_dld.vkQueueSubmit2), alias("vkQueueSubmit2KHR"));
    EXPECT_EQ(reinterpret_cast<PFN_vkVoidFunction>(device_dld.vkCreateRenderPass2),
              alias("vkCreateRenderPass2KHR"));
}

TEST(ResultNames, EveryListedResultHasItsNameAndOthersAreUnhandled) {
    const std::map<std::string, int> expected{
#include "expected_results.inc"
    };
    ASSERT_EQ(expected.size(), 50u);
    for (const auto& [name, value] : expected) {
        EXPECT_STREQ(Vulkan::vk::ToString(static_cast<VkResult>(value)), name.c_str());
        EXPECT_STREQ(Exception(static_cast<VkResult>(value)).what(), name.c_str());
    }
    for (const int value : {7, -14, 1000001004, -1000482000, 0x7FFFFFFF}) {
        EXPECT_STREQ(Vulkan::vk::ToString(static_cast<VkResult>(value)), "Unhandled VkResult")
            << value;
    }
}

class AdapterOrderTest : public FakeDriverTest {
protected:
    std::vector<std::string> Order() {
        const auto instance = Create();
        std::vector<std::string> names;
        for (VkPhysicalDevice pd : instance.EnumeratePhysicalDevices()) {
            const auto props = Vulkan::vk::PhysicalDevice(pd, dld).GetProperties();
            names.emplace_back(props.deviceName);
        }
        return names;
    }
    void Gpus(std::vector<FakeVulkan::Gpu> gpus) {
        driver.gpus = std::move(gpus);
    }
};

constexpr auto kDiscrete = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
constexpr auto kIntegrated = VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
using FakeVulkan::MakeGpu;

TEST_F(AdapterOrderTest, PreferenceRules) {
    struct Case {
        const char* what;
        std::vector<FakeVulkan::Gpu> gpus;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases{
        {"NVIDIA discrete before Intel integrated",
         {MakeGpu("Intel UHD", 0x8086, kIntegrated), MakeGpu("GeForce", 0x10DE, kDiscrete)},
         {"GeForce", "Intel UHD"}},
        {"same, other driver order",
         {MakeGpu("GeForce", 0x10DE, kDiscrete), MakeGpu("Intel UHD", 0x8086, kIntegrated)},
         {"GeForce", "Intel UHD"}},
        {"Microsoft last even when NVIDIA discrete",
         {MakeGpu("Microsoft Basic Render", 0x10DE, kDiscrete), MakeGpu("Intel UHD", 0x8086, kIntegrated),
          MakeGpu("llvmpipe", 0x10005, VK_PHYSICAL_DEVICE_TYPE_CPU)},
         {"Intel UHD", "llvmpipe", "Microsoft Basic Render"}},
        {"AMD integrated before Intel discrete",
         {MakeGpu("Arc", 0x8086, kDiscrete), MakeGpu("Radeon Graphics", 0x1002, kIntegrated)},
         {"Radeon Graphics", "Arc"}},
        {"higher final digit first",
         {MakeGpu("GPU 1", 0x10DE, kDiscrete), MakeGpu("GPU 2", 0x10DE, kDiscrete)},
         {"GPU 2", "GPU 1"}},
        {"longer of a prefix pair first",
         {MakeGpu("RTX 4090", 0x10DE, kDiscrete), MakeGpu("RTX 4090 D", 0x10DE, kDiscrete)},
         {"RTX 4090 D", "RTX 4090"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeVulkan::Reset();
        Gpus(c.gpus);
        EXPECT_EQ(Order(), c.expected);
    }
}

TEST_F(AdapterOrderTest, EqualDevicesKeepTheDriversOrder) {
    Gpus({MakeGpu("Twin", 0x10DE, kDiscrete), MakeGpu("Twin", 0x10DE, kDiscrete)});
    driver.gpus[0].properties.deviceID = 1;
    driver.gpus[1].properties.deviceID = 2;
    const auto instance = Create();
    const auto devices = instance.EnumeratePhysicalDevices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(Vulkan::vk::PhysicalDevice(devices[0], dld).GetProperties().deviceID, 1u);
    EXPECT_EQ(Vulkan::vk::PhysicalDevice(devices[1], dld).GetProperties().deviceID, 2u);
}

TEST_F(AdapterOrderTest, EnumerationFailuresThrowAndAnEmptyListIsAnswer) {
    EXPECT_TRUE(Order().empty());
    Gpus({MakeGpu("A", 1, kDiscrete)});
    driver.results["vkEnumeratePhysicalDevices"] = VK_ERROR_INITIALIZATION_FAILED;
    EXPECT_THROW(Order(), Exception);
}

TEST(DriverShortName, KnownIdsAndTheDriversOwnText) {
    const std::vector<std::pair<int, std::string>> cases{
        {13, "llvmpipe"}, {28, "KosmicKrisp"}, {26, "HoneyKrisp"}, {4, "Nvidia"},
        {27, "Emulation driver"}, {11, "Emulation driver"}, {999, "Emulation driver"}};
    for (const auto& [id, name] : cases) {
        VkPhysicalDeviceDriverProperties props{};
        props.driverID = static_cast<VkDriverId>(id);
        std::strcpy(props.driverName, "Emulation driver");
        EXPECT_EQ(Vulkan::vk::DriverShortName(props), name) << id;
    }
    // A name that fills the whole field without a terminator stays inside it.
    VkPhysicalDeviceDriverProperties full{};
    full.driverID = static_cast<VkDriverId>(27);
    std::memset(full.driverName, 'x', sizeof(full.driverName));
    EXPECT_EQ(Vulkan::vk::DriverShortName(full).size(), sizeof(full.driverName));
}

TEST_F(DeviceTableTest, HandleErrorRules) {
    const auto device = MakeDevice();
    const Vulkan::vk::DescriptorPool pool(reinterpret_cast<VkDescriptorPool>(std::uintptr_t{0xd0}),
                                          *device, device_dld);
    const VkDescriptorSetAllocateInfo ai{
        .sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO,
        .descriptorPool = *pool,
        .descriptorSetCount = 2,
    };
    driver.results["vkAllocateDescriptorSets"] = VK_ERROR_OUT_OF_DEVICE_MEMORY;
    try {
        (void)pool.Allocate(ai);
        ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "VK_ERROR_OUT_OF_DEVICE_MEMORY");
    }
    for (const VkResult full : {VK_ERROR_OUT_OF_POOL_MEMORY, VK_ERROR_FRAGMENTED_POOL}) {
        driver.results["vkAllocateDescriptorSets"] = full;
        Vulkan::vk::DescriptorSets sets;
        EXPECT_NO_THROW(sets = pool.Allocate(ai));
        EXPECT_TRUE(sets.IsOutOfPoolMemory());
        EXPECT_EQ(sets.size(), 0u);
    }
    driver.results.erase("vkAllocateDescriptorSets");
    const auto sets = pool.Allocate(ai);
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_NE(sets[1], nullptr);

    driver.results["vkCreateGraphicsPipelines"] = VK_INCOMPLETE;
    {
        const VkGraphicsPipelineCreateInfo ci{};
        const auto pipeline = device.CreateGraphicsPipeline(ci);
        EXPECT_TRUE(pipeline);
    }
    EXPECT_EQ(driver.CallCount("vkDestroyPipeline"), 1u);
    driver.results["vkCreateGraphicsPipelines"] = VK_ERROR_OUT_OF_HOST_MEMORY;
    EXPECT_THROW(device.CreateGraphicsPipeline(VkGraphicsPipelineCreateInfo{}), Exception);

    // Pool allocations free only their host array; the pool is left alone.
    driver.calls.clear();
    {
        Vulkan::vk::Pipeline empty_pipeline;
        Vulkan::vk::Fence empty_fence;
        Vulkan::vk::Buffer empty_buffer;
        Vulkan::vk::Image empty_image;
        Vulkan::vk::Pipeline moved_from(reinterpret_cast<VkPipeline>(std::uintptr_t{0x77}), *device,
                                        device_dld);
        Vulkan::vk::Pipeline moved_to = std::move(moved_from);
        (void)moved_to;
    }
    // Only the moved-to pipeline is released, once.
    EXPECT_EQ(driver.calls, std::vector<std::string>{"vkDestroyPipeline"});

    // Naming does nothing while vkSetDebugUtilsObjectNameEXT is not loaded.
    ASSERT_EQ(device_dld.vkSetDebugUtilsObjectNameEXT, nullptr);
    const Vulkan::vk::Fence fence(reinterpret_cast<VkFence>(std::uintptr_t{0xfe}), *device, device_dld);
    EXPECT_NO_THROW(fence.SetObjectNameEXT("unnamed"));
}

TEST_F(DeviceTableTest, SurfaceQueries) {
    driver.gpus = {MakeGpu("A", 1, kDiscrete)};
    driver.gpus[0].surface_support = VK_FALSE;
    const auto devices = instance.EnumeratePhysicalDevices();
    ASSERT_EQ(devices.size(), 1u);
    const Vulkan::vk::PhysicalDevice pd(devices[0], dld);
    const auto surface = reinterpret_cast<VkSurfaceKHR>(std::uintptr_t{0x5f});
    EXPECT_FALSE(pd.GetSurfaceSupportKHR(0, surface));
    driver.gpus[0].surface_support = VK_TRUE;
    EXPECT_TRUE(pd.GetSurfaceSupportKHR(0, surface));
    driver.results["vkGetPhysicalDeviceSurfaceSupportKHR"] = VK_ERROR_SURFACE_LOST_KHR;
    EXPECT_THROW(pd.GetSurfaceSupportKHR(0, surface), Exception);
    driver.results["vkGetPhysicalDeviceSurfaceFormatsKHR"] = VK_ERROR_SURFACE_LOST_KHR;
    EXPECT_THROW(pd.GetSurfaceFormatsKHR(surface), Exception);
    EXPECT_TRUE(pd.GetToolProperties().empty()); // entry not loaded
}

TEST_F(FakeDriverTest, SurfaceCreationFailures) {
    const auto instance = Create(WindowSystemType::Xlib);
    Core::Frontend::EmuWindow::NativeWindowInfo info;
    info.type = WindowSystemType::Headless;
    try {
        (void)Vulkan::CreateSurface(instance, info);
        ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.GetResult(), VK_ERROR_INITIALIZATION_FAILED);
    }
    EXPECT_EQ(log.Count("Error", "Presentation not supported on this platform"), 1u);
    // A driver without the Xlib entry point.
    info.type = WindowSystemType::Xlib;
    EXPECT_THROW((void)Vulkan::CreateSurface(instance, info), Exception);
    EXPECT_EQ(log.Count("Error", "Failed to initialize Xlib surface"), 1u);
}

} // namespace
