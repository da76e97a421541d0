#include "video_core/vulkan_common/kma.h"

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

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

namespace {

// One VkDeviceMemory carved into allocations; free ranges by offset.
struct KmaBlock {
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkDeviceSize size = 0;
    std::uint32_t type = 0;
    void* mapped = nullptr;
    std::map<VkDeviceSize, VkDeviceSize> free_ranges;
    std::size_t allocations = 0;
};

struct DeviceFunctions {
    PFN_vkAllocateMemory vkAllocateMemory = nullptr;
    PFN_vkFreeMemory vkFreeMemory = nullptr;
    PFN_vkMapMemory vkMapMemory = nullptr;
    PFN_vkUnmapMemory vkUnmapMemory = nullptr;
    PFN_vkFlushMappedMemoryRanges vkFlushMappedMemoryRanges = nullptr;
    PFN_vkInvalidateMappedMemoryRanges vkInvalidateMappedMemoryRanges = nullptr;
    PFN_vkCreateBuffer vkCreateBuffer = nullptr;
    PFN_vkDestroyBuffer vkDestroyBuffer = nullptr;
    PFN_vkCreateImage vkCreateImage = nullptr;
    PFN_vkDestroyImage vkDestroyImage = nullptr;
    PFN_vkGetBufferMemoryRequirements vkGetBufferMemoryRequirements = nullptr;
    PFN_vkGetImageMemoryRequirements vkGetImageMemoryRequirements = nullptr;
    PFN_vkBindBufferMemory vkBindBufferMemory = nullptr;
    PFN_vkBindImageMemory vkBindImageMemory = nullptr;
};

} // namespace

struct KmaAllocation_T {
    KmaBlock* block = nullptr; // null for dedicated memory
    VkDeviceMemory memory = VK_NULL_HANDLE;
    std::uint32_t type = 0;
    VkDeviceSize offset = 0;
    VkDeviceSize size = 0;
    VkDeviceSize reserved = 0; // bytes taken from the block
    VkDeviceSize memory_size = 0;
    void* mapped = nullptr;
    void* user_data = nullptr;
    bool report_mapping = false; // asked for MAPPED
};

struct KmaAllocator_T {
    std::mutex mutex;
    DeviceFunctions fn;
    VkDeviceSize granularity = 1;
    VkDeviceSize atom_size = 1;
    std::array<VkDeviceSize, VK_MAX_MEMORY_HEAPS> budget_override{};
    std::array<std::vector<std::unique_ptr<KmaBlock>>, VK_MAX_MEMORY_TYPES> blocks;
    std::set<KmaAllocation> allocations;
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
    const auto get_properties = reinterpret_cast<PFN_vkGetPhysicalDeviceProperties>(
        gipa(info->instance, "vkGetPhysicalDeviceProperties"));
    if (get_properties != nullptr) {
        VkPhysicalDeviceProperties properties{};
        get_properties(info->physicalDevice, &properties);
        object->granularity = std::max<VkDeviceSize>(1, properties.limits.bufferImageGranularity);
        object->atom_size = std::max<VkDeviceSize>(1, properties.limits.nonCoherentAtomSize);
    }
    const auto gdpa = info->pVulkanFunctions->vkGetDeviceProcAddr;
    auto& fn = object->fn;
#define KMA_LOAD(name) fn.name = reinterpret_cast<PFN_##name>(gdpa(info->device, #name))
    KMA_LOAD(vkAllocateMemory);
    KMA_LOAD(vkFreeMemory);
    KMA_LOAD(vkMapMemory);
    KMA_LOAD(vkUnmapMemory);
    KMA_LOAD(vkFlushMappedMemoryRanges);
    KMA_LOAD(vkInvalidateMappedMemoryRanges);
    KMA_LOAD(vkCreateBuffer);
    KMA_LOAD(vkDestroyBuffer);
    KMA_LOAD(vkCreateImage);
    KMA_LOAD(vkDestroyImage);
    KMA_LOAD(vkGetBufferMemoryRequirements);
    KMA_LOAD(vkGetImageMemoryRequirements);
    KMA_LOAD(vkBindBufferMemory);
    KMA_LOAD(vkBindImageMemory);
#undef KMA_LOAD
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
        // Allocations left behind are leaks of the caller; their memory goes anyway.
        if (!allocator->allocations.empty()) {
            LOG_WARNING(Render_Vulkan, "Memory allocator destroyed with {} live allocations",
                        allocator->allocations.size());
        }
        for (KmaAllocation allocation : allocator->allocations) {
            if (allocation->block == nullptr && allocator->fn.vkFreeMemory != nullptr) {
                allocator->fn.vkFreeMemory(allocator->device, allocation->memory, nullptr);
            }
            delete allocation;
        }
        allocator->allocations.clear();
        for (auto& list : allocator->blocks) {
            for (auto& block : list) {
                allocator->fn.vkFreeMemory(allocator->device, block->memory, nullptr);
            }
            list.clear();
        }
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

namespace {
void HeapBudgetsLocked(KmaAllocator allocator, KmaBudget* budgets);
}

void kmaGetHeapBudgets(KmaAllocator allocator, KmaBudget* budgets) {
    if (allocator == nullptr || budgets == nullptr) {
        return;
    }
    std::scoped_lock lock{allocator->mutex};
    HeapBudgetsLocked(allocator, budgets);
}

namespace {
void HeapBudgetsLocked(KmaAllocator allocator, KmaBudget* budgets) {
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
            if (allocator->budget_override[i] != 0) {
                budgets[i].budget = allocator->budget_override[i];
            }
        }
        return;
    }
    std::scoped_lock usage_lock{UsageMutex()};
    const DeviceUsage& usage = Usage()[allocator->device];
    for (std::uint32_t i = 0; i < heaps; ++i) {
        budgets[i] = KmaBudget{
            .usage = usage.bytes[i],
            .budget = allocator->budget_override[i] != 0 ? allocator->budget_override[i]
                                                         : allocator->memory.memoryHeaps[i].size / 10 * 8,
        };
    }
}

} // namespace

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

namespace {

constexpr VkMemoryPropertyFlags kHostVisible = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
constexpr VkMemoryPropertyFlags kDeviceLocal = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;

VkDeviceSize AlignUp(VkDeviceSize value, VkDeviceSize alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

bool Overflows(VkDeviceSize value, VkDeviceSize alignment) {
    return value > ~VkDeviceSize{0} - alignment;
}

std::uint32_t HeapOf(KmaAllocator allocator, std::uint32_t type) {
    return allocator->memory.memoryTypes[type].heapIndex;
}

void AddUsage(KmaAllocator allocator, std::uint32_t type, VkDeviceSize bytes, bool add) {
    std::scoped_lock lock{UsageMutex()};
    VkDeviceSize& used = Usage()[allocator->device].bytes[HeapOf(allocator, type)];
    used = add ? used + bytes : used - std::min(used, bytes);
}

// Memory types in the order to try them: required flags met, then by how
// many wishes (preferred flags, device or host preference) they miss.
std::vector<std::uint32_t> CandidateTypes(KmaAllocator allocator, std::uint32_t type_bits,
                                          const KmaAllocationCreateInfo& info) {
    VkMemoryPropertyFlags required = info.requiredFlags;
    const bool host_access = (info.flags & (KMA_ALLOCATION_CREATE_MAPPED_BIT |
                                            KMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT |
                                            KMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT)) != 0;
    if (host_access) {
        required |= kHostVisible;
    }
    if (info.memoryTypeBits != 0) {
        type_bits &= info.memoryTypeBits;
    }
    std::vector<std::pair<int, std::uint32_t>> ranked;
    for (std::uint32_t type = 0; type < allocator->memory.memoryTypeCount; ++type) {
        const VkMemoryPropertyFlags flags = allocator->memory.memoryTypes[type].propertyFlags;
        if ((type_bits & (1u << type)) == 0 || (flags & required) != required) {
            continue;
        }
        int cost = __builtin_popcount(info.preferredFlags & ~flags);
        if (info.usage == KMA_MEMORY_USAGE_AUTO_PREFER_DEVICE && (flags & kDeviceLocal) == 0) {
            ++cost;
        }
        if (info.usage == KMA_MEMORY_USAGE_AUTO_PREFER_HOST && (flags & kDeviceLocal) != 0) {
            ++cost;
        }
        // Host-visible memory is a scarce resource for GPU-only data.
        if (!host_access && (flags & kHostVisible) != 0 &&
            info.usage != KMA_MEMORY_USAGE_AUTO_PREFER_HOST &&
            (info.preferredFlags & kHostVisible) == 0) {
            ++cost;
        }
        ranked.emplace_back(cost, type);
    }
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::uint32_t> types;
    for (const auto& [cost, type] : ranked) {
        types.push_back(type);
    }
    return types;
}

bool FitsBudget(KmaAllocator allocator, std::uint32_t type, VkDeviceSize bytes) {
    std::array<KmaBudget, VK_MAX_MEMORY_HEAPS> budgets{};
    HeapBudgetsLocked(allocator, budgets.data());
    const KmaBudget& heap = budgets[HeapOf(allocator, type)];
    return heap.usage <= heap.budget && bytes <= heap.budget - heap.usage;
}

VkResult NewMemory(KmaAllocator allocator, std::uint32_t type, VkDeviceSize size, bool within_budget,
                   VkDeviceMemory* memory, void** mapped) {
    if (within_budget && !FitsBudget(allocator, type, size)) {
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    if (size > allocator->memory.memoryHeaps[HeapOf(allocator, type)].size) {
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    VkMemoryAllocateFlagsInfo flags_info{
        .sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO,
        .flags = VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT,
    };
    const VkMemoryAllocateInfo info{
        .sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO,
        .pNext = (allocator->flags & KMA_ALLOCATOR_CREATE_BUFFER_DEVICE_ADDRESS_BIT) != 0
                     ? &flags_info
                     : nullptr,
        .allocationSize = size,
        .memoryTypeIndex = type,
    };
    VkResult result = allocator->fn.vkAllocateMemory(allocator->device, &info, nullptr, memory);
    if (result != VK_SUCCESS) {
        return result;
    }
    *mapped = nullptr;
    // Host-visible memory stays mapped for its whole life.
    if ((allocator->memory.memoryTypes[type].propertyFlags & kHostVisible) != 0) {
        result = allocator->fn.vkMapMemory(allocator->device, *memory, 0, VK_WHOLE_SIZE, 0, mapped);
        if (result != VK_SUCCESS) {
            allocator->fn.vkFreeMemory(allocator->device, *memory, nullptr);
            return result;
        }
    }
    AddUsage(allocator, type, size, true);
    return VK_SUCCESS;
}

void ReleaseMemory(KmaAllocator allocator, std::uint32_t type, VkDeviceMemory memory,
                   VkDeviceSize size) {
    allocator->fn.vkFreeMemory(allocator->device, memory, nullptr);
    AddUsage(allocator, type, size, false);
}

// First fit of an aligned range; the start and the size are rounded to the
// buffer-image granularity so linear and optimal resources never share a page.
bool TakeRange(KmaBlock& block, VkDeviceSize size, VkDeviceSize alignment, VkDeviceSize* offset,
               VkDeviceSize* reserved) {
    for (auto it = block.free_ranges.begin(); it != block.free_ranges.end(); ++it) {
        const VkDeviceSize start = AlignUp(it->first, alignment);
        const VkDeviceSize end = it->first + it->second;
        if (start >= end || end - start < size) {
            continue;
        }
        const VkDeviceSize range_start = it->first;
        block.free_ranges.erase(it);
        if (start > range_start) {
            block.free_ranges.emplace(range_start, start - range_start);
        }
        if (start + size < end) {
            block.free_ranges.emplace(start + size, end - start - size);
        }
        *offset = start;
        *reserved = size;
        ++block.allocations;
        return true;
    }
    return false;
}

void GiveRange(KmaBlock& block, VkDeviceSize offset, VkDeviceSize size) {
    auto [it, inserted] = block.free_ranges.emplace(offset, size);
    if (auto next = std::next(it); next != block.free_ranges.end() && it->first + it->second == next->first) {
        it->second += next->second;
        block.free_ranges.erase(next);
    }
    if (it != block.free_ranges.begin()) {
        auto prev = std::prev(it);
        if (prev->first + prev->second == it->first) {
            prev->second += it->second;
            block.free_ranges.erase(it);
        }
    }
    --block.allocations;
}

VkResult AllocateLocked(KmaAllocator allocator, const VkMemoryRequirements& requirements,
                        bool wants_dedicated, const KmaAllocationCreateInfo& info,
                        KmaAllocation* out) {
    if (requirements.size == 0 || requirements.alignment == 0 ||
        (requirements.alignment & (requirements.alignment - 1)) != 0 ||
        Overflows(requirements.size, allocator->granularity)) {
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    std::uint32_t type_bits = requirements.memoryTypeBits;
    if (info.pool != nullptr) {
        if (allocator->pools.count(info.pool) == 0) {
            return VK_ERROR_INITIALIZATION_FAILED;
        }
        type_bits &= 1u << info.pool->memory_type;
    }
    const bool within_budget = (info.flags & KMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT) != 0;
    const VkDeviceSize alignment = std::max(requirements.alignment, allocator->granularity);
    const VkDeviceSize size = AlignUp(requirements.size, allocator->granularity);
    VkResult last = VK_ERROR_OUT_OF_DEVICE_MEMORY;
    for (const std::uint32_t type : CandidateTypes(allocator, type_bits, info)) {
        const VkDeviceSize block_size =
            info.pool != nullptr ? info.pool->block_size
                                 : kmaGetPreferredBlockSize(allocator, HeapOf(allocator, type));
        auto allocation = std::make_unique<KmaAllocation_T>();
        allocation->type = type;
        allocation->size = requirements.size;
        allocation->user_data = info.pUserData;
        allocation->report_mapping = (info.flags & KMA_ALLOCATION_CREATE_MAPPED_BIT) != 0;
        const bool dedicated = wants_dedicated ||
                               (info.flags & KMA_ALLOCATION_CREATE_DEDICATED_MEMORY_BIT) != 0 ||
                               size > block_size / 2;
        if (dedicated) {
            void* mapped = nullptr;
            last = NewMemory(allocator, type, requirements.size, within_budget, &allocation->memory,
                             &mapped);
            if (last != VK_SUCCESS) {
                continue;
            }
            allocation->mapped = mapped;
            allocation->memory_size = requirements.size;
            allocation->reserved = requirements.size;
        } else {
            KmaBlock* chosen = nullptr;
            for (auto& block : allocator->blocks[type]) {
                if (TakeRange(*block, size, alignment, &allocation->offset, &allocation->reserved)) {
                    chosen = block.get();
                    break;
                }
            }
            if (chosen == nullptr) {
                auto block = std::make_unique<KmaBlock>();
                block->type = type;
                block->size = block_size;
                last = NewMemory(allocator, type, block_size, within_budget, &block->memory,
                                 &block->mapped);
                if (last != VK_SUCCESS) {
                    continue;
                }
                block->free_ranges.emplace(0, block_size);
                TakeRange(*block, size, alignment, &allocation->offset, &allocation->reserved);
                chosen = block.get();
                allocator->blocks[type].push_back(std::move(block));
            }
            allocation->block = chosen;
            allocation->memory = chosen->memory;
            allocation->memory_size = chosen->size;
            if (chosen->mapped != nullptr) {
                allocation->mapped = static_cast<char*>(chosen->mapped) + allocation->offset;
            }
        }
        *out = allocation.get();
        allocator->allocations.insert(allocation.release());
        return VK_SUCCESS;
    }
    return last;
}

void FreeLocked(KmaAllocator allocator, KmaAllocation allocation) {
    if (allocator->allocations.erase(allocation) == 0) {
        return;
    }
    if (allocation->block == nullptr) {
        ReleaseMemory(allocator, allocation->type, allocation->memory, allocation->memory_size);
    } else {
        KmaBlock* block = allocation->block;
        GiveRange(*block, allocation->offset, allocation->reserved);
        if (block->allocations == 0) {
            auto& list = allocator->blocks[block->type];
            const auto it = std::find_if(list.begin(), list.end(),
                                         [block](const auto& b) { return b.get() == block; });
            ReleaseMemory(allocator, block->type, block->memory, block->size);
            list.erase(it);
        }
    }
    delete allocation;
}

void FillInfo(KmaAllocation allocation, KmaAllocationInfo* info) {
    if (info == nullptr) {
        return;
    }
    *info = KmaAllocationInfo{
        .memoryType = allocation->type,
        .deviceMemory = allocation->memory,
        .offset = allocation->offset,
        .size = allocation->reserved,
        .pMappedData = allocation->report_mapping ? allocation->mapped : nullptr,
        .pUserData = allocation->user_data,
        .pName = nullptr,
    };
}

bool Usable(KmaAllocator allocator) {
    const DeviceFunctions& fn = allocator->fn;
    return fn.vkAllocateMemory && fn.vkFreeMemory && fn.vkMapMemory && fn.vkCreateBuffer &&
           fn.vkDestroyBuffer && fn.vkCreateImage && fn.vkDestroyImage &&
           fn.vkGetBufferMemoryRequirements && fn.vkGetImageMemoryRequirements &&
           fn.vkBindBufferMemory && fn.vkBindImageMemory;
}

VkResult Range(KmaAllocator allocator, KmaAllocation allocation, VkDeviceSize offset,
               VkDeviceSize size, bool flush) {
    if (allocator == nullptr || allocation == nullptr) {
        return VK_SUCCESS;
    }
    VkMappedMemoryRange range{.sType = VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE};
    {
        std::scoped_lock lock{allocator->mutex};
        if (allocator->allocations.count(allocation) == 0) {
            return VK_SUCCESS;
        }
        const VkMemoryPropertyFlags flags =
            allocator->memory.memoryTypes[allocation->type].propertyFlags;
        if ((flags & kHostVisible) == 0 || (flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) != 0) {
            return VK_SUCCESS;
        }
        if (offset >= allocation->size) {
            return VK_SUCCESS;
        }
        if (size == VK_WHOLE_SIZE || size > allocation->size - offset) {
            size = allocation->size - offset;
        }
        const VkDeviceSize atom = allocator->atom_size;
        const VkDeviceSize begin = (allocation->offset + offset) / atom * atom;
        VkDeviceSize end = AlignUp(allocation->offset + offset + size, atom);
        end = std::min(end, allocation->memory_size);
        range.memory = allocation->memory;
        range.offset = begin;
        range.size = end == allocation->memory_size && allocation->block == nullptr
                         ? VK_WHOLE_SIZE
                         : end - begin;
    }
    auto call = flush ? allocator->fn.vkFlushMappedMemoryRanges
                      : allocator->fn.vkInvalidateMappedMemoryRanges;
    return call == nullptr ? VK_ERROR_INITIALIZATION_FAILED : call(allocator->device, 1, &range);
}

} // namespace

VkResult kmaAllocateMemory(KmaAllocator allocator, const VkMemoryRequirements* requirements,
                           const KmaAllocationCreateInfo* allocation_info,
                           KmaAllocation* allocation, KmaAllocationInfo* info) {
    if (allocator == nullptr || requirements == nullptr || allocation_info == nullptr ||
        allocation == nullptr || !Usable(allocator)) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    std::scoped_lock lock{allocator->mutex};
    const VkResult result = AllocateLocked(allocator, *requirements, false, *allocation_info, allocation);
    if (result == VK_SUCCESS) {
        FillInfo(*allocation, info);
    }
    return result;
}

void kmaFreeMemory(KmaAllocator allocator, KmaAllocation allocation) {
    if (allocator == nullptr || allocation == nullptr) {
        return;
    }
    std::scoped_lock lock{allocator->mutex};
    FreeLocked(allocator, allocation);
}

VkResult kmaCreateBuffer(KmaAllocator allocator, const VkBufferCreateInfo* buffer_info,
                         const KmaAllocationCreateInfo* allocation_info, VkBuffer* buffer,
                         KmaAllocation* allocation, KmaAllocationInfo* info) {
    if (allocator == nullptr || buffer_info == nullptr || allocation_info == nullptr ||
        buffer == nullptr || allocation == nullptr || !Usable(allocator)) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    *buffer = VK_NULL_HANDLE;
    *allocation = nullptr;
    const auto& fn = allocator->fn;
    VkResult result = fn.vkCreateBuffer(allocator->device, buffer_info, nullptr, buffer);
    if (result != VK_SUCCESS) {
        *buffer = VK_NULL_HANDLE;
        return result;
    }
    VkMemoryRequirements requirements{};
    fn.vkGetBufferMemoryRequirements(allocator->device, *buffer, &requirements);
    std::scoped_lock lock{allocator->mutex};
    result = AllocateLocked(allocator, requirements, false, *allocation_info, allocation);
    if (result == VK_SUCCESS) {
        result = fn.vkBindBufferMemory(allocator->device, *buffer, (*allocation)->memory,
                                       (*allocation)->offset);
        if (result != VK_SUCCESS) {
            FreeLocked(allocator, std::exchange(*allocation, nullptr));
        }
    }
    if (result != VK_SUCCESS) {
        fn.vkDestroyBuffer(allocator->device, std::exchange(*buffer, VK_NULL_HANDLE), nullptr);
        return result;
    }
    FillInfo(*allocation, info);
    return VK_SUCCESS;
}

VkResult kmaCreateImage(KmaAllocator allocator, const VkImageCreateInfo* image_info,
                        const KmaAllocationCreateInfo* allocation_info, VkImage* image,
                        KmaAllocation* allocation, KmaAllocationInfo* info) {
    if (allocator == nullptr || image_info == nullptr || allocation_info == nullptr ||
        image == nullptr || allocation == nullptr || !Usable(allocator)) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    *image = VK_NULL_HANDLE;
    *allocation = nullptr;
    const auto& fn = allocator->fn;
    VkResult result = fn.vkCreateImage(allocator->device, image_info, nullptr, image);
    if (result != VK_SUCCESS) {
        *image = VK_NULL_HANDLE;
        return result;
    }
    VkMemoryRequirements requirements{};
    fn.vkGetImageMemoryRequirements(allocator->device, *image, &requirements);
    std::scoped_lock lock{allocator->mutex};
    result = AllocateLocked(allocator, requirements, false, *allocation_info, allocation);
    if (result == VK_SUCCESS) {
        result = fn.vkBindImageMemory(allocator->device, *image, (*allocation)->memory,
                                      (*allocation)->offset);
        if (result != VK_SUCCESS) {
            FreeLocked(allocator, std::exchange(*allocation, nullptr));
        }
    }
    if (result != VK_SUCCESS) {
        fn.vkDestroyImage(allocator->device, std::exchange(*image, VK_NULL_HANDLE), nullptr);
        return result;
    }
    FillInfo(*allocation, info);
    return VK_SUCCESS;
}

void kmaDestroyBuffer(KmaAllocator allocator, VkBuffer buffer, KmaAllocation allocation) {
    if (allocator == nullptr) {
        return;
    }
    if (buffer != VK_NULL_HANDLE && allocator->fn.vkDestroyBuffer != nullptr) {
        allocator->fn.vkDestroyBuffer(allocator->device, buffer, nullptr);
    }
    kmaFreeMemory(allocator, allocation);
}

void kmaDestroyImage(KmaAllocator allocator, VkImage image, KmaAllocation allocation) {
    if (allocator == nullptr) {
        return;
    }
    if (image != VK_NULL_HANDLE && allocator->fn.vkDestroyImage != nullptr) {
        allocator->fn.vkDestroyImage(allocator->device, image, nullptr);
    }
    kmaFreeMemory(allocator, allocation);
}

VkResult kmaFlushAllocation(KmaAllocator allocator, KmaAllocation allocation, VkDeviceSize offset,
                            VkDeviceSize size) {
    return Range(allocator, allocation, offset, size, true);
}

VkResult kmaInvalidateAllocation(KmaAllocator allocator, KmaAllocation allocation,
                                 VkDeviceSize offset, VkDeviceSize size) {
    return Range(allocator, allocation, offset, size, false);
}

void kmaGetAllocationInfo(KmaAllocator allocator, KmaAllocation allocation,
                          KmaAllocationInfo* info) {
    if (allocator == nullptr || allocation == nullptr || info == nullptr) {
        return;
    }
    std::scoped_lock lock{allocator->mutex};
    FillInfo(allocation, info);
}

void kmaGetAllocationInfo2(KmaAllocator allocator, KmaAllocation allocation,
                           KmaAllocationInfo2* info) {
    if (info == nullptr) {
        return;
    }
    *info = {};
    if (allocator == nullptr || allocation == nullptr) {
        return;
    }
    std::scoped_lock lock{allocator->mutex};
    FillInfo(allocation, &info->allocationInfo);
    info->blockSize = allocation->memory_size;
    info->dedicatedMemory = allocation->block == nullptr ? VK_TRUE : VK_FALSE;
}

void kmaGetAllocationMemoryProperties(KmaAllocator allocator, KmaAllocation allocation,
                                      VkMemoryPropertyFlags* flags) {
    if (flags == nullptr) {
        return;
    }
    *flags = 0;
    if (allocator != nullptr && allocation != nullptr) {
        *flags = allocator->memory.memoryTypes[allocation->type].propertyFlags;
    }
}

void kmaCalculateStatistics(KmaAllocator allocator, KmaStatistics* statistics) {
    if (allocator == nullptr || statistics == nullptr) {
        return;
    }
    *statistics = {};
    std::scoped_lock lock{allocator->mutex};
    for (const auto& list : allocator->blocks) {
        for (const auto& block : list) {
            ++statistics->blockCount;
            statistics->blockBytes += block->size;
        }
    }
    for (KmaAllocation allocation : allocator->allocations) {
        ++statistics->allocationCount;
        statistics->allocationBytes += allocation->size;
        if (allocation->block == nullptr) {
            ++statistics->blockCount;
            statistics->blockBytes += allocation->memory_size;
        }
    }
}

void kmaBuildStatsString(KmaAllocator allocator, char** text) {
    if (text == nullptr) {
        return;
    }
    *text = nullptr;
    if (allocator == nullptr) {
        return;
    }
    std::scoped_lock lock{allocator->mutex};
    struct Totals {
        std::uint64_t blocks = 0, allocations = 0, block_bytes = 0, allocation_bytes = 0;
    };
    std::array<Totals, VK_MAX_MEMORY_TYPES> types{};
    for (std::uint32_t type = 0; type < allocator->memory.memoryTypeCount; ++type) {
        for (const auto& block : allocator->blocks[type]) {
            ++types[type].blocks;
            types[type].block_bytes += block->size;
        }
    }
    for (KmaAllocation allocation : allocator->allocations) {
        Totals& totals = types[allocation->type];
        ++totals.allocations;
        totals.allocation_bytes += allocation->size;
        if (allocation->block == nullptr) {
            ++totals.blocks;
            totals.block_bytes += allocation->memory_size;
        }
    }
    std::array<KmaBudget, VK_MAX_MEMORY_HEAPS> budgets{};
    HeapBudgetsLocked(allocator, budgets.data());
    std::string out = "{\"Heaps\": [";
    for (std::uint32_t heap = 0; heap < allocator->memory.memoryHeapCount; ++heap) {
        out += heap == 0 ? "" : ", ";
        out += "{\"Index\": " + std::to_string(heap) +
               ", \"Size\": " + std::to_string(allocator->memory.memoryHeaps[heap].size) +
               ", \"Flags\": " + std::to_string(allocator->memory.memoryHeaps[heap].flags) +
               ", \"Usage\": " + std::to_string(budgets[heap].usage) +
               ", \"Budget\": " + std::to_string(budgets[heap].budget) + ", \"Types\": [";
        bool first = true;
        for (std::uint32_t type = 0; type < allocator->memory.memoryTypeCount; ++type) {
            if (HeapOf(allocator, type) != heap) {
                continue;
            }
            const Totals& t = types[type];
            out += first ? "" : ", ";
            first = false;
            out += "{\"Index\": " + std::to_string(type) + ", \"Flags\": " +
                   std::to_string(allocator->memory.memoryTypes[type].propertyFlags) +
                   ", \"BlockCount\": " + std::to_string(t.blocks) +
                   ", \"BlockBytes\": " + std::to_string(t.block_bytes) +
                   ", \"AllocationCount\": " + std::to_string(t.allocations) +
                   ", \"AllocationBytes\": " + std::to_string(t.allocation_bytes) + "}";
        }
        out += "]}";
    }
    out += "]}";
    *text = new char[out.size() + 1];
    std::copy(out.c_str(), out.c_str() + out.size() + 1, *text);
}

void kmaFreeStatsString(KmaAllocator, char* text) {
    delete[] text;
}

void kmaSetBudgetOverride(KmaAllocator allocator, std::uint32_t heap_index, VkDeviceSize budget) {
    if (allocator == nullptr || heap_index >= VK_MAX_MEMORY_HEAPS) {
        return;
    }
    std::scoped_lock lock{allocator->mutex};
    allocator->budget_override[heap_index] = budget;
}
