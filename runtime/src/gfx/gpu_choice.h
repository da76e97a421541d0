#pragma once
// GPU enumeration records and the choice rule of the runtime's device.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#ifndef VK_NO_PROTOTYPES
#define VK_NO_PROTOTYPES
#endif
#include <vulkan/vulkan_core.h>

namespace vexa::gfx {

// One listed GPU, in enumeration order.
struct GpuInfo {
  std::uint32_t index = 0;
  std::string name;
  std::uint32_t vendor_id = 0;
  std::uint32_t device_id = 0;
  VkPhysicalDeviceType device_type = VK_PHYSICAL_DEVICE_TYPE_OTHER;
  std::uint32_t api_version = 0;
  std::uint32_t driver_version = 0;
  std::uint64_t device_local_bytes = 0;  // the largest DEVICE_LOCAL heap; heaps are not summed
  bool usable = false;
};

// One listed GPU while the device is set up.
struct GpuCandidate {
  VkPhysicalDevice physical_device = VK_NULL_HANDLE;
  std::uint32_t queue_family = ~0u;
  bool usable = true;
  std::string reason;
};

// One usable GPU as the choice rule sees it.
struct GpuChoiceEntry {
  std::string name;
  VkPhysicalDeviceType device_type = VK_PHYSICAL_DEVICE_TYPE_OTHER;
  std::uint64_t device_local_bytes = 0;
};

// Position in `entries` (never empty) chosen by the default rule or the
// lower-case override (null or empty: none). `matched` becomes false when a
// non-empty override matched nothing.
std::size_t choose_gpu(const std::vector<GpuChoiceEntry>& entries, const char* override_text, bool* matched);

const char* device_type_name(VkPhysicalDeviceType type);

}  // namespace vexa::gfx
