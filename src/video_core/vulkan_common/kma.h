#pragma once
// The renderer's GPU memory allocator (Kestrin memory allocator): an
// allocator object per logical device with its heap budgets and its pools of
// one memory type, and the entry points that the owning buffer and image
// handles call. Every allocator takes its own lock, whatever its creator
// promised about synchronisation.

#ifndef VK_NO_PROTOTYPES
#define VK_NO_PROTOTYPES
#endif
#include <cstdint>

#include <vulkan/vulkan.h>

VK_DEFINE_HANDLE(KmaAllocator)
VK_DEFINE_HANDLE(KmaAllocation)
VK_DEFINE_HANDLE(KmaPool)

enum KmaAllocatorCreateFlagBits : std::uint32_t {
    // The caller serialises its use; the allocator locks anyway.
    KMA_ALLOCATOR_CREATE_EXTERNALLY_SYNCHRONIZED_BIT = 0x1,
    // Heap budgets come from VK_EXT_memory_budget.
    KMA_ALLOCATOR_CREATE_EXT_MEMORY_BUDGET_BIT = 0x8,
    // Memory is allocated with VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT.
    KMA_ALLOCATOR_CREATE_BUFFER_DEVICE_ADDRESS_BIT = 0x20,
};
using KmaAllocatorCreateFlags = std::uint32_t;

struct KmaVulkanFunctions {
    PFN_vkGetInstanceProcAddr vkGetInstanceProcAddr;
    PFN_vkGetDeviceProcAddr vkGetDeviceProcAddr;
};

struct KmaAllocatorCreateInfo {
    KmaAllocatorCreateFlags flags;
    VkPhysicalDevice physicalDevice;
    VkDevice device;
    // Size of the blocks carved from heaps larger than 1 GiB; 0 means 256 MiB.
    VkDeviceSize preferredLargeHeapBlockSize;
    // Required: the allocator fetches every other entry through these two.
    const KmaVulkanFunctions* pVulkanFunctions;
    VkInstance instance;
    std::uint32_t vulkanApiVersion;
};

struct KmaPoolCreateInfo {
    std::uint32_t memoryTypeIndex;
    std::uint32_t flags;
    // 0 means the allocator's block size for the type's heap.
    VkDeviceSize blockSize;
    std::size_t minBlockCount;
    std::size_t maxBlockCount;
};

struct KmaBudget {
    // Bytes this process has in use on the heap, and what it may use.
    VkDeviceSize usage;
    VkDeviceSize budget;
};

struct KmaAllocationInfo {
    std::uint32_t memoryType;
    VkDeviceMemory deviceMemory;
    VkDeviceSize offset;
    VkDeviceSize size;
    void* pMappedData;
    void* pUserData;
    const char* pName;
};

struct KmaAllocationInfo2 {
    KmaAllocationInfo allocationInfo;
    VkDeviceSize blockSize;
    VkBool32 dedicatedMemory;
};

// VK_ERROR_INITIALIZATION_FAILED for a missing device, physical device,
// instance or entry point.
VkResult kmaCreateAllocator(const KmaAllocatorCreateInfo* info, KmaAllocator* allocator);
void kmaDestroyAllocator(KmaAllocator allocator);
std::uint32_t kmaGetCreateFlags(KmaAllocator allocator);
VkDeviceSize kmaGetPreferredBlockSize(KmaAllocator allocator, std::uint32_t heap_index);
// One entry per memory heap (VK_MAX_MEMORY_HEAPS room).
void kmaGetHeapBudgets(KmaAllocator allocator, KmaBudget* budgets);

// VK_ERROR_FEATURE_NOT_PRESENT for a memory type the device does not have.
VkResult kmaCreatePool(KmaAllocator allocator, const KmaPoolCreateInfo* info, KmaPool* pool);
void kmaDestroyPool(KmaAllocator allocator, KmaPool pool);
std::uint32_t kmaGetPoolMemoryType(KmaPool pool);
VkDeviceSize kmaGetPoolBlockSize(KmaPool pool);

// Destroys the object and frees its memory together.
void kmaDestroyBuffer(KmaAllocator allocator, VkBuffer buffer, KmaAllocation allocation);
void kmaDestroyImage(KmaAllocator allocator, VkImage image, KmaAllocation allocation);
VkResult kmaFlushAllocation(KmaAllocator allocator, KmaAllocation allocation, VkDeviceSize offset,
                            VkDeviceSize size);
VkResult kmaInvalidateAllocation(KmaAllocator allocator, KmaAllocation allocation,
                                 VkDeviceSize offset, VkDeviceSize size);
void kmaGetAllocationInfo2(KmaAllocator allocator, KmaAllocation allocation,
                           KmaAllocationInfo2* info);
