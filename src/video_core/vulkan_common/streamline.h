#pragma once
// NVIDIA Streamline in the renderer: what the Vulkan layer asks of it while it
// builds its instance and device, and hands back when the device goes.

#include <cstdint>
#include <string>
#include <vector>

#ifndef VK_NO_PROTOTYPES
#define VK_NO_PROTOTYPES
#endif
#include <vulkan/vulkan.h>

namespace Vulkan::vk {
struct DeviceDispatch;
}

namespace Vulkan::Streamline {

// Instance extensions that DLSS asked for when Streamline started; empty
// while it has not started.
std::vector<std::string> InstanceExtensions();

// Streamline has started and no device was handed to it yet.
bool NeedsDevice();
// Device extensions DLSS asks for; empty while Streamline has not started.
std::vector<std::string> DeviceExtensions();
// Hands the new device over; Streamline may reroute the swapchain entries of
// `dld`. True when DLSS is usable on it; a refusal stops Streamline.
bool AttachDevice(VkInstance instance, VkPhysicalDevice physical_device, VkDevice device,
                  std::uint32_t graphics_queue_family, Vulkan::vk::DeviceDispatch& dld);
void Stop();

} // namespace Vulkan::Streamline
