#include "video_core/vulkan_common/vulkan_memory_allocator.h"

#include <array>
#include <bit>

#include "common/logging/log.h"
#include "common/settings.h"
#include "video_core/gpu_logging/gpu_logging.h"
#include "video_core/vulkan_common/vulkan_device.h"

namespace Vulkan {
namespace {

constexpr VkDeviceSize MiB = VkDeviceSize{1} << 20;
constexpr std::uint64_t kTexelLimit = 0x10000000;
constexpr VkDeviceSize kToolHeapLimit = 256 * MiB;

std::atomic<std::uint32_t> over_budget_warnings{0};
std::atomic<std::uint32_t> out_of_memory_warnings{0};
std::atomic<std::uint32_t> misplaced_count{0};
std::atomic<std::uint64_t> misplaced_bytes{0};

bool StrictLineDue(std::uint64_t n) {
    return n <= 32 || n % 256 == 0;
}

void* CategoryUserData(const MemoryAllocator::AllocationCounters* counters,
                       AllocationCategory category) {
    return counters != nullptr ? reinterpret_cast<void*>(std::uintptr_t{category} + 1) : nullptr;
}

VkMemoryPropertyFlags PropertiesOf(KmaAllocator allocator, KmaAllocation allocation) {
    VkMemoryPropertyFlags flags = 0;
    kmaGetAllocationMemoryProperties(allocator, allocation, &flags);
    return flags;
}

void LogGpuMemory(VkDeviceMemory memory, VkDeviceSize size, VkMemoryPropertyFlags flags) {
    if (GpuLogging::IsEnabled() && Settings::holder.gpu_log_memory_tracking.GetValue()) {
        GpuLogging::GetGpuLogger().LogMemoryAllocation(memory, size, flags);
    }
}

void CheckPlacement(KmaAllocator allocator, KmaAllocation allocation, VkDeviceSize size,
                    const char* kind) {
    const VkMemoryPropertyFlags flags = PropertiesOf(allocator, allocation);
    if (flags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT) {
        return;
    }
    const std::uint32_t n = misplaced_count.fetch_add(1) + 1;
    const std::uint64_t total = misplaced_bytes.fetch_add(size) + size;
    if (n > 64 && !std::has_single_bit(n)) {
        return;
    }
    std::array<KmaBudget, VK_MAX_MEMORY_HEAPS> budgets{};
    kmaGetHeapBudgets(allocator, budgets.data());
    LOG_WARNING(Render_Vulkan,
                "Device-local {} placed in non-device-local memory: size={} flags={:#x} (n={}, "
                "total={} MiB; heap0 usage={} MiB budget={} MiB)",
                kind, size, flags, n, total / MiB, budgets[0].usage / MiB, budgets[0].budget / MiB);
}

} // namespace

MemoryAllocator::MemoryAllocator(const Device& device_)
    : MemoryAllocator(device_, device_.GetMemoryAllocator()) {}

MemoryAllocator::MemoryAllocator(const Device& device_, KmaAllocator allocator_)
    : device{device_}, allocator{allocator_} {
    const vk::PhysicalDevice physical = device.GetPhysical();
    properties = physical.GetMemoryProperties().memoryProperties;
    buffer_image_granularity = physical.GetProperties().limits.bufferImageGranularity;
    own_allocator = allocator != device.GetMemoryAllocator();
    if (!device.renderdoc_attached && !device.nsight_graphics_attached &&
        !device.radeon_profiler_attached) {
        return;
    }
    // Debugging tools keep their own copies of small host-visible device-local
    // heaps; leave those heaps to them.
    const VkPhysicalDeviceMemoryProperties fresh = physical.GetMemoryProperties().memoryProperties;
    constexpr VkMemoryPropertyFlags rebar =
        VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
    for (std::uint32_t type = 0; type < fresh.memoryTypeCount; ++type) {
        const std::uint32_t heap = fresh.memoryTypes[type].heapIndex;
        if ((fresh.memoryTypes[type].propertyFlags & rebar) != rebar ||
            fresh.memoryHeaps[heap].size > kToolHeapLimit) {
            continue;
        }
        for (std::uint32_t other = 0; other < fresh.memoryTypeCount; ++other) {
            if (fresh.memoryTypes[other].heapIndex == heap) {
                valid_memory_types &= ~(1u << other);
            }
        }
    }
}

std::string_view MemoryAllocator::CategoryName(AllocationCategory category) {
    static constexpr std::array<std::string_view, 7> names{
        "other", "storage_images", "pool_buffers", "shadows", "mirrors", "arenas", "staging"};
    return category < names.size() ? names[category] : "?";
}

void MemoryAllocator::CountSpill(AllocationCategory category, KmaAllocation allocation,
                                 VkDeviceSize size) {
    if (counters == nullptr || category > 6 ||
        (PropertiesOf(allocator, allocation) & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT) != 0) {
        return;
    }
    counters->spilled_count[category].fetch_add(1);
    counters->spilled_bytes[category].fetch_add(size);
}

vk::Image MemoryAllocator::CreateImage(const VkImageCreateInfo& ci, bool dedicated,
                                       AllocationCategory category) {
    if (own_allocator) {
        return CreateImageOverBudget(ci, dedicated, category);
    }
    const KmaAllocationCreateInfo alloc_ci{
        .flags = (dedicated ? KMA_ALLOCATION_CREATE_DEDICATED_MEMORY_BIT : 0u) |
                 KMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT,
        .usage = KMA_MEMORY_USAGE_AUTO_PREFER_DEVICE,
        .requiredFlags = 0,
        .preferredFlags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT,
        .memoryTypeBits = 0,
        .pool = nullptr,
        .pUserData = nullptr,
        .priority = 0.0f,
    };
    VkImage handle = VK_NULL_HANDLE;
    KmaAllocation allocation = nullptr;
    KmaAllocationInfo info{};
    vk::Check(kmaCreateImage(allocator, &ci, &alloc_ci, &handle, &allocation, &info));
    CheckPlacement(allocator, allocation, info.size, "image");
    CountSpill(category, allocation, info.size);
    LogGpuMemory(info.deviceMemory, info.size, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    return vk::Image(handle, ci.usage, *device.GetLogical(), allocator, allocation,
                     device.GetDispatchLoader());
}

bool MemoryAllocator::SparseAllowed(const VkImageCreateInfo& ci) const {
    const VkPhysicalDeviceFeatures& features = device.FeaturesHead().features;
    if (!features.sparseBinding) {
        return false;
    }
    return ci.imageType == VK_IMAGE_TYPE_3D ? features.sparseResidencyImage3D != VK_FALSE
                                            : features.sparseResidencyImage2D != VK_FALSE;
}

vk::Image MemoryAllocator::CreateImageOverBudget(const VkImageCreateInfo& ci, bool dedicated,
                                                 AllocationCategory category) {
    const auto& e = ci.extent;
    KmaAllocationCreateInfo alloc_ci{
        .flags = (dedicated ? KMA_ALLOCATION_CREATE_DEDICATED_MEMORY_BIT : 0u) |
                 KMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT |
                 KMA_ALLOCATION_CREATE_STRATEGY_MIN_MEMORY_BIT,
        .usage = KMA_MEMORY_USAGE_AUTO_PREFER_DEVICE,
        .requiredFlags = strict ? VkMemoryPropertyFlags{VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT} : 0u,
        .preferredFlags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT,
        .memoryTypeBits = 0,
        .pool = nullptr,
        .pUserData = CategoryUserData(counters, category),
        .priority = 0.0f,
    };
    const bool is_1d = ci.imageType == VK_IMAGE_TYPE_1D;
    const auto fail = [&](VkResult result) -> vk::Image {
        LOG_CRITICAL(Render_Vulkan, "Image {}x{}x{} ({} levels, {} layers, format {}) failed: {}",
                     e.width, e.height, e.depth, ci.mipLevels, ci.arrayLayers,
                     static_cast<std::uint32_t>(ci.format), static_cast<std::int32_t>(result));
        throw vk::Exception(result);
    };
    const auto sparse = [&]() -> vk::Image {
        if (SparseAllowed(ci)) {
            VkImageCreateInfo sparse_ci = ci;
            sparse_ci.flags |= VK_IMAGE_CREATE_SPARSE_BINDING_BIT | VK_IMAGE_CREATE_SPARSE_RESIDENCY_BIT;
            VkImage handle = VK_NULL_HANDLE;
            const auto& dld = device.GetDispatchLoader();
            if (dld.vkCreateImage(*device.GetLogical(), &sparse_ci, nullptr, &handle) == VK_SUCCESS &&
                handle != VK_NULL_HANDLE) {
                LOG_WARNING(Render_Vulkan,
                            "Image {}x{}x{} ({} levels, {} layers, format {}) does not fit; using "
                            "an unbacked sparse image",
                            e.width, e.height, e.depth, ci.mipLevels, ci.arrayLayers,
                            static_cast<std::uint32_t>(ci.format));
                return vk::Image(handle, ci.usage, *device.GetLogical(), allocator, nullptr, dld);
            }
        }
        return fail(VK_ERROR_OUT_OF_DEVICE_MEMORY);
    };
    const std::uint64_t texels = std::uint64_t{e.width} * e.height * e.depth * ci.arrayLayers;
    if (texels > kTexelLimit) {
        return is_1d ? fail(VK_ERROR_OUT_OF_DEVICE_MEMORY) : sparse();
    }
    VkImage handle = VK_NULL_HANDLE;
    KmaAllocation allocation = nullptr;
    KmaAllocationInfo info{};
    const auto attempt = [&] {
        return kmaCreateImage(allocator, &ci, &alloc_ci, &handle, &allocation, &info);
    };
    VkResult result = attempt();
    if (result == VK_ERROR_OUT_OF_DEVICE_MEMORY) {
        if (over_budget_warnings.fetch_add(1) < 32) {
            LOG_WARNING(Render_Vulkan,
                        "Image {}x{}x{} ({} levels, {} layers, format {}) is over the memory "
                        "budget; allocating it anyway",
                        e.width, e.height, e.depth, ci.mipLevels, ci.arrayLayers,
                        static_cast<std::uint32_t>(ci.format));
        }
        over_budget_images.fetch_add(1);
        alloc_ci.flags &= ~KMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT;
        result = attempt();
        if (result == VK_SUCCESS && strict && counters != nullptr) {
            counters->strict_over_budget_count.fetch_add(1);
            counters->strict_over_budget_bytes.fetch_add(info.size);
            const std::uint64_t n = counters->strict_over_budget_count.load();
            if (StrictLineDue(n)) {
                LOG_WARNING(Render_Vulkan,
                            "[vma strict] {} image {}x{}x{} ({} MiB) placed in device-local "
                            "memory over the budget (#{})",
                            CategoryName(category), e.width, e.height, e.depth, info.size / MiB, n);
            }
        }
        if (result == VK_ERROR_OUT_OF_DEVICE_MEMORY) {
            alloc_ci.usage = KMA_MEMORY_USAGE_AUTO_PREFER_HOST;
            alloc_ci.requiredFlags = 0;
            alloc_ci.preferredFlags = 0;
            result = attempt();
            if (result == VK_SUCCESS) {
                if (strict) {
                    if (counters != nullptr) {
                        counters->strict_host_fallback_count.fetch_add(1);
                        counters->strict_host_fallback_bytes.fetch_add(info.size);
                        LOG_WARNING(Render_Vulkan,
                                    "[vma strict] {} image {}x{}x{} ({} MiB): no device-local "
                                    "memory left, placed in host memory (#{})",
                                    CategoryName(category), e.width, e.height, e.depth,
                                    info.size / MiB, counters->strict_host_fallback_count.load());
                    }
                } else if (out_of_memory_warnings.fetch_add(1) <= 15) {
                    LOG_WARNING(Render_Vulkan,
                                "Image {}x{}x{} ({} levels, {} layers, format {}) is out of "
                                "device memory; placed in host memory",
                                e.width, e.height, e.depth, ci.mipLevels, ci.arrayLayers,
                                static_cast<std::uint32_t>(ci.format));
                }
            } else if (result == VK_ERROR_OUT_OF_DEVICE_MEMORY && !is_1d) {
                over_budget_images.fetch_add(1);
                return sparse();
            }
        }
    }
    if (result != VK_SUCCESS) {
        return fail(result);
    }
    CountSpill(category, allocation, info.size);
    LogGpuMemory(info.deviceMemory, info.size, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    return vk::Image(handle, ci.usage, *device.GetLogical(), allocator, allocation,
                     device.GetDispatchLoader());
}

vk::Image MemoryAllocator::CreateSparseImage(const VkImageCreateInfo& ci, bool aliased) const {
    if (ci.imageType == VK_IMAGE_TYPE_1D || !SparseAllowed(ci) ||
        (aliased && !device.FeaturesHead().features.sparseResidencyAliased)) {
        return {};
    }
    VkImageCreateInfo sparse_ci = ci;
    sparse_ci.flags |= VK_IMAGE_CREATE_SPARSE_BINDING_BIT | VK_IMAGE_CREATE_SPARSE_RESIDENCY_BIT;
    if (aliased) {
        sparse_ci.flags |= VK_IMAGE_CREATE_SPARSE_ALIASED_BIT;
    }
    VkImage handle = VK_NULL_HANDLE;
    const auto& dld = device.GetDispatchLoader();
    if (dld.vkCreateImage(*device.GetLogical(), &sparse_ci, nullptr, &handle) != VK_SUCCESS ||
        handle == VK_NULL_HANDLE) {
        return {};
    }
    return vk::Image(handle, ci.usage, *device.GetLogical(), allocator, nullptr, dld);
}

vk::Buffer MemoryAllocator::CreateBuffer(const VkBufferCreateInfo& ci, MemoryUsage usage,
                                         AllocationCategory category) {
    constexpr VkMemoryPropertyFlags coherent = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    constexpr VkMemoryPropertyFlags cached = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
    KmaAllocationCreateInfo alloc_ci{
        .flags = KMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT,
        .usage = KMA_MEMORY_USAGE_AUTO_PREFER_DEVICE,
        .requiredFlags = 0,
        .preferredFlags = coherent,
        .memoryTypeBits = valid_memory_types,
        .pool = nullptr,
        .pUserData = CategoryUserData(counters, category),
        .priority = 0.0f,
    };
    switch (usage) {
    case MemoryUsage::DeviceLocal:
        alloc_ci.requiredFlags = strict ? VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT : 0u;
        alloc_ci.preferredFlags = 0;
        break;
    case MemoryUsage::Upload:
        alloc_ci.flags |= KMA_ALLOCATION_CREATE_MAPPED_BIT |
                          KMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT;
        alloc_ci.usage = KMA_MEMORY_USAGE_AUTO_PREFER_HOST;
        break;
    case MemoryUsage::Download:
        alloc_ci.flags |= KMA_ALLOCATION_CREATE_MAPPED_BIT | KMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;
        alloc_ci.usage = KMA_MEMORY_USAGE_AUTO_PREFER_HOST;
        alloc_ci.preferredFlags = coherent | cached;
        break;
    case MemoryUsage::Stream:
        alloc_ci.flags |= KMA_ALLOCATION_CREATE_MAPPED_BIT |
                          KMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT;
        if (device.GetDriverID() == VK_DRIVER_ID_INTEL_OPEN_SOURCE_MESA) {
            alloc_ci.preferredFlags |= cached;
        }
        alloc_ci.memoryTypeBits = 0;
        break;
    }
    VkBuffer handle = VK_NULL_HANDLE;
    KmaAllocation allocation = nullptr;
    KmaAllocationInfo info{};
    const auto attempt = [&] {
        return kmaCreateBuffer(allocator, &ci, &alloc_ci, &handle, &allocation, &info);
    };
    VkResult result = attempt();
    if (result != VK_SUCCESS && strict && usage == MemoryUsage::DeviceLocal) {
        alloc_ci.flags &= ~KMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT;
        result = attempt();
        if (result == VK_SUCCESS) {
            if (counters != nullptr) {
                counters->strict_over_budget_count.fetch_add(1);
                counters->strict_over_budget_bytes.fetch_add(info.size);
                const std::uint64_t n = counters->strict_over_budget_count.load();
                if (StrictLineDue(n)) {
                    LOG_WARNING(Render_Vulkan,
                                "[vma strict] {} buffer ({} MiB) placed in device-local memory "
                                "over the budget (#{})",
                                CategoryName(category), info.size / MiB, n);
                }
            }
        } else {
            alloc_ci.requiredFlags = 0;
            result = attempt();
            if (result == VK_SUCCESS && counters != nullptr) {
                counters->strict_host_fallback_count.fetch_add(1);
                counters->strict_host_fallback_bytes.fetch_add(info.size);
                LOG_WARNING(Render_Vulkan,
                            "[vma strict] {} buffer ({} MiB): no device-local memory left, placed "
                            "in host memory (#{})",
                            CategoryName(category), info.size / MiB,
                            counters->strict_host_fallback_count.load());
            }
        }
    }
    if (result != VK_SUCCESS) {
        LOG_CRITICAL(Render_Vulkan,
                     "Buffer allocation failed: bytes={}, usage={}, buffer_flags={:#x}, result={}",
                     ci.size, static_cast<std::uint32_t>(usage), ci.usage,
                     static_cast<std::int32_t>(result));
        throw vk::Exception(result);
    }
    const VkMemoryPropertyFlags flags = PropertiesOf(allocator, allocation);
    if (counters != nullptr) {
        if (usage == MemoryUsage::DeviceLocal || usage == MemoryUsage::Stream) {
            CountSpill(category, allocation, info.size);
        }
    } else if (usage == MemoryUsage::DeviceLocal) {
        CheckPlacement(allocator, allocation, info.size, "buffer");
    }
    LogGpuMemory(info.deviceMemory, info.size, flags);
    auto* mapped = static_cast<std::uint8_t*>(info.pMappedData);
    return vk::Buffer(handle, *device.GetLogical(), allocator, allocation,
                      std::span<std::uint8_t>(mapped, mapped != nullptr ? ci.size : 0),
                      info.deviceMemory, info.offset, info.memoryType,
                      (flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) != 0,
                      device.GetDispatchLoader());
}

KmaAllocation MemoryAllocator::AllocateMemory(const VkMemoryRequirements& requirements,
                                              VkDeviceMemory* memory, VkDeviceSize* offset) {
    const KmaAllocationCreateInfo alloc_ci{
        .flags = 0,
        .usage = KMA_MEMORY_USAGE_UNKNOWN,
        .requiredFlags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT,
        .preferredFlags = 0,
        .memoryTypeBits = requirements.memoryTypeBits,
        .pool = nullptr,
        .pUserData = nullptr,
        .priority = 0.0f,
    };
    KmaAllocation allocation = nullptr;
    KmaAllocationInfo info{};
    if (kmaAllocateMemory(allocator, &requirements, &alloc_ci, &allocation, &info) != VK_SUCCESS) {
        return nullptr;
    }
    if (memory != nullptr) {
        *memory = info.deviceMemory;
    }
    if (offset != nullptr) {
        *offset = info.offset;
    }
    return allocation;
}

void MemoryAllocator::FreeMemory(KmaAllocation allocation) {
    kmaFreeMemory(allocator, allocation);
}

} // namespace Vulkan
