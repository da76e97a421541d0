#include "video_core/vulkan_common/kma.h"

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "common/logging/log.h"

namespace {

constexpr VkDeviceSize kDefaultLargeHeapBlock = VkDeviceSize{256} << 20;
constexpr VkDeviceSize kSmallHeapLimit = VkDeviceSize{1} << 30;

// Bytes this process's allocators hold per heap of one logical device:
// every allocator of that device counts against the same figures.
struct DeviceUsage {
    std::array<VkDeviceSize, VK_MAX_MEMORY_HEAPS> bytes{};
    std::size_t allocators = 0;
};

std::mutex& UsageMutex() {
    static std::mutex mutex;
    return mutex;
}

std::map<VkDevice, DeviceUsage>& Usage() {
    static std::map<VkDevice, DeviceUsage> usage;
    return usage;
}

} // namespace

struct KmaPool_T {
    std::uint32_t memory_type;
    VkDeviceSize block_size;
};

struct KmaAllocator_T {
    std::mutex mutex;
    KmaAllocatorCreateFlags flags = 0;
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    std::uint32_t api_version = 0;
    VkDeviceSize large_heap_block = kDefaultLargeHeapBlock;
    VkPhysicalDeviceMemoryProperties memory{};
    PFN_vkGetPhysicalDeviceMemoryProperties2 get_memory_properties2 = nullptr;
    std::set<KmaPool> pools;
};

VkResult kmaCreateAllocator(const KmaAllocatorCreateInfo* info, KmaAllocator* allocator) {
    if (info == nullptr || allocator == nullptr || info->pVulkanFunctions == nullptr ||
        info->pVulkanFunctions->vkGetInstanceProcAddr == nullptr ||
        info->pVulkanFunctions->vkGetDeviceProcAddr == nullptr || info->device == VK_NULL_HANDLE ||
        info->physicalDevice == VK_NULL_HANDLE || info->instance == VK_NULL_HANDLE) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    const auto gipa = info->pVulkanFunctions->vkGetInstanceProcAddr;
    const auto get_memory_properties = reinterpret_cast<PFN_vkGetPhysicalDeviceMemoryProperties>(
        gipa(info->instance, "vkGetPhysicalDeviceMemoryProperties"));
    auto get_memory_properties2 = reinterpret_cast<PFN_vkGetPhysicalDeviceMemoryProperties2>(
        gipa(info->instance, "vkGetPhysicalDeviceMemoryProperties2"));
    if (get_memory_properties2 == nullptr) {
        get_memory_properties2 = reinterpret_cast<PFN_vkGetPhysicalDeviceMemoryProperties2>(
            gipa(info->instance, "vkGetPhysicalDeviceMemoryProperties2KHR"));
    }
    if (get_memory_properties == nullptr) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    auto object = std::make_unique<KmaAllocator_T>();
    object->flags = info->flags;
    if ((object->flags & KMA_ALLOCATOR_CREATE_EXT_MEMORY_BUDGET_BIT) != 0 &&
        get_memory_properties2 == nullptr) {
        object->flags &= ~KMA_ALLOCATOR_CREATE_EXT_MEMORY_BUDGET_BIT;
    }
    object->instance = info->instance;
    object->physical = info->physicalDevice;
    object->device = info->device;
    object->api_version = info->vulkanApiVersion;
    if (info->preferredLargeHeapBlockSize != 0) {
        object->large_heap_block = info->preferredLargeHeapBlockSize;
    }
    object->get_memory_properties2 = get_memory_properties2;
    get_memory_properties(info->physicalDevice, &object->memory);
    object->memory.memoryHeapCount =
        std::min<std::uint32_t>(object->memory.memoryHeapCount, VK_MAX_MEMORY_HEAPS);
    object->memory.memoryTypeCount =
        std::min<std::uint32_t>(object->memory.memoryTypeCount, VK_MAX_MEMORY_TYPES);
    {
        std::scoped_lock lock{UsageMutex()};
        ++Usage()[info->device].allocators;
    }
    *allocator = object.release();
    return VK_SUCCESS;
}

void kmaDestroyAllocator(KmaAllocator allocator) {
    if (allocator == nullptr) {
        return;
    }
    {
        std::scoped_lock lock{allocator->mutex};
        // Pools left behind go with their allocator.
        for (KmaPool pool : allocator->pools) {
            delete pool;
        }
        allocator->pools.clear();
    }
    {
        std::scoped_lock lock{UsageMutex()};
        auto& usage = Usage();
        if (const auto it = usage.find(allocator->device);
            it != usage.end() && --it->second.allocators == 0) {
            usage.erase(it);
        }
    }
    LOG_DEBUG(Render_Vulkan, "Memory allocator destroyed");
    delete allocator;
}

std::uint32_t kmaGetCreateFlags(KmaAllocator allocator) {
    return allocator == nullptr ? 0 : allocator->flags;
}

VkDeviceSize kmaGetPreferredBlockSize(KmaAllocator allocator, std::uint32_t heap_index) {
    if (allocator == nullptr || heap_index >= allocator->memory.memoryHeapCount) {
        return 0;
    }
    const VkDeviceSize heap_size = allocator->memory.memoryHeaps[heap_index].size;
    // Small heaps get blocks of an eighth so one block never takes most of it.
    return heap_size <= kSmallHeapLimit ? heap_size / 8 : allocator->large_heap_block;
}

void kmaGetHeapBudgets(KmaAllocator allocator, KmaBudget* budgets) {
    if (allocator == nullptr || budgets == nullptr) {
        return;
    }
    std::scoped_lock lock{allocator->mutex};
    const std::uint32_t heaps = allocator->memory.memoryHeapCount;
    if ((allocator->flags & KMA_ALLOCATOR_CREATE_EXT_MEMORY_BUDGET_BIT) != 0) {
        VkPhysicalDeviceMemoryBudgetPropertiesEXT budget{
            .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT,
        };
        VkPhysicalDeviceMemoryProperties2 properties{
            .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2,
            .pNext = &budget,
        };
        allocator->get_memory_properties2(allocator->physical, &properties);
        for (std::uint32_t i = 0; i < heaps; ++i) {
            budgets[i] = KmaBudget{.usage = budget.heapUsage[i], .budget = budget.heapBudget[i]};
        }
        return;
    }
    std::scoped_lock usage_lock{UsageMutex()};
    const DeviceUsage& usage = Usage()[allocator->device];
    for (std::uint32_t i = 0; i < heaps; ++i) {
        budgets[i] = KmaBudget{
            .usage = usage.bytes[i],
            .budget = allocator->memory.memoryHeaps[i].size / 10 * 8,
        };
    }
}

VkResult kmaCreatePool(KmaAllocator allocator, const KmaPoolCreateInfo* info, KmaPool* pool) {
    if (allocator == nullptr || info == nullptr || pool == nullptr) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    std::scoped_lock lock{allocator->mutex};
    if (info->memoryTypeIndex >= allocator->memory.memoryTypeCount) {
        return VK_ERROR_FEATURE_NOT_PRESENT;
    }
    const std::uint32_t heap = allocator->memory.memoryTypes[info->memoryTypeIndex].heapIndex;
    auto object = std::make_unique<KmaPool_T>();
    object->memory_type = info->memoryTypeIndex;
    object->block_size = info->blockSize;
    if (object->block_size == 0) {
        const VkDeviceSize heap_size = allocator->memory.memoryHeaps[heap].size;
        object->block_size = heap_size <= kSmallHeapLimit ? heap_size / 8 : allocator->large_heap_block;
    }
    *pool = object.get();
    allocator->pools.insert(object.release());
    return VK_SUCCESS;
}

void kmaDestroyPool(KmaAllocator allocator, KmaPool pool) {
    if (allocator == nullptr || pool == nullptr) {
        return;
    }
    std::scoped_lock lock{allocator->mutex};
    if (allocator->pools.erase(pool) == 0) {
        return;
    }
    LOG_DEBUG(Render_Vulkan, "Memory pool of type {} destroyed", pool->memory_type);
    delete pool;
}

std::uint32_t kmaGetPoolMemoryType(KmaPool pool) {
    return pool == nullptr ? 0 : pool->memory_type;
}

VkDeviceSize kmaGetPoolBlockSize(KmaPool pool) {
    return pool == nullptr ? 0 : pool->block_size;
}
