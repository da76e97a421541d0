// The Vulkan layer on lavapipe through the system loader, with validation.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lavapipe_support.h"
#include "vulkan_test_support.h"

namespace {

using vulkan_test::ValidatedInstance;

VkPhysicalDevice FindLavapipe(const Vulkan::vk::Instance& instance,
                              const Vulkan::vk::InstanceDispatch& dld) {
    for (VkPhysicalDevice pd : instance.EnumeratePhysicalDevices()) {
        VkPhysicalDeviceDriverProperties driver{};
        driver.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES;
        VkPhysicalDeviceProperties2 props{};
        props.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
        props.pNext = &driver;
        Vulkan::vk::PhysicalDevice(pd, dld).GetProperties2(props);
        if (Vulkan::vk::DriverShortName(driver) == "llvmpipe") {
            return pd;
        }
    }
    return nullptr;
}

TEST(Lavapipe, InstanceWithValidationAndNoErrors) {
    vulkan_test::LogScope log;
    ValidatedInstance v;
    ASSERT_TRUE(v.instance);
    EXPECT_GE(Vulkan::vk::AvailableVersion(v.dld), VK_API_VERSION_1_1);
    EXPECT_NE(v.dld.vkCreateDevice, nullptr);
    EXPECT_NE(v.dld.vkDestroyInstance, nullptr);
    EXPECT_NE(FindLavapipe(v.instance, v.dld), nullptr);
    EXPECT_EQ(log.Count("Error", "Layer VK_LAYER_KHRONOS_validation not available, removing it"), 0u);
    EXPECT_EQ(v.Errors(), 0) << v.FirstError();
}

class LavapipeDevice : public ::testing::Test {
protected:
    void SetUp() override {
        physical_device = FindLavapipe(v.instance, v.dld);
        ASSERT_NE(physical_device, nullptr);
        static_cast<Vulkan::vk::InstanceDispatch&>(dld) = v.dld;
        const float priority = 1.0f;
        const VkDeviceQueueCreateInfo queue_ci{
            .sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO,
            .queueFamilyIndex = 0,
            .queueCount = 1,
            .pQueuePriorities = &priority,
        };
        device = Vulkan::vk::Device::Create(physical_device, queue_ci, {}, nullptr, dld);
    }
    void TearDown() override {
        device.reset();
        EXPECT_EQ(v.Errors(), 0) << v.FirstError();
    }

    ValidatedInstance v;
    VkPhysicalDevice physical_device = nullptr;
    Vulkan::vk::DeviceDispatch dld;
    Vulkan::vk::Device device;
};

TEST_F(LavapipeDevice, DescriptorPoolAllocates) {
    const VkDescriptorSetLayoutBinding binding{
        .binding = 0,
        .descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER,
        .descriptorCount = 1,
        .stageFlags = VK_SHADER_STAGE_COMPUTE_BIT,
    };
    const auto layout = device.CreateDescriptorSetLayout({
        .sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO,
        .bindingCount = 1,
        .pBindings = &binding,
    });
    const VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1};
    const auto pool = device.CreateDescriptorPool({
        .sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO,
        .maxSets = 1,
        .poolSizeCount = 1,
        .pPoolSizes = &size,
    });
    const VkDescriptorSetLayout raw_layout = *layout;
    const VkDescriptorSetAllocateInfo ai{
        .sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO,
        .descriptorPool = *pool,
        .descriptorSetCount = 1,
        .pSetLayouts = &raw_layout,
    };
    const auto first = pool.Allocate(ai);
    ASSERT_FALSE(first.IsOutOfPoolMemory());
    EXPECT_NE(first[0], nullptr);
    // Lavapipe takes sets from the host heap and never reports a full pool
    // (the fake driver's test covers that answer); asking past the pool's
    // size still must not throw.
    EXPECT_NO_THROW((void)pool.Allocate(ai));
}

TEST_F(LavapipeDevice, ObjectsAreMadeAndReleasedCleanly) {
    const auto fence = device.CreateFence({.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO});
    const auto semaphore = device.CreateSemaphore();
    // Debug utils are on with validation: naming reaches the layer cleanly.
    ASSERT_NE(dld.vkSetDebugUtilsObjectNameEXT, nullptr);
    EXPECT_NO_THROW(fence.SetObjectNameEXT("kestrin test fence"));
    EXPECT_NO_THROW(semaphore.SetObjectNameEXT("kestrin test semaphore"));
    const auto event = device.CreateEvent();
    const auto command_pool = device.CreateCommandPool({
        .sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO,
        .queueFamilyIndex = 0,
    });
    const auto buffers = command_pool.Allocate(2);
    ASSERT_EQ(buffers.size(), 2u);
    const Vulkan::vk::CommandBuffer cmdbuf(buffers[0], dld);
    cmdbuf.Begin({.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO,
                  .flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT});
    cmdbuf.End();
    const VkCommandBuffer raw = buffers[0];
    const VkSubmitInfo submit{
        .sType = VK_STRUCTURE_TYPE_SUBMIT_INFO,
        .commandBufferCount = 1,
        .pCommandBuffers = &raw,
    };
    const auto queue = device.GetQueue(0);
    EXPECT_EQ(queue.Submit(submit, *fence), VK_SUCCESS);
    const VkFence raw_fence = *fence;
    EXPECT_EQ(dld.vkWaitForFences(*device, 1, &raw_fence, VK_TRUE, ~0ull), VK_SUCCESS);

    const Vulkan::vk::PhysicalDevice pd(physical_device, v.dld);
    EXPECT_FALSE(pd.GetQueueFamilyProperties().empty());
    EXPECT_NE(pd.GetMemoryProperties().memoryProperties.memoryTypeCount, 0u);
    EXPECT_NE(pd.GetFormatProperties(VK_FORMAT_R8G8B8A8_UNORM).optimalTilingFeatures, 0u);
    EXPECT_FALSE(pd.EnumerateDeviceExtensionProperties().empty());
    // Entries the device table needs for the renderer's paths.
    EXPECT_NE(dld.vkWaitSemaphores, nullptr);
    EXPECT_NE(dld.vkCmdDrawIndirectCount, nullptr);
    EXPECT_NE(dld.vkQueueSubmit2, nullptr);
}

} // namespace
