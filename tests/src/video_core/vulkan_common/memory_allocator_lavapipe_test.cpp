// Images and buffers through the renderer's memory allocator on lavapipe with
// validation: placement, budget fallbacks and the sparse path.
#include <string>

#include <gtest/gtest.h>

#include "device_test_support.h"
#include "video_core/vulkan_common/vulkan_memory_allocator.h"
#include "vulkan_test_support.h"

namespace {

using Vulkan::MemoryAllocator;
using Vulkan::MemoryUsage;
using vulkan_test::Describe;
using vulkan_test::UnexpectedLayerErrors;

VkBufferCreateInfo BufferInfo(VkDeviceSize size) {
    return VkBufferCreateInfo{
        .sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
        .size = size,
        .usage = 0x3, // transfer source and destination
        .sharingMode = VK_SHARING_MODE_EXCLUSIVE,
    };
}

VkImageCreateInfo ImageInfo(VkImageType type, VkFormat format, std::uint32_t w, std::uint32_t h,
                            std::uint32_t layers) {
    return VkImageCreateInfo{
        .sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO,
        .imageType = type,
        .format = format,
        .extent = {w, h, 1},
        .mipLevels = 1,
        .arrayLayers = layers,
        .samples = VK_SAMPLE_COUNT_1_BIT,
        .tiling = VK_IMAGE_TILING_OPTIMAL,
        .usage = VK_IMAGE_USAGE_SAMPLED_BIT,
        .sharingMode = VK_SHARING_MODE_EXCLUSIVE,
        .initialLayout = VK_IMAGE_LAYOUT_UNDEFINED,
    };
}

// The log starts once per process; each test reads only what it added.
vulkan_test::LogScope& ProcessLog() {
    static vulkan_test::LogScope scope;
    return scope;
}

class TestLog {
public:
    TestLog() : start{ProcessLog().Text().size()} {}
    std::size_t Count(const std::string& level, const std::string& message) const {
        return ProcessLog().Count(level, message, start);
    }

private:
    std::size_t start;
};

class MemoryAllocatorLavapipe : public ::testing::Test {
protected:
    void SetUp() override {
        device = &harness.Make();
        own = device->CreateVmaAllocator();
    }
    void TearDown() override {
        kmaDestroyAllocator(own);
        harness.device.reset();
        EXPECT_TRUE(UnexpectedLayerErrors().empty()) << Describe(UnexpectedLayerErrors());
    }
    // Nothing more fits under the budget of the allocator's only heap.
    void ExhaustBudget(KmaAllocator allocator) {
        kmaSetBudgetOverride(allocator, 0, 1);
    }

    TestLog log;
    vulkan_test::LavapipeDeviceHarness harness;
    Vulkan::Device* device = nullptr;
    KmaAllocator own = nullptr;
};

TEST_F(MemoryAllocatorLavapipe, UploadIsMappedAndDeviceLocalIsNot) {
    MemoryAllocator allocator{*device};
    EXPECT_EQ(allocator.ValidMemoryTypes(), ~0u);
    Vulkan::vk::Buffer upload = allocator.CreateBufferForUsage(BufferInfo(1 << 20), MemoryUsage::Upload);
    ASSERT_TRUE(upload);
    EXPECT_NE(upload.Mapped().data(), nullptr);
    EXPECT_EQ(upload.Mapped().size(), 1048576u);
    EXPECT_TRUE(upload.IsHostCoherent());
    upload.Mapped()[1048575] = 7;
    upload.Flush();
    upload.Invalidate();
    Vulkan::vk::Buffer local = allocator.CreateBufferForUsage(BufferInfo(1 << 20), MemoryUsage::DeviceLocal);
    ASSERT_TRUE(local);
    EXPECT_EQ(local.Mapped().data(), nullptr);
    EXPECT_EQ(local.Mapped().size(), 0u);
    EXPECT_EQ(MemoryAllocator::CategoryName(7), "?");
    EXPECT_EQ(MemoryAllocator::CategoryName(6), "staging");

    // Pieces for a sparse page pool come back with their memory and offset.
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkDeviceSize offset = 1;
    KmaAllocation piece = allocator.AllocateMemory({4 << 20, 64 << 10, ~0u}, &memory, &offset);
    ASSERT_NE(piece, nullptr);
    EXPECT_NE(memory, VK_NULL_HANDLE);
    EXPECT_EQ(offset % (64 << 10), 0u);
    allocator.FreeMemory(piece);
    allocator.FreeMemory(nullptr);
}

TEST_F(MemoryAllocatorLavapipe, BudgetRefusesPlainBuffersAndStrictPlacesThemAnyway) {
    MemoryAllocator allocator{*device, own};
    MemoryAllocator::AllocationCounters counters;
    allocator.counters = &counters;
    ExhaustBudget(own);
    try {
        allocator.CreateBuffer(BufferInfo(1 << 20), MemoryUsage::DeviceLocal, 2);
        ADD_FAILURE() << "no exception";
    } catch (const Vulkan::vk::Exception& e) {
        EXPECT_EQ(e.GetResult(), VK_ERROR_OUT_OF_DEVICE_MEMORY);
    }
    EXPECT_EQ(log.Count("Critical", "Buffer allocation failed: bytes=1048576, usage=0, "
                                    "buffer_flags=0x3, result=-2"),
              1u);

    allocator.strict = true;
    for (int i = 0; i < 512; ++i) {
        Vulkan::vk::Buffer buffer = allocator.CreateBuffer(BufferInfo(1 << 20), MemoryUsage::DeviceLocal, 2);
        ASSERT_TRUE(buffer);
    }
    EXPECT_EQ(counters.strict_over_budget_count.load(), 512u);
    EXPECT_EQ(counters.strict_over_budget_bytes.load(), 512u << 20);
    for (int n : {1, 32, 256, 512}) {
        EXPECT_EQ(log.Count("Warning", "[vma strict] pool_buffers buffer (1 MiB) placed in "
                                       "device-local memory over the budget (#" +
                                           std::to_string(n) + ")"),
                  1u)
            << n;
    }
    for (int n : {33, 255, 257, 511}) {
        EXPECT_EQ(log.Count("Warning", "over the budget (#" + std::to_string(n) + ")"), 0u) << n;
    }
    // lavapipe's memory is device-local: nothing spilled.
    EXPECT_EQ(counters.spilled_count[2].load(), 0u);
}

TEST_F(MemoryAllocatorLavapipe, OverBudgetImagesWarnForTheFirst32Only) {
    MemoryAllocator allocator{*device, own};
    ExhaustBudget(own);
    for (int i = 0; i < 40; ++i) {
        Vulkan::vk::Image image = allocator.CreateImage(
            ImageInfo(VK_IMAGE_TYPE_2D, VK_FORMAT_R8G8B8A8_UNORM, 256, 256, 1));
        ASSERT_TRUE(image);
    }
    EXPECT_EQ(allocator.OverBudgetImages(), 40u);
    EXPECT_EQ(log.Count("Warning", "Image 256x256x1 (1 levels, 1 layers, format 37) is over the "
                                   "memory budget; allocating it anyway"),
              32u);
}

TEST_F(MemoryAllocatorLavapipe, TexelLimitSendsImagesToTheSparsePathOrFails) {
    MemoryAllocator allocator{*device, own};
    Vulkan::vk::Image largest =
        allocator.CreateImage(ImageInfo(VK_IMAGE_TYPE_2D, VK_FORMAT_R8_UNORM, 16384, 16384, 1));
    ASSERT_TRUE(largest);
    EXPECT_NE(largest.GetAllocationInfo().size, 0u);
    largest.Release();

    Vulkan::vk::Image sparse =
        allocator.CreateImage(ImageInfo(VK_IMAGE_TYPE_2D, VK_FORMAT_R8_UNORM, 16384, 16384, 2));
    ASSERT_TRUE(sparse);
    EXPECT_EQ(sparse.GetAllocationInfo().size, 0u);
    EXPECT_EQ(log.Count("Warning", "Image 16384x16384x1 (1 levels, 2 layers, format 9) does not "
                                   "fit; using an unbacked sparse image"),
              1u);
    sparse.Release();

    EXPECT_THROW(allocator.CreateImage(ImageInfo(VK_IMAGE_TYPE_1D, VK_FORMAT_R8_UNORM, 268435457, 1, 1)),
                 Vulkan::vk::Exception);
    EXPECT_EQ(log.Count("Critical", "Image 268435457x1x1 (1 levels, 1 layers, format 9) failed: -2"),
              1u);

    EXPECT_FALSE(allocator.CreateSparseImage(ImageInfo(VK_IMAGE_TYPE_1D, VK_FORMAT_R8_UNORM, 64, 1, 1), false));
    EXPECT_TRUE(allocator.CreateSparseImage(ImageInfo(VK_IMAGE_TYPE_2D, VK_FORMAT_R8_UNORM, 4096, 4096, 1), false));
}

} // namespace
