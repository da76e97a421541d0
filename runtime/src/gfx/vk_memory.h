#pragma once
// The device memory allocator: one dedicated allocation per image or buffer,
// mapped for the host when asked, with per-heap use, budgets and totals. It
// keeps the calls and records of the common Vulkan allocator so the device
// code reads the same either way.

#include <cstdint>

#include "gfx/vk_dispatch.h"

namespace vexa::gfx {

struct VmaAllocator_T;
struct VmaAllocation_T;
using VmaAllocator = VmaAllocator_T*;
using VmaAllocation = VmaAllocation_T*;

enum VmaMemoryUsage : std::uint32_t { VMA_MEMORY_USAGE_AUTO = 7 };
enum : std::uint32_t {
  VMA_ALLOCATION_CREATE_MAPPED_BIT = 0x4,
  VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT = 0x400,
  VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT = 0x800,
};

struct VmaVulkanFunctions {
  PFN_vkGetInstanceProcAddr vkGetInstanceProcAddr = nullptr;
  PFN_vkGetDeviceProcAddr vkGetDeviceProcAddr = nullptr;
};

struct VmaAllocatorCreateInfo {
  std::uint32_t flags = 0;
  VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  const VmaVulkanFunctions* pVulkanFunctions = nullptr;
  VkInstance instance = VK_NULL_HANDLE;
  std::uint32_t vulkanApiVersion = 0;
  bool memory_budget = false;  // VK_EXT_memory_budget is enabled on the device
};

struct VmaAllocationCreateInfo {
  std::uint32_t flags = 0;
  VmaMemoryUsage usage = VMA_MEMORY_USAGE_AUTO;
};

struct VmaAllocationInfo {
  std::uint32_t memoryType = 0;
  VkDeviceMemory deviceMemory = VK_NULL_HANDLE;
  VkDeviceSize offset = 0;
  VkDeviceSize size = 0;
  void* pMappedData = nullptr;
};

struct VmaBudget {
  std::uint32_t blockCount = 0;
  std::uint32_t allocationCount = 0;
  VkDeviceSize blockBytes = 0;
  VkDeviceSize allocationBytes = 0;
  VkDeviceSize usage = 0;
  VkDeviceSize budget = 0;
};

struct VmaStatistics {
  std::uint32_t blockCount = 0;
  std::uint32_t allocationCount = 0;
  VkDeviceSize blockBytes = 0;
  VkDeviceSize allocationBytes = 0;
};
struct VmaTotalStatistics {
  VmaStatistics total;
};

VkResult vmaCreateAllocator(const VmaAllocatorCreateInfo* info, VmaAllocator* out);
void vmaDestroyAllocator(VmaAllocator allocator);
void vmaGetMemoryProperties(VmaAllocator allocator, const VkPhysicalDeviceMemoryProperties** out);
VkResult vmaCreateImage(VmaAllocator allocator, const VkImageCreateInfo* image_info,
                        const VmaAllocationCreateInfo* alloc_info, VkImage* image, VmaAllocation* allocation,
                        VmaAllocationInfo* info_out);
void vmaDestroyImage(VmaAllocator allocator, VkImage image, VmaAllocation allocation);
VkResult vmaCreateBuffer(VmaAllocator allocator, const VkBufferCreateInfo* buffer_info,
                         const VmaAllocationCreateInfo* alloc_info, VkBuffer* buffer, VmaAllocation* allocation,
                         VmaAllocationInfo* info_out);
void vmaDestroyBuffer(VmaAllocator allocator, VkBuffer buffer, VmaAllocation allocation);
void vmaGetAllocationInfo(VmaAllocator allocator, VmaAllocation allocation, VmaAllocationInfo* out);
void vmaGetAllocationMemoryProperties(VmaAllocator allocator, VmaAllocation allocation, VkMemoryPropertyFlags* out);
VkResult vmaFlushAllocation(VmaAllocator allocator, VmaAllocation allocation, VkDeviceSize offset, VkDeviceSize size);
VkResult vmaInvalidateAllocation(VmaAllocator allocator, VmaAllocation allocation, VkDeviceSize offset,
                                 VkDeviceSize size);
// Fills one entry per memory heap (the array holds at least
// VK_MAX_MEMORY_HEAPS).
void vmaGetHeapBudgets(VmaAllocator allocator, VmaBudget* budgets);
void vmaCalculateStatistics(VmaAllocator allocator, VmaTotalStatistics* stats);

}  // namespace vexa::gfx
