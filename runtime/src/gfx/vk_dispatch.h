#pragma once
// The runtime's Vulkan entry points: one process-wide table filled from the
// system loader (libvulkan.so.1, opened at run time) or from an interposer's
// vkGetInstanceProcAddr. Every Vulkan call of the runtime's device goes
// through it, so whichever loader was chosen serves them all.

#ifndef VK_NO_PROTOTYPES
#define VK_NO_PROTOTYPES
#endif
#include <vulkan/vulkan_core.h>

namespace vexa::gfx::vkd {

// The file name of the system loader on this host.
inline constexpr const char* kLoaderName = "libvulkan.so.1";

// Opens the system loader and fills the global entry points; false when it
// cannot be opened or lacks vkGetInstanceProcAddr.
bool initialize();
// Uses the given vkGetInstanceProcAddr (an interposer's) instead.
void initialize_custom(PFN_vkGetInstanceProcAddr get_instance_proc_addr);
// Fills the instance-level entry points from the instance.
void load_instance(VkInstance instance);
// Fills the device-level entry points through `get_device_proc_addr` (null:
// the instance's vkGetDeviceProcAddr).
void load_device(VkDevice device, PFN_vkGetDeviceProcAddr get_device_proc_addr = nullptr);
// Forgets every entry point (the loader stays open).
void reset();

extern PFN_vkGetInstanceProcAddr vkGetInstanceProcAddr;

#define VEXA_VK_GLOBAL_FUNCTIONS(X) \
  X(vkEnumerateInstanceVersion)     \
  X(vkEnumerateInstanceLayerProperties) \
  X(vkEnumerateInstanceExtensionProperties) \
  X(vkCreateInstance)

#define VEXA_VK_INSTANCE_FUNCTIONS(X)            \
  X(vkDestroyInstance)                           \
  X(vkEnumeratePhysicalDevices)                  \
  X(vkGetPhysicalDeviceProperties)               \
  X(vkGetPhysicalDeviceMemoryProperties)         \
  X(vkGetPhysicalDeviceFeatures2)                \
  X(vkGetPhysicalDeviceQueueFamilyProperties)    \
  X(vkEnumerateDeviceExtensionProperties)        \
  X(vkGetPhysicalDeviceSurfaceSupportKHR)        \
  X(vkDestroySurfaceKHR)                         \
  X(vkCreateDebugUtilsMessengerEXT)              \
  X(vkDestroyDebugUtilsMessengerEXT)             \
  X(vkGetDeviceProcAddr)                         \
  X(vkCreateDevice)                              \
  X(vkGetPhysicalDeviceProperties2)              \
  X(vkGetPhysicalDeviceMemoryProperties2)        \
  X(vkGetPhysicalDeviceImageFormatProperties2)   \
  X(vkGetPhysicalDeviceQueueFamilyProperties2)   \
  X(vkSetDebugUtilsObjectNameEXT)

// Device-level entry points, filled from the device by load_device.
#define VEXA_VK_DEVICE_FUNCTIONS(X)     \
  X(vkDestroyDevice)                    \
  X(vkGetDeviceQueue)                   \
  X(vkDeviceWaitIdle)                   \
  X(vkQueueSubmit)                      \
  X(vkCreateCommandPool)                \
  X(vkDestroyCommandPool)               \
  X(vkAllocateCommandBuffers)           \
  X(vkFreeCommandBuffers)               \
  X(vkBeginCommandBuffer)               \
  X(vkEndCommandBuffer)                 \
  X(vkCmdFillBuffer)                    \
  X(vkCmdCopyBuffer)                    \
  X(vkCreateFence)                      \
  X(vkDestroyFence)                     \
  X(vkWaitForFences)                    \
  X(vkResetFences)                      \
  X(vkCreateImage)                      \
  X(vkDestroyImage)                     \
  X(vkCreateImageView)                  \
  X(vkDestroyImageView)                 \
  X(vkCreateBuffer)                     \
  X(vkDestroyBuffer)                    \
  X(vkGetImageMemoryRequirements)       \
  X(vkGetBufferMemoryRequirements)      \
  X(vkAllocateMemory)                   \
  X(vkFreeMemory)                       \
  X(vkMapMemory)                        \
  X(vkUnmapMemory)                      \
  X(vkBindImageMemory)                  \
  X(vkBindBufferMemory)                 \
  X(vkFlushMappedMemoryRanges)          \
  X(vkInvalidateMappedMemoryRanges)     \
  X(vkCmdSetCheckpointNV)               \
  X(vkGetQueueCheckpointDataNV)

#define VEXA_VK_DECLARE(name) extern PFN_##name name;
VEXA_VK_GLOBAL_FUNCTIONS(VEXA_VK_DECLARE)
VEXA_VK_INSTANCE_FUNCTIONS(VEXA_VK_DECLARE)
VEXA_VK_DEVICE_FUNCTIONS(VEXA_VK_DECLARE)
#undef VEXA_VK_DECLARE

}  // namespace vexa::gfx::vkd
