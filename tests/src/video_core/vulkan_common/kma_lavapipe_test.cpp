// The renderer's memory allocator placing real buffers and images on lavapipe
// with the validation layer on.
#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "device_test_support.h"
#include "video_core/vulkan_common/kma.h"

namespace {

using vulkan_test::Describe;
using vulkan_test::UnexpectedLayerErrors;

struct Placed {
    bool is_image = false;
    VkBuffer buffer = VK_NULL_HANDLE;
    VkImage image = VK_NULL_HANDLE;
    KmaAllocation allocation = nullptr;
    KmaAllocationInfo info{};
    VkMemoryRequirements requirements{};
};

class KmaLavapipe : public ::testing::Test {
protected:
    void SetUp() override {
        device = &harness.Make();
        allocator = device->CreateVmaAllocator();
        dld = &device->GetDispatchLoader();
        granularity = device->GetPhysical().GetProperties().limits.bufferImageGranularity;
    }
    void TearDown() override {
        kmaDestroyAllocator(allocator);
        harness.device.reset();
        EXPECT_TRUE(UnexpectedLayerErrors().empty()) << Describe(UnexpectedLayerErrors());
    }

    Placed MakeBuffer(VkDeviceSize size, KmaAllocationCreateInfo ci) {
        const VkBufferCreateInfo bci{
            .sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
            .size = size,
            .usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
            .sharingMode = VK_SHARING_MODE_EXCLUSIVE,
        };
        Placed placed;
        result = kmaCreateBuffer(allocator, &bci, &ci, &placed.buffer, &placed.allocation, &placed.info);
        if (result == VK_SUCCESS) {
            placed.requirements = device->GetLogical().GetBufferMemoryRequirements(placed.buffer);
        }
        return placed;
    }

    Placed MakeImage(std::uint32_t width, std::uint32_t height, bool linear, KmaAllocationCreateInfo ci) {
        const VkImageCreateInfo ici{
            .sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO,
            .imageType = VK_IMAGE_TYPE_2D,
            .format = VK_FORMAT_R8G8B8A8_UNORM,
            .extent = {width, height, 1},
            .mipLevels = 1,
            .arrayLayers = 1,
            .samples = VK_SAMPLE_COUNT_1_BIT,
            .tiling = linear ? VK_IMAGE_TILING_LINEAR : VK_IMAGE_TILING_OPTIMAL,
            .usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT,
            .sharingMode = VK_SHARING_MODE_EXCLUSIVE,
            .initialLayout = VK_IMAGE_LAYOUT_UNDEFINED,
        };
        Placed placed;
        placed.is_image = true;
        result = kmaCreateImage(allocator, &ici, &ci, &placed.image, &placed.allocation, &placed.info);
        if (result == VK_SUCCESS) {
            placed.requirements = device->GetLogical().GetImageMemoryRequirements(placed.image);
        }
        return placed;
    }

    void Destroy(const Placed& placed) {
        if (placed.is_image) {
            kmaDestroyImage(allocator, placed.image, placed.allocation);
        } else {
            kmaDestroyBuffer(allocator, placed.buffer, placed.allocation);
        }
    }

    vulkan_test::LavapipeDeviceHarness harness;
    Vulkan::Device* device = nullptr;
    const Vulkan::vk::DeviceDispatch* dld = nullptr;
    KmaAllocator allocator = nullptr;
    VkDeviceSize granularity = 1;
    VkResult result = VK_SUCCESS;
};

constexpr KmaAllocationCreateInfo kDeviceLocal{
    .flags = 0,
    .usage = KMA_MEMORY_USAGE_AUTO_PREFER_DEVICE,
    .preferredFlags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT,
};

constexpr KmaAllocationCreateInfo kUpload{
    .flags = KMA_ALLOCATION_CREATE_MAPPED_BIT | KMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT |
             KMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT,
    .usage = KMA_MEMORY_USAGE_AUTO_PREFER_HOST,
    .preferredFlags = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
};

// Live allocations of one VkDeviceMemory never overlap, keep their alignment
// and the buffer-image granularity, and nothing is left once all are gone.
void ExpectDisjoint(const std::vector<Placed>& live, VkDeviceSize granularity) {
    std::map<VkDeviceMemory, std::vector<const Placed*>> by_memory;
    for (const Placed& p : live) {
        by_memory[p.info.deviceMemory].push_back(&p);
        EXPECT_EQ(p.info.offset % p.requirements.alignment, 0u);
        EXPECT_EQ(p.info.offset % granularity, 0u);
        EXPECT_GE(p.info.size, p.requirements.size);
    }
    for (auto& [memory, list] : by_memory) {
        std::sort(list.begin(), list.end(),
                  [](const Placed* a, const Placed* b) { return a->info.offset < b->info.offset; });
        for (std::size_t i = 1; i < list.size(); ++i) {
            ASSERT_LE(list[i - 1]->info.offset + list[i - 1]->info.size, list[i]->info.offset)
                << "overlap in one memory object";
        }
    }
}

TEST_F(KmaLavapipe, RandomCreateDestroyKeepsPlacementSound) {
    std::mt19937 rng{20261218};
    std::vector<Placed> live;
    for (int step = 0; step < 600; ++step) {
        if (!live.empty() && rng() % 3 == 0) {
            const std::size_t at = rng() % live.size();
            Destroy(live[at]);
            live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
            continue;
        }
        const bool host = rng() % 2 == 0;
        const KmaAllocationCreateInfo ci = host ? kUpload : kDeviceLocal;
        Placed p = rng() % 2 == 0
                       ? MakeBuffer(1 + rng() % (4u << 20), ci)
                       : MakeImage(1 + rng() % 512, 1 + rng() % 512, rng() % 2 == 0, kDeviceLocal);
        ASSERT_EQ(result, VK_SUCCESS) << "step " << step;
        if (!p.is_image && host) {
            ASSERT_NE(p.info.pMappedData, nullptr);
            // The whole range is ours to write.
            static_cast<volatile char*>(p.info.pMappedData)[p.requirements.size - 1] = 1;
        }
        live.push_back(p);
        ExpectDisjoint(live, granularity);
    }
    KmaStatistics stats{};
    kmaCalculateStatistics(allocator, &stats);
    EXPECT_EQ(stats.allocationCount, live.size());
    EXPECT_GT(stats.blockCount, 0u);
    for (const Placed& p : live) {
        Destroy(p);
    }
    kmaCalculateStatistics(allocator, &stats);
    EXPECT_EQ(stats.allocationCount, 0u);
    EXPECT_EQ(stats.blockCount, 0u);
    EXPECT_EQ(stats.blockBytes, 0u);
}

TEST_F(KmaLavapipe, UploadIsMappedCoherentAndDeviceLocalIsNot) {
    const Placed upload = MakeBuffer(1 << 20, kUpload);
    ASSERT_EQ(result, VK_SUCCESS);
    VkMemoryPropertyFlags flags = 0;
    kmaGetAllocationMemoryProperties(allocator, upload.allocation, &flags);
    EXPECT_NE(upload.info.pMappedData, nullptr);
    EXPECT_TRUE(flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    EXPECT_EQ(kmaFlushAllocation(allocator, upload.allocation, 0, VK_WHOLE_SIZE), VK_SUCCESS);
    EXPECT_EQ(kmaInvalidateAllocation(allocator, upload.allocation, 0, VK_WHOLE_SIZE), VK_SUCCESS);

    // Dedicated memory of its own, reported as such.
    KmaAllocationCreateInfo dedicated = kDeviceLocal;
    dedicated.flags |= KMA_ALLOCATION_CREATE_DEDICATED_MEMORY_BIT;
    dedicated.pUserData = reinterpret_cast<void*>(std::uintptr_t{3});
    const Placed local = MakeBuffer(1 << 20, dedicated);
    ASSERT_EQ(result, VK_SUCCESS);
    EXPECT_EQ(local.info.pMappedData, nullptr);
    EXPECT_EQ(local.info.pUserData, reinterpret_cast<void*>(std::uintptr_t{3}));
    KmaAllocationInfo2 info2{};
    kmaGetAllocationInfo2(allocator, local.allocation, &info2);
    EXPECT_TRUE(info2.dedicatedMemory);
    EXPECT_EQ(info2.allocationInfo.offset, 0u);

    char* text = nullptr;
    kmaBuildStatsString(allocator, &text);
    ASSERT_NE(text, nullptr);
    EXPECT_NE(std::string{text}.find("\"AllocationCount\": 2"), std::string::npos) << text;
    kmaFreeStatsString(allocator, text);

    Destroy(upload);
    Destroy(local);
    // A second free of the same allocation is ignored rather than corrupting the blocks.
    kmaFreeMemory(allocator, upload.allocation);
    KmaStatistics stats{};
    kmaCalculateStatistics(allocator, &stats);
    EXPECT_EQ(stats.blockCount, 0u);
}

TEST_F(KmaLavapipe, WithinBudgetRefusesWhatTheBudgetOverrideExcludes) {
    kmaSetBudgetOverride(allocator, 0, 1);
    KmaAllocationCreateInfo within = kDeviceLocal;
    within.flags = KMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT;
    MakeBuffer(1 << 20, within);
    EXPECT_EQ(result, VK_ERROR_OUT_OF_DEVICE_MEMORY);
    // Without the flag the budget is only advice.
    const Placed over = MakeBuffer(1 << 20, kDeviceLocal);
    EXPECT_EQ(result, VK_SUCCESS);
    Destroy(over);
    kmaSetBudgetOverride(allocator, 0, 0);
    const Placed fits = MakeBuffer(1 << 20, within);
    EXPECT_EQ(result, VK_SUCCESS);
    Destroy(fits);
}

TEST_F(KmaLavapipe, SixteenThreadsShareOneAllocator) {
    std::atomic<int> created{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng{static_cast<unsigned>(t)};
            std::vector<Placed> mine;
            for (int i = 0; i < 1000; ++i) {
                const VkBufferCreateInfo bci{
                    .sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
                    .size = 256 + rng() % 65536,
                    .usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                    .sharingMode = VK_SHARING_MODE_EXCLUSIVE,
                };
                Placed p;
                const KmaAllocationCreateInfo ci = i % 2 ? kUpload : kDeviceLocal;
                if (kmaCreateBuffer(allocator, &bci, &ci, &p.buffer, &p.allocation, &p.info) != VK_SUCCESS) {
                    ++failed;
                    continue;
                }
                ++created;
                mine.push_back(p);
                if (mine.size() > 8) {
                    Destroy(mine.front());
                    mine.erase(mine.begin());
                }
            }
            for (const Placed& p : mine) {
                Destroy(p);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(created.load(), 16000);
    KmaStatistics stats{};
    kmaCalculateStatistics(allocator, &stats);
    EXPECT_EQ(stats.allocationCount, 0u);
    EXPECT_EQ(stats.blockCount, 0u);
}

} // namespace
