#include "gfx/vk_memory.h"

#include <mutex>
#include <unordered_set>

namespace vexa::gfx {

using namespace vkd;

struct VmaAllocator_T {
  VkPhysicalDevice physical_device = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  bool memory_budget = false;
  VkPhysicalDeviceMemoryProperties memory{};
  std::mutex mutex;
  std::uint64_t heap_bytes[VK_MAX_MEMORY_HEAPS] = {};
  std::uint32_t heap_allocations[VK_MAX_MEMORY_HEAPS] = {};
  std::unordered_set<VmaAllocation_T*> live;  // records freed with the allocator if their owner never did
};

struct VmaAllocation_T {
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkDeviceSize size = 0;
  std::uint32_t type = 0;
  void* mapped = nullptr;
};

namespace {

// The allowed type that has every required property and most of the
// preferred ones; the earlier type on a tie. -1 when none has them.
int choose_type(const VkPhysicalDeviceMemoryProperties& memory, std::uint32_t allowed,
                VkMemoryPropertyFlags required, VkMemoryPropertyFlags preferred) {
  int best = -1, best_score = -1;
  for (std::uint32_t i = 0; i < memory.memoryTypeCount && i < VK_MAX_MEMORY_TYPES; ++i) {
    if (!(allowed & (1u << i))) continue;
    const VkMemoryPropertyFlags flags = memory.memoryTypes[i].propertyFlags;
    if ((flags & required) != required) continue;
    const int score = __builtin_popcount(flags & preferred);
    if (score > best_score) best = static_cast<int>(i), best_score = score;
  }
  return best;
}

VkResult allocate(VmaAllocator a, const VkMemoryRequirements& req, const VmaAllocationCreateInfo& ci,
                  VmaAllocation* out) {
  VkMemoryPropertyFlags required = 0, preferred = 0;
  const bool host = ci.flags & (VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT |
                                VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT);
  if (host) {
    required = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
    preferred = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    if (ci.flags & VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT) preferred |= VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
  } else {
    preferred = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
  }
  const int type = choose_type(a->memory, req.memoryTypeBits, required, preferred);
  if (type < 0) return VK_ERROR_FEATURE_NOT_PRESENT;
  VkMemoryAllocateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
  info.allocationSize = req.size;
  info.memoryTypeIndex = static_cast<std::uint32_t>(type);
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkResult r = vkAllocateMemory(a->device, &info, nullptr, &memory);
  if (r != VK_SUCCESS) return r;
  void* mapped = nullptr;
  if (ci.flags & VMA_ALLOCATION_CREATE_MAPPED_BIT) {
    r = vkMapMemory(a->device, memory, 0, VK_WHOLE_SIZE, 0, &mapped);
    if (r != VK_SUCCESS) {
      vkFreeMemory(a->device, memory, nullptr);
      return r;
    }
  }
  auto* allocation = new VmaAllocation_T{memory, req.size, static_cast<std::uint32_t>(type), mapped};
  {
    std::lock_guard lock(a->mutex);
    const std::uint32_t heap = a->memory.memoryTypes[type].heapIndex % VK_MAX_MEMORY_HEAPS;
    a->heap_bytes[heap] += req.size;
    a->heap_allocations[heap] += 1;
    a->live.insert(allocation);
  }
  *out = allocation;
  return VK_SUCCESS;
}

void release(VmaAllocator a, VmaAllocation allocation) {
  if (!a || !allocation) return;
  if (allocation->mapped) vkUnmapMemory(a->device, allocation->memory);
  vkFreeMemory(a->device, allocation->memory, nullptr);
  {
    std::lock_guard lock(a->mutex);
    const std::uint32_t heap = a->memory.memoryTypes[allocation->type].heapIndex % VK_MAX_MEMORY_HEAPS;
    a->heap_bytes[heap] -= allocation->size;
    a->heap_allocations[heap] -= 1;
    a->live.erase(allocation);
  }
  delete allocation;
}

void fill_info(VmaAllocation allocation, VmaAllocationInfo* out) {
  if (!out) return;
  *out = {};
  if (!allocation) return;
  out->memoryType = allocation->type;
  out->deviceMemory = allocation->memory;
  out->size = allocation->size;
  out->pMappedData = allocation->mapped;
}

}  // namespace

VkResult vmaCreateAllocator(const VmaAllocatorCreateInfo* info, VmaAllocator* out) {
  if (!info || !out || !info->device || !info->physicalDevice || !vkGetPhysicalDeviceMemoryProperties)
    return VK_ERROR_INITIALIZATION_FAILED;
  auto* a = new VmaAllocator_T;
  a->physical_device = info->physicalDevice;
  a->device = info->device;
  a->memory_budget = info->memory_budget;
  vkGetPhysicalDeviceMemoryProperties(info->physicalDevice, &a->memory);
  *out = a;
  return VK_SUCCESS;
}

void vmaDestroyAllocator(VmaAllocator allocator) {
  if (!allocator) return;
  // Leftover memory goes with the device; only the records are ours to free.
  for (VmaAllocation_T* a : allocator->live) delete a;
  delete allocator;
}

void vmaGetMemoryProperties(VmaAllocator allocator, const VkPhysicalDeviceMemoryProperties** out) {
  *out = allocator ? &allocator->memory : nullptr;
}

namespace {
// Creates the object, gives it its own memory and binds it; undoes all of it
// on failure.
template <typename Handle, typename Info, typename Create, typename Requirements, typename Bind, typename Destroy>
VkResult create_bound(VmaAllocator a, const Info* info, const VmaAllocationCreateInfo* alloc_info, Handle* out,
                      VmaAllocation* allocation, VmaAllocationInfo* info_out, Create create,
                      Requirements requirements, Bind bind, Destroy destroy) {
  if (!a) return VK_ERROR_INITIALIZATION_FAILED;
  Handle handle = VK_NULL_HANDLE;
  VkResult r = create(a->device, info, nullptr, &handle);
  if (r != VK_SUCCESS) return r;
  VkMemoryRequirements req{};
  requirements(a->device, handle, &req);
  VmaAllocation made = nullptr;
  r = allocate(a, req, *alloc_info, &made);
  if (r == VK_SUCCESS) r = bind(a->device, handle, made->memory, 0);
  if (r != VK_SUCCESS) {
    release(a, made);
    destroy(a->device, handle, nullptr);
    return r;
  }
  *out = handle;
  *allocation = made;
  fill_info(made, info_out);
  return VK_SUCCESS;
}
}  // namespace

VkResult vmaCreateImage(VmaAllocator a, const VkImageCreateInfo* image_info, const VmaAllocationCreateInfo* alloc_info,
                        VkImage* image, VmaAllocation* allocation, VmaAllocationInfo* info_out) {
  return create_bound(a, image_info, alloc_info, image, allocation, info_out, vkCreateImage,
                      vkGetImageMemoryRequirements, vkBindImageMemory, vkDestroyImage);
}

void vmaDestroyImage(VmaAllocator a, VkImage image, VmaAllocation allocation) {
  if (!a) return;
  if (image) vkDestroyImage(a->device, image, nullptr);
  release(a, allocation);
}

VkResult vmaCreateBuffer(VmaAllocator a, const VkBufferCreateInfo* buffer_info,
                         const VmaAllocationCreateInfo* alloc_info, VkBuffer* buffer, VmaAllocation* allocation,
                         VmaAllocationInfo* info_out) {
  return create_bound(a, buffer_info, alloc_info, buffer, allocation, info_out, vkCreateBuffer,
                      vkGetBufferMemoryRequirements, vkBindBufferMemory, vkDestroyBuffer);
}

void vmaDestroyBuffer(VmaAllocator a, VkBuffer buffer, VmaAllocation allocation) {
  if (!a) return;
  if (buffer) vkDestroyBuffer(a->device, buffer, nullptr);
  release(a, allocation);
}

void vmaGetAllocationInfo(VmaAllocator, VmaAllocation allocation, VmaAllocationInfo* out) { fill_info(allocation, out); }

void vmaGetAllocationMemoryProperties(VmaAllocator a, VmaAllocation allocation, VkMemoryPropertyFlags* out) {
  *out = (a && allocation) ? a->memory.memoryTypes[allocation->type].propertyFlags : 0;
}

namespace {
VkResult sync_range(VmaAllocator a, VmaAllocation allocation, VkDeviceSize offset, VkDeviceSize size, bool flush) {
  if (!a || !allocation) return VK_SUCCESS;
  // Coherent memory needs neither; a range call on it is allowed but wasted.
  if (a->memory.memoryTypes[allocation->type].propertyFlags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) return VK_SUCCESS;
  if (!allocation->mapped) return VK_SUCCESS;
  VkMappedMemoryRange range{};
  range.sType = VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE;
  range.memory = allocation->memory;
  range.offset = offset;
  range.size = size;
  return flush ? vkFlushMappedMemoryRanges(a->device, 1, &range) : vkInvalidateMappedMemoryRanges(a->device, 1, &range);
}
}  // namespace

VkResult vmaFlushAllocation(VmaAllocator a, VmaAllocation allocation, VkDeviceSize offset, VkDeviceSize size) {
  return sync_range(a, allocation, offset, size, true);
}
VkResult vmaInvalidateAllocation(VmaAllocator a, VmaAllocation allocation, VkDeviceSize offset, VkDeviceSize size) {
  return sync_range(a, allocation, offset, size, false);
}

void vmaGetHeapBudgets(VmaAllocator a, VmaBudget* budgets) {
  if (!a || !budgets) return;
  VkPhysicalDeviceMemoryBudgetPropertiesEXT driver{};
  driver.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT;
  bool have_driver = false;
  if (a->memory_budget && vkGetPhysicalDeviceMemoryProperties2) {
    VkPhysicalDeviceMemoryProperties2 props{};
    props.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2;
    props.pNext = &driver;
    vkGetPhysicalDeviceMemoryProperties2(a->physical_device, &props);
    have_driver = true;
  }
  std::lock_guard lock(a->mutex);
  for (std::uint32_t i = 0; i < a->memory.memoryHeapCount && i < VK_MAX_MEMORY_HEAPS; ++i) {
    VmaBudget& b = budgets[i];
    b.blockCount = b.allocationCount = a->heap_allocations[i];
    b.blockBytes = b.allocationBytes = a->heap_bytes[i];
    if (have_driver) {
      b.usage = driver.heapUsage[i];
      b.budget = driver.heapBudget[i];
    } else {
      b.usage = a->heap_bytes[i];
      b.budget = a->memory.memoryHeaps[i].size / 10 * 8;
    }
  }
}

void vmaCalculateStatistics(VmaAllocator a, VmaTotalStatistics* stats) {
  if (!stats) return;
  *stats = {};
  if (!a) return;
  std::lock_guard lock(a->mutex);
  for (std::uint32_t i = 0; i < a->memory.memoryHeapCount && i < VK_MAX_MEMORY_HEAPS; ++i) {
    stats->total.allocationCount += a->heap_allocations[i];
    stats->total.allocationBytes += a->heap_bytes[i];
  }
  stats->total.blockCount = stats->total.allocationCount;  // every allocation is its own block
  stats->total.blockBytes = stats->total.allocationBytes;
}

}  // namespace vexa::gfx
