#pragma once
// The renderer's Vulkan object layer: every call goes through hand-loaded
// dispatch tables (nothing of the loader is linked), failures throw
// Vulkan::vk::Exception, and move-only handles own one object each.

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "video_core/vulkan_common/vulkan_ext_defs.h"
#include "video_core/vulkan_common/kma.h"

#if !defined(VK_USE_PLATFORM_WIN32_KHR) && !defined(VK_KHR_external_memory_win32)
// The Win32 handle export exists only on Windows; elsewhere the entry keeps
// its place in the table and stays null.
typedef PFN_vkVoidFunction PFN_vkGetMemoryWin32HandleKHR;
#endif

// Loader- and instance-level entries, in table order (30).
#define KESTRIN_VK_INSTANCE_ENTRIES(X) \
    X(vkGetInstanceProcAddr) \
    X(vkCreateInstance) \
    X(vkDestroyInstance) \
    X(vkEnumerateInstanceExtensionProperties) \
    X(vkEnumerateInstanceLayerProperties) \
    X(vkCreateDebugUtilsMessengerEXT) \
    X(vkCreateDebugReportCallbackEXT) \
    X(vkCreateDevice) \
    X(vkDestroyDebugUtilsMessengerEXT) \
    X(vkDestroyDebugReportCallbackEXT) \
    X(vkDestroyDevice) \
    X(vkDestroySurfaceKHR) \
    X(vkEnumerateDeviceExtensionProperties) \
    X(vkEnumeratePhysicalDevices) \
    X(vkGetDeviceProcAddr) \
    X(vkGetPhysicalDeviceFeatures2) \
    X(vkGetPhysicalDeviceFormatProperties) \
    X(vkGetPhysicalDeviceFormatProperties2) \
    X(vkGetPhysicalDeviceMemoryProperties) \
    X(vkGetPhysicalDeviceMemoryProperties2) \
    X(vkGetPhysicalDeviceProperties) \
    X(vkGetPhysicalDeviceProperties2) \
    X(vkGetPhysicalDeviceToolProperties) \
    X(vkGetPhysicalDeviceQueueFamilyProperties) \
    X(vkGetPhysicalDeviceSurfaceCapabilitiesKHR) \
    X(vkGetPhysicalDeviceSurfaceFormatsKHR) \
    X(vkGetPhysicalDeviceSurfacePresentModesKHR) \
    X(vkGetPhysicalDeviceSurfaceSupportKHR) \
    X(vkGetSwapchainImagesKHR) \
    X(vkQueuePresentKHR)

// Device-level entries, in table order (171).
#define KESTRIN_VK_DEVICE_ENTRIES(X) \
    X(vkAcquireNextImageKHR) \
    X(vkAllocateCommandBuffers) \
    X(vkAllocateDescriptorSets) \
    X(vkAllocateMemory) \
    X(vkBeginCommandBuffer) \
    X(vkBindBufferMemory) \
    X(vkBindImageMemory) \
    X(vkCmdBeginConditionalRenderingEXT) \
    X(vkCmdBeginDebugUtilsLabelEXT) \
    X(vkCmdBeginQuery) \
    X(vkCmdBeginRenderPass) \
    X(vkCmdBeginTransformFeedbackEXT) \
    X(vkCmdBindDescriptorSets) \
    X(vkCmdBindIndexBuffer) \
    X(vkCmdBindPipeline) \
    X(vkCmdBindTransformFeedbackBuffersEXT) \
    X(vkCmdBindVertexBuffers) \
    X(vkCmdBindVertexBuffers2EXT) \
    X(vkCmdBlitImage) \
    X(vkCmdClearAttachments) \
    X(vkCmdClearColorImage) \
    X(vkCmdCopyBuffer) \
    X(vkCmdCopyBufferToImage) \
    X(vkCmdCopyImage) \
    X(vkCmdCopyImageToBuffer) \
    X(vkCmdCopyQueryPoolResults) \
    X(vkCmdDispatch) \
    X(vkCmdDispatchIndirect) \
    X(vkCmdDraw) \
    X(vkCmdDrawIndexed) \
    X(vkCmdDrawIndirect) \
    X(vkCmdDrawIndexedIndirect) \
    X(vkCmdDrawIndirectCount) \
    X(vkCmdDrawIndexedIndirectCount) \
    X(vkCmdDrawIndirectByteCountEXT) \
    X(vkCmdDrawMeshTasksEXT) \
    X(vkCmdDrawMeshTasksIndirectEXT) \
    X(vkCmdDrawMeshTasksIndirectCountEXT) \
    X(vkCmdEndConditionalRenderingEXT) \
    X(vkCmdEndDebugUtilsLabelEXT) \
    X(vkCmdEndQuery) \
    X(vkCmdEndRenderPass) \
    X(vkCmdEndTransformFeedbackEXT) \
    X(vkCmdFillBuffer) \
    X(vkCmdPipelineBarrier) \
    X(vkCmdPipelineBarrier2) \
    X(vkCmdPushConstants) \
    X(vkCmdPushDescriptorSetKHR) \
    X(vkCmdPushDescriptorSetWithTemplateKHR) \
    X(vkCmdResetQueryPool) \
    X(vkCmdWriteTimestamp) \
    X(vkCmdResolveImage) \
    X(vkCmdSetBlendConstants) \
    X(vkCmdSetCullModeEXT) \
    X(vkCmdSetDepthBias) \
    X(vkCmdSetDepthBias2EXT) \
    X(vkCmdSetDepthBounds) \
    X(vkCmdSetDepthBoundsTestEnableEXT) \
    X(vkCmdSetDepthCompareOpEXT) \
    X(vkCmdSetDepthTestEnableEXT) \
    X(vkCmdSetDepthWriteEnableEXT) \
    X(vkCmdSetPrimitiveRestartEnableEXT) \
    X(vkCmdSetRasterizerDiscardEnableEXT) \
    X(vkCmdSetAlphaToCoverageEnableEXT) \
    X(vkCmdSetAlphaToOneEnableEXT) \
    X(vkCmdSetConservativeRasterizationModeEXT) \
    X(vkCmdSetLineRasterizationModeEXT) \
    X(vkCmdSetLineStippleEnableEXT) \
    X(vkCmdSetCheckpointNV) \
    X(vkGetQueueCheckpointDataNV) \
    X(vkCmdSetDepthBiasEnableEXT) \
    X(vkCmdSetLogicOpEnableEXT) \
    X(vkCmdSetDepthClampEnableEXT) \
    X(vkCmdSetEvent) \
    X(vkCmdSetFrontFaceEXT) \
    X(vkCmdSetPatchControlPointsEXT) \
    X(vkCmdSetLogicOpEXT) \
    X(vkCmdSetLineWidth) \
    X(vkCmdSetPrimitiveTopologyEXT) \
    X(vkCmdSetScissor) \
    X(vkCmdSetStencilCompareMask) \
    X(vkCmdSetStencilOpEXT) \
    X(vkCmdSetStencilReference) \
    X(vkCmdSetStencilTestEnableEXT) \
    X(vkCmdSetStencilWriteMask) \
    X(vkCmdSetVertexInputEXT) \
    X(vkCmdSetViewport) \
    X(vkCmdSetColorWriteMaskEXT) \
    X(vkCmdSetColorWriteEnableEXT) \
    X(vkCmdSetColorBlendEnableEXT) \
    X(vkCmdSetColorBlendEquationEXT) \
    X(vkCmdWaitEvents) \
    X(vkCreateBuffer) \
    X(vkCreateBufferView) \
    X(vkCreateCommandPool) \
    X(vkCreateComputePipelines) \
    X(vkCreateDescriptorPool) \
    X(vkCreateDescriptorSetLayout) \
    X(vkCreateDescriptorUpdateTemplate) \
    X(vkCreateEvent) \
    X(vkCreateFence) \
    X(vkCreateFramebuffer) \
    X(vkCreateGraphicsPipelines) \
    X(vkCreateImage) \
    X(vkCreateImageView) \
    X(vkCreatePipelineCache) \
    X(vkCreatePipelineLayout) \
    X(vkCreateQueryPool) \
    X(vkCreateRenderPass) \
    X(vkCreateRenderPass2) \
    X(vkCreateSampler) \
    X(vkCreateSemaphore) \
    X(vkCreateShaderModule) \
    X(vkCreateSwapchainKHR) \
    X(vkDestroyBuffer) \
    X(vkDestroyBufferView) \
    X(vkDestroyCommandPool) \
    X(vkDestroyDescriptorPool) \
    X(vkDestroyDescriptorSetLayout) \
    X(vkDestroyDescriptorUpdateTemplate) \
    X(vkDestroyEvent) \
    X(vkDestroyFence) \
    X(vkDestroyFramebuffer) \
    X(vkDestroyImage) \
    X(vkDestroyImageView) \
    X(vkDestroyPipeline) \
    X(vkDestroyPipelineCache) \
    X(vkDestroyPipelineLayout) \
    X(vkDestroyQueryPool) \
    X(vkDestroyRenderPass) \
    X(vkDestroySampler) \
    X(vkDestroySemaphore) \
    X(vkDestroyShaderModule) \
    X(vkDestroySwapchainKHR) \
    X(vkDeviceWaitIdle) \
    X(vkEndCommandBuffer) \
    X(vkFreeCommandBuffers) \
    X(vkFreeDescriptorSets) \
    X(vkFreeMemory) \
    X(vkGetBufferMemoryRequirements2) \
    X(vkGetDeviceQueue) \
    X(vkGetEventStatus) \
    X(vkGetFenceStatus) \
    X(vkGetImageMemoryRequirements) \
    X(vkGetImageSparseMemoryRequirements) \
    X(vkGetPipelineCacheData) \
    X(vkGetMemoryFdKHR) \
    X(vkGetMemoryWin32HandleKHR) \
    X(vkGetPipelineExecutablePropertiesKHR) \
    X(vkGetPipelineExecutableStatisticsKHR) \
    X(vkGetQueryPoolResults) \
    X(vkGetSemaphoreCounterValue) \
    X(vkMapMemory) \
    X(vkQueueBindSparse) \
    X(vkQueueSubmit) \
    X(vkQueueSubmit2) \
    X(vkResetFences) \
    X(vkResetQueryPool) \
    X(vkSetDebugUtilsObjectNameEXT) \
    X(vkSetDebugUtilsObjectTagEXT) \
    X(vkUnmapMemory) \
    X(vkUpdateDescriptorSetWithTemplate) \
    X(vkGetBufferDeviceAddress) \
    X(vkGetDescriptorSetLayoutSizeEXT) \
    X(vkGetDescriptorSetLayoutBindingOffsetEXT) \
    X(vkGetDescriptorEXT) \
    X(vkCmdBindDescriptorBuffersEXT) \
    X(vkCmdSetDescriptorBufferOffsetsEXT) \
    X(vkUpdateDescriptorSets) \
    X(vkWaitForFences) \
    X(vkWaitSemaphores)

namespace Vulkan::vk {

// A pointer to contiguous elements and their count (passed to Vulkan as 32-bit).
template <typename T>
class Span {
public:
    using value_type = T;
    using const_iterator = const T*;

    constexpr Span() noexcept = default;
    constexpr Span(const T& value) noexcept : ptr{&value}, num{1} {}
    constexpr Span(const T* ptr_, std::size_t num_) noexcept : ptr{ptr_}, num{num_} {}
    template <typename Range>
        requires requires(const Range& r) {
            { std::data(r) } -> std::convertible_to<const T*>;
            std::size(r);
        }
    constexpr Span(const Range& range) noexcept : ptr{std::data(range)}, num{std::size(range)} {}

    constexpr const T* data() const noexcept {
        return ptr;
    }
    constexpr std::size_t size() const noexcept {
        return num;
    }
    constexpr std::uint32_t size32() const noexcept {
        return static_cast<std::uint32_t>(num);
    }
    constexpr bool empty() const noexcept {
        return num == 0;
    }
    constexpr const T& operator[](std::size_t i) const noexcept {
        return ptr[i];
    }
    constexpr const T* begin() const noexcept {
        return ptr;
    }
    constexpr const T* end() const noexcept {
        return ptr + num;
    }

private:
    const T* ptr = nullptr;
    std::size_t num = 0;
};

struct InstanceDispatch {
#define KESTRIN_VK_ENTRY(name) PFN_##name name{};
    KESTRIN_VK_INSTANCE_ENTRIES(KESTRIN_VK_ENTRY)
#undef KESTRIN_VK_ENTRY
};

// Entries named after a core function may hold its KHR or EXT alias.
struct DeviceDispatch : InstanceDispatch {
#define KESTRIN_VK_ENTRY(name) PFN_##name name{};
    KESTRIN_VK_DEVICE_ENTRIES(KESTRIN_VK_ENTRY)
#undef KESTRIN_VK_ENTRY
};

// The Vulkan name of a result, or "Unhandled VkResult"; never null.
const char* ToString(VkResult result) noexcept;

class Exception : public std::exception {
public:
    explicit Exception(VkResult result_) : result{result_} {}
    ~Exception() override;

    const char* what() const noexcept override;

    VkResult GetResult() const noexcept {
        return result;
    }

private:
    VkResult result;
};

// Throws when `result` is not VK_SUCCESS.
inline void Check(VkResult result) {
    if (result != VK_SUCCESS) {
        throw Exception(result);
    }
}

// The three loader entries, through vkGetInstanceProcAddr with no instance.
bool LoadGlobalEntryPoints(InstanceDispatch& dld) noexcept;
// Instance entries; false when a required one is missing.
bool LoadInstanceEntryPoints(VkInstance instance, InstanceDispatch& dld) noexcept;
// Device entries and their aliases for a new device; never fails.
void LoadDeviceEntryPoints(VkDevice device, DeviceDispatch& dld) noexcept;

std::optional<std::vector<VkExtensionProperties>> EnumerateInstanceExtensionProperties(
    const InstanceDispatch& dld);
std::optional<std::vector<VkLayerProperties>> EnumerateInstanceLayerProperties(
    const InstanceDispatch& dld);

// The loader's instance version; 1.0 without vkEnumerateInstanceVersion.
std::uint32_t AvailableVersion(const InstanceDispatch& dld) noexcept;

// Release family: no allocation callbacks, never throw.
void DestroyInstance(VkInstance, const InstanceDispatch&) noexcept;
void DestroyDevice(VkDevice, const InstanceDispatch&) noexcept;
void DestroyBuffer(VkDevice, VkBuffer, const DeviceDispatch&) noexcept;
void DestroyBufferView(VkDevice, VkBufferView, const DeviceDispatch&) noexcept;
void DestroyCommandPool(VkDevice, VkCommandPool, const DeviceDispatch&) noexcept;
void DestroyDescriptorPool(VkDevice, VkDescriptorPool, const DeviceDispatch&) noexcept;
void DestroyDescriptorSetLayout(VkDevice, VkDescriptorSetLayout, const DeviceDispatch&) noexcept;
void DestroyDescriptorUpdateTemplate(VkDevice, VkDescriptorUpdateTemplate,
                                     const DeviceDispatch&) noexcept;
void FreeMemory(VkDevice, VkDeviceMemory, const DeviceDispatch&) noexcept;
void DestroyEvent(VkDevice, VkEvent, const DeviceDispatch&) noexcept;
void DestroyFence(VkDevice, VkFence, const DeviceDispatch&) noexcept;
void DestroyFramebuffer(VkDevice, VkFramebuffer, const DeviceDispatch&) noexcept;
void DestroyImage(VkDevice, VkImage, const DeviceDispatch&) noexcept;
void DestroyImageView(VkDevice, VkImageView, const DeviceDispatch&) noexcept;
void DestroyPipeline(VkDevice, VkPipeline, const DeviceDispatch&) noexcept;
void DestroyPipelineCache(VkDevice, VkPipelineCache, const DeviceDispatch&) noexcept;
void DestroyPipelineLayout(VkDevice, VkPipelineLayout, const DeviceDispatch&) noexcept;
void DestroyQueryPool(VkDevice, VkQueryPool, const DeviceDispatch&) noexcept;
void DestroyRenderPass(VkDevice, VkRenderPass, const DeviceDispatch&) noexcept;
void DestroySampler(VkDevice, VkSampler, const DeviceDispatch&) noexcept;
void DestroySwapchain(VkDevice, VkSwapchainKHR, const DeviceDispatch&) noexcept;
void DestroySemaphore(VkDevice, VkSemaphore, const DeviceDispatch&) noexcept;
void DestroyShaderModule(VkDevice, VkShaderModule, const DeviceDispatch&) noexcept;
void DestroyDebugUtilsMessenger(VkInstance, VkDebugUtilsMessengerEXT,
                                const InstanceDispatch&) noexcept;
void DestroyDebugReportCallback(VkInstance, VkDebugReportCallbackEXT,
                                const InstanceDispatch&) noexcept;
void DestroySurface(VkInstance, VkSurfaceKHR, const InstanceDispatch&) noexcept;
VkResult FreeDescriptorSets(VkDevice, VkDescriptorPool, Span<VkDescriptorSet>,
                            const DeviceDispatch&) noexcept;
void FreeCommandBuffers(VkDevice, VkCommandPool, Span<VkCommandBuffer>,
                        const DeviceDispatch&) noexcept;

namespace detail {
// Routes a handle type to its release function.
inline void Release(VkInstance owner, VkDebugUtilsMessengerEXT h, const InstanceDispatch& d) noexcept {
    DestroyDebugUtilsMessenger(owner, h, d);
}
inline void Release(VkInstance owner, VkDebugReportCallbackEXT h, const InstanceDispatch& d) noexcept {
    DestroyDebugReportCallback(owner, h, d);
}
inline void Release(VkInstance owner, VkSurfaceKHR h, const InstanceDispatch& d) noexcept {
    DestroySurface(owner, h, d);
}
#define KESTRIN_VK_RELEASE(type, fn)                                                               \
    inline void Release(VkDevice owner, type h, const DeviceDispatch& d) noexcept {                \
        fn(owner, h, d);                                                                           \
    }
KESTRIN_VK_RELEASE(VkBuffer, DestroyBuffer)
KESTRIN_VK_RELEASE(VkBufferView, DestroyBufferView)
KESTRIN_VK_RELEASE(VkCommandPool, DestroyCommandPool)
KESTRIN_VK_RELEASE(VkDescriptorPool, DestroyDescriptorPool)
KESTRIN_VK_RELEASE(VkDescriptorSetLayout, DestroyDescriptorSetLayout)
KESTRIN_VK_RELEASE(VkDescriptorUpdateTemplate, DestroyDescriptorUpdateTemplate)
KESTRIN_VK_RELEASE(VkDeviceMemory, FreeMemory)
KESTRIN_VK_RELEASE(VkEvent, DestroyEvent)
KESTRIN_VK_RELEASE(VkFence, DestroyFence)
KESTRIN_VK_RELEASE(VkFramebuffer, DestroyFramebuffer)
KESTRIN_VK_RELEASE(VkImage, DestroyImage)
KESTRIN_VK_RELEASE(VkImageView, DestroyImageView)
KESTRIN_VK_RELEASE(VkPipeline, DestroyPipeline)
KESTRIN_VK_RELEASE(VkPipelineCache, DestroyPipelineCache)
KESTRIN_VK_RELEASE(VkPipelineLayout, DestroyPipelineLayout)
KESTRIN_VK_RELEASE(VkQueryPool, DestroyQueryPool)
KESTRIN_VK_RELEASE(VkRenderPass, DestroyRenderPass)
KESTRIN_VK_RELEASE(VkSampler, DestroySampler)
KESTRIN_VK_RELEASE(VkSwapchainKHR, DestroySwapchain)
KESTRIN_VK_RELEASE(VkSemaphore, DestroySemaphore)
KESTRIN_VK_RELEASE(VkShaderModule, DestroyShaderModule)
#undef KESTRIN_VK_RELEASE
} // namespace detail

// Owns one Vulkan object made from `owner` with table `dld`.
template <typename Type, typename OwnerType, typename Dispatch>
class Handle {
public:
    Handle() = default;
    Handle(Type handle_, OwnerType owner_, const Dispatch& dld_) noexcept
        : handle{handle_}, owner{owner_}, dld{&dld_} {}
    ~Handle() noexcept {
        Release();
    }

    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    Handle(Handle&& rhs) noexcept
        : handle{std::exchange(rhs.handle, nullptr)}, owner{rhs.owner}, dld{rhs.dld} {}
    Handle& operator=(Handle&& rhs) noexcept {
        if (this != &rhs) {
            Release();
            handle = std::exchange(rhs.handle, nullptr);
            owner = rhs.owner;
            dld = rhs.dld;
        }
        return *this;
    }

    void reset() noexcept {
        Release();
        handle = nullptr;
    }

    Type operator*() const noexcept {
        return handle;
    }
    const Type* address() const noexcept {
        return &handle;
    }
    explicit operator bool() const noexcept {
        return handle != nullptr;
    }

protected:
    Type handle = nullptr;
    OwnerType owner = nullptr;
    const Dispatch* dld = nullptr;

private:
    void Release() noexcept {
        if (handle != nullptr) {
            detail::Release(owner, handle, *dld);
        }
    }
};

// Names the object for debugging tools when vkSetDebugUtilsObjectNameEXT is
// loaded; throws when the call fails.
void SetObjectName(const DeviceDispatch& dld, VkDevice device, std::uint64_t handle,
                   VkObjectType type, const char* name);

template <typename Type, VkObjectType object_type>
class NamedHandle : public Handle<Type, VkDevice, DeviceDispatch> {
public:
    using Handle<Type, VkDevice, DeviceDispatch>::Handle;

    void SetObjectNameEXT(const char* name) const {
        SetObjectName(*this->dld, this->owner, reinterpret_cast<std::uint64_t>(this->handle),
                      object_type, name);
    }
};

using DebugUtilsMessenger = Handle<VkDebugUtilsMessengerEXT, VkInstance, InstanceDispatch>;
using DebugReportCallback = Handle<VkDebugReportCallbackEXT, VkInstance, InstanceDispatch>;
using SurfaceKHR = Handle<VkSurfaceKHR, VkInstance, InstanceDispatch>;
using BufferView = NamedHandle<VkBufferView, VK_OBJECT_TYPE_BUFFER_VIEW>;
using ImageView = NamedHandle<VkImageView, VK_OBJECT_TYPE_IMAGE_VIEW>;
using Fence = NamedHandle<VkFence, VK_OBJECT_TYPE_FENCE>;
using Framebuffer = NamedHandle<VkFramebuffer, VK_OBJECT_TYPE_FRAMEBUFFER>;
using Event = NamedHandle<VkEvent, VK_OBJECT_TYPE_EVENT>;
using ShaderModule = NamedHandle<VkShaderModule, VK_OBJECT_TYPE_SHADER_MODULE>;
using PipelineCache = NamedHandle<VkPipelineCache, VK_OBJECT_TYPE_PIPELINE_CACHE>;
using Semaphore = NamedHandle<VkSemaphore, VK_OBJECT_TYPE_SEMAPHORE>;
using RenderPass = Handle<VkRenderPass, VkDevice, DeviceDispatch>;
using DescriptorSetLayout = Handle<VkDescriptorSetLayout, VkDevice, DeviceDispatch>;
using PipelineLayout = Handle<VkPipelineLayout, VkDevice, DeviceDispatch>;
using Pipeline = Handle<VkPipeline, VkDevice, DeviceDispatch>;
using Sampler = Handle<VkSampler, VkDevice, DeviceDispatch>;
using QueryPool = Handle<VkQueryPool, VkDevice, DeviceDispatch>;
using DescriptorUpdateTemplate = Handle<VkDescriptorUpdateTemplate, VkDevice, DeviceDispatch>;

class DeviceMemory : public NamedHandle<VkDeviceMemory, VK_OBJECT_TYPE_DEVICE_MEMORY> {
public:
    using NamedHandle::NamedHandle;

    int GetMemoryFdKHR() const;
#ifdef VK_USE_PLATFORM_WIN32_KHR
    HANDLE GetMemoryWin32HandleKHR() const;
#endif
};

// Host array of pool allocations; the objects go back with their pool.
template <typename AllocationType, typename PoolType>
class PoolAllocations {
public:
    PoolAllocations() = default;
    PoolAllocations(std::unique_ptr<AllocationType[]> allocations_, std::size_t num_,
                    VkDevice device_, PoolType pool_, const DeviceDispatch& dld_) noexcept
        : allocations{std::move(allocations_)}, num{num_}, device{device_}, pool{pool_},
          dld{&dld_} {}

    PoolAllocations(PoolAllocations&& rhs) noexcept
        : allocations{std::move(rhs.allocations)}, num{std::exchange(rhs.num, 0)},
          device{rhs.device}, pool{rhs.pool}, dld{rhs.dld} {}
    PoolAllocations& operator=(PoolAllocations&& rhs) noexcept {
        allocations = std::move(rhs.allocations);
        num = std::exchange(rhs.num, 0);
        device = rhs.device;
        pool = rhs.pool;
        dld = rhs.dld;
        return *this;
    }

    std::size_t size() const noexcept {
        return num;
    }
    const AllocationType* data() const noexcept {
        return allocations.get();
    }
    AllocationType operator[](std::size_t index) const noexcept {
        return allocations[index];
    }
    // An empty result reports a failed allocation.
    bool IsOutOfPoolMemory() const noexcept {
        return !allocations;
    }
    explicit operator bool() const noexcept {
        return static_cast<bool>(allocations);
    }

private:
    std::unique_ptr<AllocationType[]> allocations;
    std::size_t num = 0;
    VkDevice device = nullptr;
    PoolType pool = nullptr;
    const DeviceDispatch* dld = nullptr;
};

using DescriptorSets = PoolAllocations<VkDescriptorSet, VkDescriptorPool>;
using CommandBuffers = PoolAllocations<VkCommandBuffer, VkCommandPool>;

class DescriptorPool : public NamedHandle<VkDescriptorPool, VK_OBJECT_TYPE_DESCRIPTOR_POOL> {
public:
    using NamedHandle::NamedHandle;

    // Empty on pool exhaustion or fragmentation; throws on other failures.
    DescriptorSets Allocate(const VkDescriptorSetAllocateInfo& ai) const;
};

class CommandPool : public NamedHandle<VkCommandPool, VK_OBJECT_TYPE_COMMAND_POOL> {
public:
    using NamedHandle::NamedHandle;

    CommandBuffers Allocate(std::size_t num_buffers,
                            VkCommandBufferLevel level = VK_COMMAND_BUFFER_LEVEL_PRIMARY) const;
};

class SwapchainKHR : public Handle<VkSwapchainKHR, VkDevice, DeviceDispatch> {
public:
    using Handle::Handle;

    std::vector<VkImage> GetImages() const;
};

// An image with its allocator memory; released together.
class Image {
public:
    Image() = default;
    Image(VkImage handle_, VkImageUsageFlags usage_, VkDevice owner_, KmaAllocator allocator_,
          KmaAllocation allocation_, const DeviceDispatch& dld_) noexcept
        : handle{handle_}, usage{usage_}, owner{owner_}, allocator{allocator_},
          allocation{allocation_}, dld{&dld_} {}
    ~Image() noexcept {
        Release();
    }
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
    Image(Image&& rhs) noexcept;
    Image& operator=(Image&& rhs) noexcept;

    VkImage operator*() const noexcept {
        return handle;
    }
    explicit operator bool() const noexcept {
        return handle != nullptr;
    }
    VkImageUsageFlags UsageFlags() const noexcept {
        return usage;
    }

    struct AllocationInfo {
        VkDeviceMemory memory; // null for dedicated memory
        VkDeviceSize block_size;
        VkDeviceSize size;
    };
    AllocationInfo GetAllocationInfo() const noexcept;

    void SetObjectNameEXT(const char* name) const;
    void Release() noexcept;

private:
    VkImage handle = nullptr;
    VkImageUsageFlags usage = 0;
    VkDevice owner = nullptr;
    KmaAllocator allocator = nullptr;
    KmaAllocation allocation = nullptr;
    const DeviceDispatch* dld = nullptr;
};

// A buffer with its allocator memory; released together.
class Buffer {
public:
    Buffer() = default;
    Buffer(VkBuffer handle_, VkDevice owner_, KmaAllocator allocator_, KmaAllocation allocation_,
           std::span<std::uint8_t> mapped_, VkDeviceMemory memory_, VkDeviceSize memory_offset_,
           std::uint32_t memory_type_, bool is_coherent_, const DeviceDispatch& dld_) noexcept
        : handle{handle_}, owner{owner_}, allocator{allocator_}, allocation{allocation_},
          mapped{mapped_}, memory{memory_}, memory_offset{memory_offset_},
          memory_type{memory_type_}, is_coherent{is_coherent_}, dld{&dld_} {}
    ~Buffer() noexcept {
        Release();
    }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    Buffer(Buffer&& rhs) noexcept;
    Buffer& operator=(Buffer&& rhs) noexcept;

    VkBuffer operator*() const noexcept {
        return handle;
    }
    explicit operator bool() const noexcept {
        return handle != nullptr;
    }
    bool IsHostVisible() const noexcept {
        return !mapped.empty();
    }
    bool IsHostCoherent() const noexcept {
        return is_coherent;
    }
    std::span<std::uint8_t> Mapped() const noexcept {
        return mapped;
    }
    VkDeviceMemory Memory() const noexcept {
        return memory;
    }
    VkDeviceSize MemoryOffset() const noexcept {
        return memory_offset;
    }
    std::uint32_t MemoryType() const noexcept {
        return memory_type;
    }

    // Whole-allocation cache maintenance; nothing for coherent memory.
    void Flush() const;
    void Invalidate() const;

    void SetObjectNameEXT(const char* name) const;
    void Release() noexcept;

private:
    VkBuffer handle = nullptr;
    VkDevice owner = nullptr;
    KmaAllocator allocator = nullptr;
    KmaAllocation allocation = nullptr;
    std::span<std::uint8_t> mapped;
    VkDeviceMemory memory = nullptr;
    VkDeviceSize memory_offset = 0;
    std::uint32_t memory_type = 0;
    bool is_coherent = false;
    const DeviceDispatch* dld = nullptr;
};

class Queue {
public:
    constexpr Queue() noexcept = default;
    constexpr Queue(VkQueue queue_, const DeviceDispatch& dld_) noexcept
        : queue{queue_}, dld{&dld_} {}

    // The driver's result, never thrown.
    VkResult Submit(Span<VkSubmitInfo> submit_infos, VkFence fence = VK_NULL_HANDLE) const noexcept {
        return dld->vkQueueSubmit(queue, submit_infos.size32(), submit_infos.data(), fence);
    }
    VkQueue operator*() const noexcept {
        return queue;
    }

private:
    VkQueue queue = nullptr;
    const DeviceDispatch* dld = nullptr;
};

class CommandBuffer {
public:
    CommandBuffer() noexcept = default;
    explicit CommandBuffer(VkCommandBuffer handle_, const DeviceDispatch& dld_) noexcept
        : handle{handle_}, dld{&dld_} {}

    VkCommandBuffer operator*() const noexcept {
        return handle;
    }

    void Begin(const VkCommandBufferBeginInfo& begin_info) const {
        Check(dld->vkBeginCommandBuffer(handle, &begin_info));
    }
    void End() const {
        Check(dld->vkEndCommandBuffer(handle));
    }

    void BindPipeline(VkPipelineBindPoint bind_point, VkPipeline pipeline) const noexcept {
        dld->vkCmdBindPipeline(handle, bind_point, pipeline);
    }
    void BindDescriptorSets(VkPipelineBindPoint bind_point, VkPipelineLayout layout,
                            std::uint32_t first, Span<VkDescriptorSet> sets,
                            Span<std::uint32_t> dynamic_offsets) const noexcept {
        dld->vkCmdBindDescriptorSets(handle, bind_point, layout, first, sets.size32(), sets.data(),
                                     dynamic_offsets.size32(), dynamic_offsets.data());
    }
    void PushConstants(VkPipelineLayout layout, VkShaderStageFlags flags, std::uint32_t offset,
                       std::uint32_t size, const void* values) const noexcept {
        dld->vkCmdPushConstants(handle, layout, flags, offset, size, values);
    }
    void Draw(std::uint32_t vertex_count, std::uint32_t instance_count,
              std::uint32_t first_vertex, std::uint32_t first_instance) const noexcept {
        dld->vkCmdDraw(handle, vertex_count, instance_count, first_vertex, first_instance);
    }
    void Dispatch(std::uint32_t x, std::uint32_t y, std::uint32_t z) const noexcept {
        dld->vkCmdDispatch(handle, x, y, z);
    }
    void CopyBuffer(VkBuffer src, VkBuffer dst, Span<VkBufferCopy> regions) const noexcept {
        dld->vkCmdCopyBuffer(handle, src, dst, regions.size32(), regions.data());
    }
    void FillBuffer(VkBuffer dst, VkDeviceSize offset, VkDeviceSize size,
                    std::uint32_t data) const noexcept {
        dld->vkCmdFillBuffer(handle, dst, offset, size, data);
    }
    void SetViewport(std::uint32_t first, Span<VkViewport> viewports) const noexcept {
        dld->vkCmdSetViewport(handle, first, viewports.size32(), viewports.data());
    }
    void SetScissor(std::uint32_t first, Span<VkRect2D> scissors) const noexcept {
        dld->vkCmdSetScissor(handle, first, scissors.size32(), scissors.data());
    }
    void BeginRenderPass(const VkRenderPassBeginInfo& info,
                         VkSubpassContents contents) const noexcept {
        dld->vkCmdBeginRenderPass(handle, &info, contents);
    }
    void EndRenderPass() const noexcept {
        dld->vkCmdEndRenderPass(handle);
    }

private:
    VkCommandBuffer handle = nullptr;
    const DeviceDispatch* dld = nullptr;
};

class PhysicalDevice {
public:
    constexpr PhysicalDevice() noexcept = default;
    constexpr PhysicalDevice(VkPhysicalDevice physical_device_, const InstanceDispatch& dld_) noexcept
        : physical_device{physical_device_}, dld{&dld_} {}

    VkPhysicalDevice operator*() const noexcept {
        return physical_device;
    }

    VkPhysicalDeviceProperties GetProperties() const noexcept;
    void GetProperties2(VkPhysicalDeviceProperties2& properties) const noexcept;
    VkPhysicalDeviceFeatures GetFeatures() const noexcept;
    void GetFeatures2(VkPhysicalDeviceFeatures2& features) const noexcept;
    VkFormatProperties GetFormatProperties(VkFormat format) const noexcept;
    VkFormatProperties3 GetFormatProperties3(VkFormat format) const noexcept;
    std::vector<VkExtensionProperties> EnumerateDeviceExtensionProperties() const;
    std::vector<VkQueueFamilyProperties> GetQueueFamilyProperties() const;
    std::vector<VkPhysicalDeviceToolProperties> GetToolProperties() const;
    bool GetSurfaceSupportKHR(std::uint32_t queue_family_index, VkSurfaceKHR) const;
    VkSurfaceCapabilitiesKHR GetSurfaceCapabilitiesKHR(VkSurfaceKHR) const;
    std::vector<VkSurfaceFormatKHR> GetSurfaceFormatsKHR(VkSurfaceKHR) const;
    std::vector<VkPresentModeKHR> GetSurfacePresentModesKHR(VkSurfaceKHR) const;
    VkPhysicalDeviceMemoryProperties2 GetMemoryProperties(void* next_structures = nullptr) const noexcept;

private:
    VkPhysicalDevice physical_device = nullptr;
    const InstanceDispatch* dld = nullptr;
};

class Instance {
public:
    Instance() = default;
    Instance(VkInstance handle_, const InstanceDispatch& dld_) noexcept
        : handle{handle_}, dld{&dld_} {}
    ~Instance() noexcept {
        reset();
    }
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;
    Instance(Instance&& rhs) noexcept
        : handle{std::exchange(rhs.handle, nullptr)}, dld{rhs.dld} {}
    Instance& operator=(Instance&& rhs) noexcept {
        if (this != &rhs) {
            reset();
            handle = std::exchange(rhs.handle, nullptr);
            dld = rhs.dld;
        }
        return *this;
    }

    // Application info asks for API 1.3 whatever the loader reports.
    static Instance Create(Span<const char*> layers, Span<const char*> extensions,
                           InstanceDispatch& dispatch);

    // The adapters in the renderer's order of preference; may be empty.
    std::vector<VkPhysicalDevice> EnumeratePhysicalDevices() const;

    DebugUtilsMessenger CreateDebugUtilsMessenger(
        const VkDebugUtilsMessengerCreateInfoEXT& create_info) const;
    DebugReportCallback CreateDebugReportCallback(
        const VkDebugReportCallbackCreateInfoEXT& create_info) const;

    const InstanceDispatch& Dispatch() const noexcept {
        return *dld;
    }
    VkInstance operator*() const noexcept {
        return handle;
    }
    explicit operator bool() const noexcept {
        return handle != nullptr;
    }
    void reset() noexcept {
        if (handle != nullptr) {
            DestroyInstance(std::exchange(handle, nullptr), *dld);
        }
    }

private:
    VkInstance handle = nullptr;
    const InstanceDispatch* dld = nullptr;
};

class Device {
public:
    Device() = default;
    Device(VkDevice handle_, const DeviceDispatch& dld_) noexcept : handle{handle_}, dld{&dld_} {}
    ~Device() noexcept {
        reset();
    }
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
    Device(Device&& rhs) noexcept : handle{std::exchange(rhs.handle, nullptr)}, dld{rhs.dld} {}
    Device& operator=(Device&& rhs) noexcept {
        if (this != &rhs) {
            reset();
            handle = std::exchange(rhs.handle, nullptr);
            dld = rhs.dld;
        }
        return *this;
    }

    // `next` is the caller's enabled-feature chain; features travel only there.
    static Device Create(VkPhysicalDevice physical_device,
                         Span<VkDeviceQueueCreateInfo> queues_ci, Span<const char*> enabled_extensions,
                         const void* next, DeviceDispatch& dispatch);

    Queue GetQueue(std::uint32_t family_index) const noexcept;

    BufferView CreateBufferView(const VkBufferViewCreateInfo& ci) const;
    ImageView CreateImageView(const VkImageViewCreateInfo& ci) const;
    Semaphore CreateSemaphore() const;
    Semaphore CreateSemaphore(const VkSemaphoreCreateInfo& ci) const;
    Fence CreateFence(const VkFenceCreateInfo& ci) const;
    DescriptorPool CreateDescriptorPool(const VkDescriptorPoolCreateInfo& ci) const;
    RenderPass CreateRenderPass(const VkRenderPassCreateInfo& ci) const;
    RenderPass CreateRenderPass2(const VkRenderPassCreateInfo2& ci) const;
    DescriptorSetLayout CreateDescriptorSetLayout(const VkDescriptorSetLayoutCreateInfo& ci) const;
    PipelineCache CreatePipelineCache(const VkPipelineCacheCreateInfo& ci) const;
    PipelineLayout CreatePipelineLayout(const VkPipelineLayoutCreateInfo& ci) const;
    // VK_INCOMPLETE counts as success.
    Pipeline CreateGraphicsPipeline(const VkGraphicsPipelineCreateInfo& ci,
                                    VkPipelineCache cache = nullptr) const;
    Pipeline CreateComputePipeline(const VkComputePipelineCreateInfo& ci,
                                   VkPipelineCache cache = nullptr) const;
    Sampler CreateSampler(const VkSamplerCreateInfo& ci) const;
    Framebuffer CreateFramebuffer(const VkFramebufferCreateInfo& ci) const;
    CommandPool CreateCommandPool(const VkCommandPoolCreateInfo& ci) const;
    DescriptorUpdateTemplate CreateDescriptorUpdateTemplate(
        const VkDescriptorUpdateTemplateCreateInfo& ci) const;
    QueryPool CreateQueryPool(const VkQueryPoolCreateInfo& ci) const;
    ShaderModule CreateShaderModule(const VkShaderModuleCreateInfo& ci) const;
    Event CreateEvent() const;
    SwapchainKHR CreateSwapchainKHR(const VkSwapchainCreateInfoKHR& ci) const;
    DeviceMemory AllocateMemory(const VkMemoryAllocateInfo& ai) const;
    // Empty on any failure; never throws.
    DeviceMemory TryAllocateMemory(const VkMemoryAllocateInfo& ai) const noexcept;

    VkMemoryRequirements GetBufferMemoryRequirements(VkBuffer buffer,
                                                     void* pnext = nullptr) const noexcept;
    VkMemoryRequirements GetImageMemoryRequirements(VkImage image) const noexcept;
    std::vector<VkSparseImageMemoryRequirements> GetImageSparseMemoryRequirements(
        VkImage image) const;
    std::vector<VkPipelineExecutablePropertiesKHR> GetPipelineExecutablePropertiesKHR(
        VkPipeline pipeline) const;
    std::vector<VkPipelineExecutableStatisticKHR> GetPipelineExecutableStatisticsKHR(
        VkPipeline pipeline, std::uint32_t executable_index) const;

    void UpdateDescriptorSets(Span<VkWriteDescriptorSet> writes,
                              Span<VkCopyDescriptorSet> copies) const noexcept;

    const DeviceDispatch& Dispatch() const noexcept {
        return *dld;
    }
    VkDevice operator*() const noexcept {
        return handle;
    }
    explicit operator bool() const noexcept {
        return handle != nullptr;
    }
    void reset() noexcept {
        if (handle != nullptr) {
            DestroyDevice(std::exchange(handle, nullptr), *dld);
        }
    }

private:
    VkDevice handle = nullptr;
    const DeviceDispatch* dld = nullptr;
};

// Short name of the driver for reports, else its own driverName.
std::string DriverShortName(const VkPhysicalDeviceDriverProperties& properties);

} // namespace Vulkan::vk
