#pragma once
// A fake Vulkan driver behind a fake Common::DynamicLibrary: the library's
// vkGetInstanceProcAddr answers from the tables below and every lookup and
// call is logged, so tests can drive the renderer's Vulkan layer into any
// driver answer.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#ifndef VK_NO_PROTOTYPES
#define VK_NO_PROTOTYPES
#endif
#include <vulkan/vulkan.h>

namespace FakeVulkan {

struct Gpu {
    VkPhysicalDeviceProperties properties{};
    VkPhysicalDeviceDriverProperties driver{};
    VkPhysicalDeviceFeatures features{};
    std::vector<std::string> extensions;
    std::vector<VkFormat> formats; // supported as optimal-tiling sampled images
    VkPhysicalDeviceMemoryProperties memory{};
    std::vector<VkQueueFamilyProperties> queue_families;
    VkSurfaceCapabilitiesKHR surface_capabilities{};
    std::vector<VkSurfaceFormatKHR> surface_formats;
    std::vector<VkPresentModeKHR> present_modes;
    VkBool32 surface_support = VK_TRUE;
};

// Which libraries the fake Common::DynamicLibrary can open, and whether they
// export vkGetInstanceProcAddr.
struct Loader {
    std::set<std::string> libraries{"libvulkan.so.1", "libvulkan.so"};
    bool exports_get_instance_proc_addr = true;
    std::vector<std::string> opened; // every Open attempt, in order
};

struct Driver {
    // Entry points that every lookup answers with null.
    std::set<std::string> missing;
    // Entries without an implementation answer a distinct, never-called
    // address instead of null.
    bool answer_unimplemented = false;

    std::uint32_t instance_version = VK_API_VERSION_1_3;
    std::vector<std::string> instance_extensions{"VK_KHR_surface", "VK_KHR_xlib_surface",
                                                 "VK_EXT_swapchain_colorspace",
                                                 "VK_EXT_debug_utils"};
    std::vector<std::string> layers{"VK_LAYER_KHRONOS_validation"};
    std::vector<Gpu> gpus;

    // A result for a call by name; calls not listed succeed.
    std::map<std::string, VkResult> results;

    // What the last vkCreateInstance was asked.
    std::uint32_t requested_api_version = 0;
    std::vector<std::string> requested_extensions;
    std::vector<std::string> requested_layers;

    std::vector<std::string> lookups; // "instance:<name>" or "device:<name>"
    std::vector<std::string> calls;

    bool Looked(const std::string& name) const;
    bool Called(const std::string& name) const;
    std::size_t CallCount(const std::string& name) const;
    VkResult ResultOf(const std::string& name) const;
};

Loader& GetLoader();
Driver& GetDriver();
// Fresh loader and driver state.
void Reset();

// The fake's handles.
VkInstance FakeInstance();
VkDevice FakeDevice();

PFN_vkVoidFunction GetInstanceProcAddr(VkInstance instance, const char* name);
PFN_vkVoidFunction GetDeviceProcAddr(VkDevice device, const char* name);

Gpu MakeGpu(const char* name, std::uint32_t vendor, VkPhysicalDeviceType type);

} // namespace FakeVulkan
