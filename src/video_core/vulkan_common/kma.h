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

enum KmaAllocationCreateFlagBits : std::uint32_t {
    // Own VkDeviceMemory for this allocation alone.
    KMA_ALLOCATION_CREATE_DEDICATED_MEMORY_BIT = 0x1,
    // Persistently mapped; pMappedData points at the allocation.
    KMA_ALLOCATION_CREATE_MAPPED_BIT = 0x4,
    // Fail with VK_ERROR_OUT_OF_DEVICE_MEMORY rather than exceed a heap budget.
    KMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT = 0x100,
    KMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT = 0x400,
    KMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT = 0x800,
    KMA_ALLOCATION_CREATE_STRATEGY_MIN_MEMORY_BIT = 0x10000,
};
using KmaAllocationCreateFlags = std::uint32_t;

enum KmaMemoryUsage : std::uint32_t {
    KMA_MEMORY_USAGE_UNKNOWN = 0,
    KMA_MEMORY_USAGE_AUTO = 7,
    KMA_MEMORY_USAGE_AUTO_PREFER_DEVICE = 8,
    KMA_MEMORY_USAGE_AUTO_PREFER_HOST = 9,
};

struct KmaAllocationCreateInfo {
    KmaAllocationCreateFlags flags;
    KmaMemoryUsage usage;
    VkMemoryPropertyFlags requiredFlags;
    VkMemoryPropertyFlags preferredFlags;
    // 0 means any memory type.
    std::uint32_t memoryTypeBits;
    KmaPool pool;
    // Opaque to the allocator: callers may store an integer here.
    void* pUserData;
    float priority;
};

struct KmaStatistics {
    std::uint64_t blockCount;
    std::uint64_t allocationCount;
    VkDeviceSize blockBytes;
    VkDeviceSize allocationBytes;
};

// Creates the object, allocates memory for it and binds the two.
VkResult kmaCreateBuffer(KmaAllocator allocator, const VkBufferCreateInfo* buffer_info,
                         const KmaAllocationCreateInfo* allocation_info, VkBuffer* buffer,
                         KmaAllocation* allocation, KmaAllocationInfo* info);
VkResult kmaCreateImage(KmaAllocator allocator, const VkImageCreateInfo* image_info,
                        const KmaAllocationCreateInfo* allocation_info, VkImage* image,
                        KmaAllocation* allocation, KmaAllocationInfo* info);
VkResult kmaAllocateMemory(KmaAllocator allocator, const VkMemoryRequirements* requirements,
                           const KmaAllocationCreateInfo* allocation_info,
                           KmaAllocation* allocation, KmaAllocationInfo* info);
// Null is ignored.
void kmaFreeMemory(KmaAllocator allocator, KmaAllocation allocation);
void kmaGetAllocationInfo(KmaAllocator allocator, KmaAllocation allocation,
                          KmaAllocationInfo* info);
void kmaGetAllocationMemoryProperties(KmaAllocator allocator, KmaAllocation allocation,
                                      VkMemoryPropertyFlags* flags);
// Totals over every memory type of the allocator.
void kmaCalculateStatistics(KmaAllocator allocator, KmaStatistics* statistics);
// JSON text of the per-heap and per-type totals; free with kmaFreeStatsString.
void kmaBuildStatsString(KmaAllocator allocator, char** text);
void kmaFreeStatsString(KmaAllocator allocator, char* text);
// Tests only: a heap budget in place of the driver's figure; 0 removes it.
void kmaSetBudgetOverride(KmaAllocator allocator, std::uint32_t heap_index, VkDeviceSize budget);

// Destroys the object and frees its memory together.
void kmaDestroyBuffer(KmaAllocator allocator, VkBuffer buffer, KmaAllocation allocation);
void kmaDestroyImage(KmaAllocator allocator, VkImage image, KmaAllocation allocation);
VkResult kmaFlushAllocation(KmaAllocator allocator, KmaAllocation allocation, VkDeviceSize offset,
                            VkDeviceSize size);
VkResult kmaInvalidateAllocation(KmaAllocator allocator, KmaAllocation allocation,
                                 VkDeviceSize offset, VkDeviceSize size);
void kmaGetAllocationInfo2(KmaAllocator allocator, KmaAllocation allocation,
                           KmaAllocationInfo2* info);
