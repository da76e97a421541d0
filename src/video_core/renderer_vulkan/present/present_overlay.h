#pragma once
// Something drawn into each presented frame (the runtime's on-screen overlay).
// The renderer keeps at most one, process-wide (common/present_overlay.h).

#include <cstdint>
#include <mutex>

#include <vulkan/vulkan.h>

namespace Vulkan {

class PresentOverlay {
public:
    struct DeviceInfo {
        VkInstance instance;
        VkPhysicalDevice physical_device;
        VkDevice device;
        std::uint32_t api_version;
        std::uint32_t queue_family_index;
        VkQueue queue;
        PFN_vkGetInstanceProcAddr get_instance_proc_addr;
        // Guards `queue`; an overlay that submits on its own takes it first.
        std::mutex* queue_mutex;
    };

    struct FrameInfo {
        VkCommandBuffer command_buffer;
        VkImage image;
        VkFramebuffer framebuffer;
        std::uint32_t format; // a VkFormat
        std::uint32_t width;
        std::uint32_t height;
    };

    virtual ~PresentOverlay() = default;
    // Records drawing into the frame before it is presented.
    virtual void Draw(const DeviceInfo& device, const FrameInfo& frame) = 0;
    // Drops every object made on the presenting device.
    virtual void Release() = 0;
};

} // namespace Vulkan
