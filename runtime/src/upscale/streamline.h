#pragma once
// NVIDIA Streamline as an alternative Vulkan loader for the runtime's device.

#ifndef VK_NO_PROTOTYPES
#define VK_NO_PROTOTYPES
#endif
#include <vulkan/vulkan_core.h>

#include <cstdint>

namespace vexa::extras {

// Loads and starts Streamline when DLSS is selected; its interposer's
// vkGetInstanceProcAddr, or null.
PFN_vkGetInstanceProcAddr start_streamline();
// An entry point of the loaded interposer; null when Streamline is not up.
PFN_vkVoidFunction streamline_proc(const char* name);

}  // namespace vexa::extras

namespace vexa::gfx {
class Device;
}

namespace vexa::extras {

// Shuts Streamline down when it was started; otherwise nothing.
void stop_streamline();
// Turns DLSS frame generation off for a GPU that Streamline says cannot run it.
void check_dlss_g_support(VkPhysicalDevice physical_device);
// Extra queues (3 or 0) FSR 3 frame generation wants from a family of
// `queue_count` queues.
std::uint32_t fsr3_extra_queues(std::uint32_t queue_count);
// Takes queues 1-3 of the device's family and routes the swapchain calls
// through FSR 3 frame generation; nothing below 3 extra queues.
void fsr3_attach_device(gfx::Device& device, std::uint32_t extra_queues);
// True when Streamline started with its frame-generation (DLSS-G) modules:
// Reflex is then Streamline's, not the runtime latency controller's.
bool dlss_g_loaded();
// Turns frame generation off before the window's swapchain is built anew or
// destroyed, and clears what was tagged for it.
void frame_gen_off();
// Frees what frame generation holds on this device.
void release_frame_generation(gfx::Device& device);

}  // namespace vexa::extras
