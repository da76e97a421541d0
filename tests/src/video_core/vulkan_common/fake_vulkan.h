#pragma once
// A fake Vulkan driver behind a fake Common::DynamicLibrary: the library's
// vkGetInstanceProcAddr answers from the tables below and every lookup and
// call is logged, so tests can drive the renderer's Vulkan layer into any
// driver answer.

#include <cstdint>
#include <cstring>
#include <functional>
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
    // Queue families that can present, when not all can.
    std::set<std::uint32_t> present_families;

    // Extension structures the driver fills into a queried chain, by sType:
    // the bytes after sType and pNext.
    std::map<VkStructureType, std::vector<std::uint8_t>> feature_structs;
    std::map<VkStructureType, std::vector<std::uint8_t>> property_structs;
    // Per-format answers; formats not listed fall back to `formats`.
    std::map<VkFormat, VkFormatProperties> format_properties;
    std::vector<std::string> tools;
    std::vector<std::vector<std::uint8_t>> coopmat; // VkCooperativeMatrixPropertiesKHR bodies
    bool has_budget = false;
    VkPhysicalDeviceMemoryBudgetPropertiesEXT budget{};

    template <typename T>
    void SetFeature(const T& structure) {
        Store(feature_structs, &structure, sizeof(T));
    }
    template <typename T>
    void SetProperty(const T& structure) {
        Store(property_structs, &structure, sizeof(T));
    }

private:
    static void Store(std::map<VkStructureType, std::vector<std::uint8_t>>& map, const void* structure,
                      std::size_t size) {
        VkBaseOutStructure base;
        std::memcpy(&base, structure, sizeof(base));
        const auto* bytes = static_cast<const std::uint8_t*>(structure);
        map[base.sType].assign(bytes + sizeof(base), bytes + size);
    }
};

// What the last vkCreateDevice was given.
struct CreatedDevice {
    std::vector<std::string> extensions;
    std::vector<std::uint32_t> queue_families;
    std::vector<VkStructureType> chain;
    VkPhysicalDeviceFeatures core{};
    std::map<VkStructureType, std::vector<std::uint8_t>> structs; // bodies as passed
    VkDeviceDiagnosticsConfigFlagsNV diagnostics_flags = 0;

    template <typename T>
    bool Get(VkStructureType type, T& out) const {
        const auto it = structs.find(type);
        if (it == structs.end()) {
            return false;
        }
        std::memcpy(reinterpret_cast<std::uint8_t*>(&out) + sizeof(VkBaseOutStructure), it->second.data(),
                    std::min(it->second.size(), sizeof(T) - sizeof(VkBaseOutStructure)));
        return true;
    }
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
    // Called with each call's name as it is logged.
    std::function<void(const std::string&)> on_call;

    CreatedDevice created;
    // Pipeline caches: the initial data of the last one made, and what
    // vkGetPipelineCacheData answers.
    std::vector<std::uint8_t> cache_initial_data;
    std::size_t cache_initial_size = 0;
    std::vector<std::uint8_t> cache_data;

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
