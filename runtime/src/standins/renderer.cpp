// Stand-ins of the renderer's Vulkan layer neighbours, until they are built:
// Streamline never starts, and no allocator exists to make an allocation.
#include "video_core/vulkan_common/streamline.h"
#include "video_core/vulkan_common/vma.h"

namespace Vulkan::Streamline {
std::vector<std::string> InstanceExtensions() { return {}; }
}  // namespace Vulkan::Streamline

void vmaDestroyBuffer(VmaAllocator, VkBuffer, VmaAllocation) {}
void vmaDestroyImage(VmaAllocator, VkImage, VmaAllocation) {}
VkResult vmaFlushAllocation(VmaAllocator, VmaAllocation, VkDeviceSize, VkDeviceSize) { return VK_SUCCESS; }
VkResult vmaInvalidateAllocation(VmaAllocator, VmaAllocation, VkDeviceSize, VkDeviceSize) { return VK_SUCCESS; }
void vmaGetAllocationInfo2(VmaAllocator, VmaAllocation, VmaAllocationInfo2* info) { *info = {}; }
