#pragma once
// Images and buffers with their memory: placement by memory usage, budget
// categories, strict device-local mode and the fallbacks when device memory
// runs out.

#include <atomic>
#include <cstdint>
#include <string_view>

#include "video_core/vulkan_common/kma.h"
#include "video_core/vulkan_common/vulkan_wrapper.h"

namespace Vulkan {

class Device;

enum class MemoryUsage : std::uint32_t {
    DeviceLocal = 0, // GPU-only memory
    Upload = 1,      // CPU writes, GPU reads
    Download = 2,    // GPU writes, CPU reads back
    Stream = 3,      // CPU-written data the GPU reads in place
};

using AllocationCategory = std::uint8_t;

class MemoryAllocator {
public:
    struct AllocationCounters {
        std::atomic<std::uint64_t> spilled_count[7]{};
        std::atomic<std::uint64_t> spilled_bytes[7]{};
        std::atomic<std::uint64_t> strict_over_budget_count{};
        std::atomic<std::uint64_t> strict_over_budget_bytes{};
        std::atomic<std::uint64_t> strict_host_fallback_count{};
        std::atomic<std::uint64_t> strict_host_fallback_bytes{};
    };

    explicit MemoryAllocator(const Device& device);
    MemoryAllocator(const Device& device, KmaAllocator allocator);

    // Throws vk::Exception on failure; nothing is left allocated.
    vk::Image CreateImage(const VkImageCreateInfo& ci, bool dedicated = false,
                          AllocationCategory category = 0);
    // An image without memory; empty for a 1D image, a device without sparse
    // residency for its kind, or a failed creation.
    vk::Image CreateSparseImage(const VkImageCreateInfo& ci, bool aliased) const;
    vk::Buffer CreateBuffer(const VkBufferCreateInfo& ci, MemoryUsage usage,
                            AllocationCategory category);
    vk::Buffer CreateBufferForUsage(const VkBufferCreateInfo& ci, MemoryUsage usage) {
        return CreateBuffer(ci, usage, 0);
    }
    // Null on failure.
    KmaAllocation AllocateMemory(const VkMemoryRequirements& requirements, VkDeviceMemory* memory,
                                 VkDeviceSize* offset);
    void FreeMemory(KmaAllocation allocation);

    static std::string_view CategoryName(AllocationCategory category);

    std::uint32_t ValidMemoryTypes() const noexcept {
        return valid_memory_types;
    }
    std::uint32_t OverBudgetImages() const noexcept {
        return over_budget_images.load();
    }

    // Set by the owner right after construction.
    AllocationCounters* counters = nullptr;
    bool strict = false;

private:
    vk::Image CreateImageOverBudget(const VkImageCreateInfo& ci, bool dedicated,
                                    AllocationCategory category);
    bool SparseAllowed(const VkImageCreateInfo& ci) const;
    void CountSpill(AllocationCategory category, KmaAllocation allocation, VkDeviceSize size);

    const Device& device;
    KmaAllocator allocator;
    VkPhysicalDeviceMemoryProperties properties{};
    VkDeviceSize buffer_image_granularity = 1;
    std::uint32_t valid_memory_types = ~0u;
    bool own_allocator = false;
    std::atomic<std::uint32_t> over_budget_images{0};
};

} // namespace Vulkan
