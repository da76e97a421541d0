#pragma once
// A renderer device on lavapipe with the validation layer: its messages are
// kept with their ids, and vkCreatePipelineCache is watched on the way to
// the driver.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lavapipe_support.h"
#include "video_core/vulkan_common/vulkan_device.h"

namespace vulkan_test {

struct LayerMessage {
    std::string id;
    std::string text;
};

inline std::mutex& LayerMutex() {
    static std::mutex mutex;
    return mutex;
}

inline std::vector<LayerMessage>& LayerErrors() {
    static std::vector<LayerMessage> errors;
    return errors;
}

inline VKAPI_ATTR VkBool32 VKAPI_CALL RecordLayerError(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                       VkDebugUtilsMessageTypeFlagsEXT,
                                                       const VkDebugUtilsMessengerCallbackDataEXT* data,
                                                       void*) {
    if ((severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) != 0 && data != nullptr) {
        std::scoped_lock lock{LayerMutex()};
        LayerErrors().push_back({data->pMessageIdName != nullptr ? data->pMessageIdName : "",
                                 data->pMessage != nullptr ? data->pMessage : ""});
    }
    return VK_FALSE;
}

// Errors other than those the device accepts by design: feature structures
// of removed extensions stay chained, zeroed; and structures newer than the
// installed layer (whose driver knows them) are unknown to it.
inline std::vector<LayerMessage> UnexpectedLayerErrors() {
    std::scoped_lock lock{LayerMutex()};
    std::vector<LayerMessage> out;
    for (const auto& error : LayerErrors()) {
        const bool zeroed_structure = error.id == "VUID-VkDeviceCreateInfo-pNext-pNext";
        const bool newer_than_layer = error.id.ends_with("-pNext-pNext") &&
                                      error.text.find("unknown VkStructureType") != std::string::npos;
        if (!zeroed_structure && !newer_than_layer) {
            out.push_back(error);
        }
    }
    return out;
}

inline std::string Describe(const std::vector<LayerMessage>& errors) {
    std::string text;
    for (const auto& error : errors) {
        text += error.id + ": " + error.text + "\n";
    }
    return text;
}

// What the device's vkCreatePipelineCache calls asked for.
struct CacheCreations {
    std::vector<std::size_t> initial_sizes;
};

inline CacheCreations& Creations() {
    static CacheCreations creations;
    return creations;
}

inline PFN_vkCreatePipelineCache& RealCreatePipelineCache() {
    static PFN_vkCreatePipelineCache real = nullptr;
    return real;
}
inline PFN_vkGetDeviceProcAddr& RealGetDeviceProcAddr() {
    static PFN_vkGetDeviceProcAddr real = nullptr;
    return real;
}

inline VKAPI_ATTR VkResult VKAPI_CALL WatchedCreatePipelineCache(VkDevice device,
                                                                 const VkPipelineCacheCreateInfo* ci,
                                                                 const VkAllocationCallbacks* allocator,
                                                                 VkPipelineCache* cache) {
    Creations().initial_sizes.push_back(ci->initialDataSize);
    return RealCreatePipelineCache()(device, ci, allocator, cache);
}

inline VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL WatchingGetDeviceProcAddr(VkDevice device, const char* name) {
    const PFN_vkVoidFunction real = RealGetDeviceProcAddr()(device, name);
    if (std::string_view{name} == "vkCreatePipelineCache" && real != nullptr) {
        RealCreatePipelineCache() = reinterpret_cast<PFN_vkCreatePipelineCache>(real);
        return reinterpret_cast<PFN_vkVoidFunction>(&WatchedCreatePipelineCache);
    }
    return real;
}

// An instance with the layer, an error messenger that keeps ids, and a
// dispatch copy whose device lookups pass through the watcher.
class LavapipeDeviceHarness {
public:
    explicit LavapipeDeviceHarness(
        Core::Frontend::WindowSystemType type = Core::Frontend::WindowSystemType::Headless)
        : validated{type} {
        const VkDebugUtilsMessengerCreateInfoEXT ci{
            .sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT,
            .pNext = nullptr,
            .flags = 0,
            .messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT,
            .messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                           VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT,
            .pfnUserCallback = &RecordLayerError,
            .pUserData = nullptr,
        };
        messenger = validated.instance.CreateDebugUtilsMessenger(ci);
        watched = validated.dld;
        RealGetDeviceProcAddr() = validated.dld.vkGetDeviceProcAddr;
        watched.vkGetDeviceProcAddr = &WatchingGetDeviceProcAddr;
    }
    ~LavapipeDeviceHarness() {
        device.reset();
        messenger.reset();
    }

    Vulkan::Device& Make(VkSurfaceKHR surface = VK_NULL_HANDLE) {
        device.reset();
        const auto physical = validated.instance.EnumeratePhysicalDevices();
        EXPECT_FALSE(physical.empty());
        device = std::make_unique<Vulkan::Device>(
            *validated.instance, Vulkan::vk::PhysicalDevice{physical.at(0), watched}, surface, watched);
        return *device;
    }

    ValidatedInstance validated;
    Vulkan::vk::DebugUtilsMessenger messenger;
    Vulkan::vk::InstanceDispatch watched;
    std::unique_ptr<Vulkan::Device> device;
};

} // namespace vulkan_test
