#include "video_core/vulkan_common/vulkan_wrapper.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "common/logging/log.h"

namespace Vulkan::vk {

namespace {

template <typename Func>
bool Proc(Func& entry, const InstanceDispatch& dld, const char* name,
          VkInstance instance = nullptr) noexcept {
    entry = reinterpret_cast<Func>(dld.vkGetInstanceProcAddr(instance, name));
    return entry != nullptr;
}

template <typename Func>
void Proc(Func& entry, const DeviceDispatch& dld, const char* name, VkDevice device) noexcept {
    entry = reinterpret_cast<Func>(dld.vkGetDeviceProcAddr(device, name));
}

// Names are compared over the shorter length; of a name and its prefix the
// longer one sorts first.
bool NameGreater(const VkPhysicalDeviceProperties& a, const VkPhysicalDeviceProperties& b) {
    const std::string_view name_a{a.deviceName, ::strnlen(a.deviceName, sizeof(a.deviceName))};
    const std::string_view name_b{b.deviceName, ::strnlen(b.deviceName, sizeof(b.deviceName))};
    return name_a > name_b;
}

bool HasMicrosoft(const VkPhysicalDeviceProperties& p) {
    const std::string_view name{p.deviceName, ::strnlen(p.deviceName, sizeof(p.deviceName))};
    return name.find("Microsoft") != std::string_view::npos;
}

void SortPhysicalDevices(std::vector<VkPhysicalDevice>& devices, const InstanceDispatch& dld) {
    const auto props = [&dld](VkPhysicalDevice device) {
        VkPhysicalDeviceProperties properties{};
        dld.vkGetPhysicalDeviceProperties(device, &properties);
        return properties;
    };
    const auto sort_by = [&](auto&& before) {
        std::stable_sort(devices.begin(), devices.end(),
                         [&](VkPhysicalDevice a, VkPhysicalDevice b) {
                             return before(props(a), props(b));
                         });
    };
    const auto vendor_first = [](std::uint32_t vendor) {
        return [vendor](const VkPhysicalDeviceProperties& a, const VkPhysicalDeviceProperties& b) {
            return a.vendorID == vendor && b.vendorID != vendor;
        };
    };
    // Each sort is stable, so the last one is the strongest key.
    sort_by(NameGreater);
    sort_by([](const VkPhysicalDeviceProperties& a, const VkPhysicalDeviceProperties& b) {
        return a.deviceType == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU &&
               b.deviceType != VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
    });
    sort_by(vendor_first(0x8086));
    sort_by(vendor_first(0x1002));
    sort_by(vendor_first(0x10DE));
    sort_by([](const VkPhysicalDeviceProperties& a, const VkPhysicalDeviceProperties& b) {
        return !HasMicrosoft(a) && HasMicrosoft(b);
    });
}

// Count, then fill; any other result than VK_SUCCESS (VK_INCOMPLETE too: the
// list changed between the calls) gives nothing.
template <typename T, typename Call>
std::optional<std::vector<T>> EnumerateLoaderList(Call&& call) {
    std::uint32_t num = 0;
    if (call(&num, static_cast<T*>(nullptr)) != VK_SUCCESS) {
        return std::nullopt;
    }
    std::vector<T> list(num);
    if (call(&num, list.data()) != VK_SUCCESS) {
        return std::nullopt;
    }
    list.resize(num);
    return list;
}

} // namespace

const char* ToString(VkResult result) noexcept {
    switch (static_cast<std::int32_t>(result)) {
    case VK_SUCCESS:
        return "VK_SUCCESS";
    case VK_NOT_READY:
        return "VK_NOT_READY";
    case VK_TIMEOUT:
        return "VK_TIMEOUT";
    case VK_EVENT_SET:
        return "VK_EVENT_SET";
    case VK_EVENT_RESET:
        return "VK_EVENT_RESET";
    case VK_INCOMPLETE:
        return "VK_INCOMPLETE";
    case VK_SUBOPTIMAL_KHR:
        return "VK_SUBOPTIMAL_KHR";
    case VK_THREAD_IDLE_KHR:
        return "VK_THREAD_IDLE_KHR";
    case VK_THREAD_DONE_KHR:
        return "VK_THREAD_DONE_KHR";
    case VK_OPERATION_DEFERRED_KHR:
        return "VK_OPERATION_DEFERRED_KHR";
    case VK_OPERATION_NOT_DEFERRED_KHR:
        return "VK_OPERATION_NOT_DEFERRED_KHR";
    case VK_PIPELINE_COMPILE_REQUIRED:
        return "VK_PIPELINE_COMPILE_REQUIRED";
    case ext::INCOMPATIBLE_SHADER_BINARY_EXT:
        return "VK_INCOMPATIBLE_SHADER_BINARY_EXT";
    case ext::PIPELINE_BINARY_MISSING_KHR:
        return "VK_PIPELINE_BINARY_MISSING_KHR";
    case VK_ERROR_OUT_OF_HOST_MEMORY:
        return "VK_ERROR_OUT_OF_HOST_MEMORY";
    case VK_ERROR_OUT_OF_DEVICE_MEMORY:
        return "VK_ERROR_OUT_OF_DEVICE_MEMORY";
    case VK_ERROR_INITIALIZATION_FAILED:
        return "VK_ERROR_INITIALIZATION_FAILED";
    case VK_ERROR_DEVICE_LOST:
        return "VK_ERROR_DEVICE_LOST";
    case VK_ERROR_MEMORY_MAP_FAILED:
        return "VK_ERROR_MEMORY_MAP_FAILED";
    case VK_ERROR_LAYER_NOT_PRESENT:
        return "VK_ERROR_LAYER_NOT_PRESENT";
    case VK_ERROR_EXTENSION_NOT_PRESENT:
        return "VK_ERROR_EXTENSION_NOT_PRESENT";
    case VK_ERROR_FEATURE_NOT_PRESENT:
        return "VK_ERROR_FEATURE_NOT_PRESENT";
    case VK_ERROR_INCOMPATIBLE_DRIVER:
        return "VK_ERROR_INCOMPATIBLE_DRIVER";
    case VK_ERROR_TOO_MANY_OBJECTS:
        return "VK_ERROR_TOO_MANY_OBJECTS";
    case VK_ERROR_FORMAT_NOT_SUPPORTED:
        return "VK_ERROR_FORMAT_NOT_SUPPORTED";
    case VK_ERROR_FRAGMENTED_POOL:
        return "VK_ERROR_FRAGMENTED_POOL";
    case VK_ERROR_UNKNOWN:
        return "VK_ERROR_UNKNOWN";
    case VK_ERROR_SURFACE_LOST_KHR:
        return "VK_ERROR_SURFACE_LOST_KHR";
    case VK_ERROR_NATIVE_WINDOW_IN_USE_KHR:
        return "VK_ERROR_NATIVE_WINDOW_IN_USE_KHR";
    case VK_ERROR_OUT_OF_DATE_KHR:
        return "VK_ERROR_OUT_OF_DATE_KHR";
    case VK_ERROR_INCOMPATIBLE_DISPLAY_KHR:
        return "VK_ERROR_INCOMPATIBLE_DISPLAY_KHR";
    case ext::ERROR_VALIDATION_FAILED:
        return "VK_ERROR_VALIDATION_FAILED";
    case VK_ERROR_INVALID_SHADER_NV:
        return "VK_ERROR_INVALID_SHADER_NV";
    case VK_ERROR_IMAGE_USAGE_NOT_SUPPORTED_KHR:
        return "VK_ERROR_IMAGE_USAGE_NOT_SUPPORTED_KHR";
    case VK_ERROR_VIDEO_PICTURE_LAYOUT_NOT_SUPPORTED_KHR:
        return "VK_ERROR_VIDEO_PICTURE_LAYOUT_NOT_SUPPORTED_KHR";
    case VK_ERROR_VIDEO_PROFILE_OPERATION_NOT_SUPPORTED_KHR:
        return "VK_ERROR_VIDEO_PROFILE_OPERATION_NOT_SUPPORTED_KHR";
    case VK_ERROR_VIDEO_PROFILE_FORMAT_NOT_SUPPORTED_KHR:
        return "VK_ERROR_VIDEO_PROFILE_FORMAT_NOT_SUPPORTED_KHR";
    case VK_ERROR_VIDEO_PROFILE_CODEC_NOT_SUPPORTED_KHR:
        return "VK_ERROR_VIDEO_PROFILE_CODEC_NOT_SUPPORTED_KHR";
    case VK_ERROR_VIDEO_STD_VERSION_NOT_SUPPORTED_KHR:
        return "VK_ERROR_VIDEO_STD_VERSION_NOT_SUPPORTED_KHR";
    case VK_ERROR_OUT_OF_POOL_MEMORY:
        return "VK_ERROR_OUT_OF_POOL_MEMORY";
    case VK_ERROR_INVALID_EXTERNAL_HANDLE:
        return "VK_ERROR_INVALID_EXTERNAL_HANDLE";
    case VK_ERROR_INVALID_DRM_FORMAT_MODIFIER_PLANE_LAYOUT_EXT:
        return "VK_ERROR_INVALID_DRM_FORMAT_MODIFIER_PLANE_LAYOUT_EXT";
    case VK_ERROR_FRAGMENTATION:
        return "VK_ERROR_FRAGMENTATION";
    case ext::ERROR_NOT_PERMITTED:
        return "VK_ERROR_NOT_PERMITTED";
    case ext::ERROR_PRESENT_TIMING_QUEUE_FULL_EXT:
        return "VK_ERROR_PRESENT_TIMING_QUEUE_FULL_EXT";
    case VK_ERROR_FULL_SCREEN_EXCLUSIVE_MODE_LOST_EXT:
        return "VK_ERROR_FULL_SCREEN_EXCLUSIVE_MODE_LOST_EXT";
    case VK_ERROR_INVALID_OPAQUE_CAPTURE_ADDRESS:
        return "VK_ERROR_INVALID_OPAQUE_CAPTURE_ADDRESS";
    case ext::ERROR_INVALID_VIDEO_STD_PARAMETERS_KHR:
        return "VK_ERROR_INVALID_VIDEO_STD_PARAMETERS_KHR";
    case VK_ERROR_COMPRESSION_EXHAUSTED_EXT:
        return "VK_ERROR_COMPRESSION_EXHAUSTED_EXT";
    case ext::ERROR_NOT_ENOUGH_SPACE_KHR:
        return "VK_ERROR_NOT_ENOUGH_SPACE_KHR";
    default:
        return "Unhandled VkResult";
    }
}

Exception::~Exception() = default;

const char* Exception::what() const noexcept {
    return ToString(result);
}

bool LoadGlobalEntryPoints(InstanceDispatch& dld) noexcept {
    return Proc(dld.vkCreateInstance, dld, "vkCreateInstance") &&
           Proc(dld.vkEnumerateInstanceExtensionProperties, dld,
                "vkEnumerateInstanceExtensionProperties") &&
           Proc(dld.vkEnumerateInstanceLayerProperties, dld, "vkEnumerateInstanceLayerProperties");
}

bool LoadInstanceEntryPoints(VkInstance instance, InstanceDispatch& dld) noexcept {
#define OPTIONAL_PROC(name) Proc(dld.name, dld, #name, instance)
    OPTIONAL_PROC(vkCreateDebugUtilsMessengerEXT);
    OPTIONAL_PROC(vkCreateDebugReportCallbackEXT);
    OPTIONAL_PROC(vkDestroyDebugUtilsMessengerEXT);
    OPTIONAL_PROC(vkDestroyDebugReportCallbackEXT);
    OPTIONAL_PROC(vkDestroySurfaceKHR);
    OPTIONAL_PROC(vkGetPhysicalDeviceFeatures2);
    OPTIONAL_PROC(vkGetPhysicalDeviceFormatProperties2);
    OPTIONAL_PROC(vkGetPhysicalDeviceProperties2);
    OPTIONAL_PROC(vkGetPhysicalDeviceSurfaceCapabilitiesKHR);
    OPTIONAL_PROC(vkGetPhysicalDeviceSurfaceFormatsKHR);
    OPTIONAL_PROC(vkGetPhysicalDeviceSurfacePresentModesKHR);
    OPTIONAL_PROC(vkGetPhysicalDeviceSurfaceSupportKHR);
    OPTIONAL_PROC(vkGetPhysicalDeviceToolProperties);
    OPTIONAL_PROC(vkGetSwapchainImagesKHR);
    OPTIONAL_PROC(vkQueuePresentKHR);
#undef OPTIONAL_PROC
#define REQUIRED_PROC(name) Proc(dld.name, dld, #name, instance)
    return REQUIRED_PROC(vkCreateDevice) && REQUIRED_PROC(vkDestroyDevice) &&
           REQUIRED_PROC(vkEnumerateDeviceExtensionProperties) &&
           REQUIRED_PROC(vkEnumeratePhysicalDevices) && REQUIRED_PROC(vkGetDeviceProcAddr) &&
           REQUIRED_PROC(vkGetPhysicalDeviceFormatProperties) &&
           REQUIRED_PROC(vkGetPhysicalDeviceMemoryProperties) &&
           REQUIRED_PROC(vkGetPhysicalDeviceMemoryProperties2) &&
           REQUIRED_PROC(vkGetPhysicalDeviceProperties) &&
           REQUIRED_PROC(vkGetPhysicalDeviceQueueFamilyProperties);
#undef REQUIRED_PROC
}

void LoadDeviceEntryPoints(VkDevice device, DeviceDispatch& dld) noexcept {
#define KESTRIN_VK_ENTRY(name) Proc(dld.name, dld, #name, device);
    KESTRIN_VK_DEVICE_ENTRIES(KESTRIN_VK_ENTRY)
#undef KESTRIN_VK_ENTRY
    // Core entries the driver only offers under their extension names.
    if (!dld.vkGetSemaphoreCounterValue) {
        Proc(dld.vkGetSemaphoreCounterValue, dld, "vkGetSemaphoreCounterValueKHR", device);
        Proc(dld.vkWaitSemaphores, dld, "vkWaitSemaphoresKHR", device);
    }
    if (!dld.vkResetQueryPool) {
        Proc(dld.vkResetQueryPool, dld, "vkResetQueryPoolEXT", device);
    }
    if (!dld.vkCmdDrawIndirectCount) {
        Proc(dld.vkCmdDrawIndirectCount, dld, "vkCmdDrawIndirectCountKHR", device);
        Proc(dld.vkCmdDrawIndexedIndirectCount, dld, "vkCmdDrawIndexedIndirectCountKHR", device);
    }
    if (!dld.vkCmdPipelineBarrier2) {
        Proc(dld.vkCmdPipelineBarrier2, dld, "vkCmdPipelineBarrier2KHR", device);
    }
    if (!dld.vkQueueSubmit2) {
        Proc(dld.vkQueueSubmit2, dld, "vkQueueSubmit2KHR", device);
    }
    if (!dld.vkCreateRenderPass2) {
        Proc(dld.vkCreateRenderPass2, dld, "vkCreateRenderPass2KHR", device);
    }
}

std::optional<std::vector<VkExtensionProperties>> EnumerateInstanceExtensionProperties(
    const InstanceDispatch& dld) {
    return EnumerateLoaderList<VkExtensionProperties>(
        [&dld](std::uint32_t* num, VkExtensionProperties* properties) {
            return dld.vkEnumerateInstanceExtensionProperties(nullptr, num, properties);
        });
}

std::optional<std::vector<VkLayerProperties>> EnumerateInstanceLayerProperties(
    const InstanceDispatch& dld) {
    return EnumerateLoaderList<VkLayerProperties>(
        [&dld](std::uint32_t* num, VkLayerProperties* properties) {
            return dld.vkEnumerateInstanceLayerProperties(num, properties);
        });
}

std::uint32_t AvailableVersion(const InstanceDispatch& dld) noexcept {
    PFN_vkEnumerateInstanceVersion vkEnumerateInstanceVersion;
    if (!Proc(vkEnumerateInstanceVersion, dld, "vkEnumerateInstanceVersion")) {
        return VK_API_VERSION_1_0;
    }
    std::uint32_t version = 0;
    if (const VkResult result = vkEnumerateInstanceVersion(&version); result != VK_SUCCESS) {
        LOG_ERROR(Render_Vulkan, "vkEnumerateInstanceVersion returned {}, assuming Vulkan 1.1",
                  ToString(result));
        return VK_API_VERSION_1_1;
    }
    return version;
}

void DestroyInstance(VkInstance instance, const InstanceDispatch& dld) noexcept {
    dld.vkDestroyInstance(instance, nullptr);
}

void DestroyDevice(VkDevice device, const InstanceDispatch& dld) noexcept {
    dld.vkDestroyDevice(device, nullptr);
}

#define KESTRIN_VK_DESTROY(fn, type, call)                                                         \
    void fn(VkDevice device, type handle, const DeviceDispatch& dld) noexcept {                    \
        dld.call(device, handle, nullptr);                                                         \
    }
KESTRIN_VK_DESTROY(DestroyBuffer, VkBuffer, vkDestroyBuffer)
KESTRIN_VK_DESTROY(DestroyBufferView, VkBufferView, vkDestroyBufferView)
KESTRIN_VK_DESTROY(DestroyCommandPool, VkCommandPool, vkDestroyCommandPool)
KESTRIN_VK_DESTROY(DestroyDescriptorPool, VkDescriptorPool, vkDestroyDescriptorPool)
KESTRIN_VK_DESTROY(DestroyDescriptorSetLayout, VkDescriptorSetLayout, vkDestroyDescriptorSetLayout)
KESTRIN_VK_DESTROY(DestroyDescriptorUpdateTemplate, VkDescriptorUpdateTemplate,
                   vkDestroyDescriptorUpdateTemplate)
KESTRIN_VK_DESTROY(FreeMemory, VkDeviceMemory, vkFreeMemory)
KESTRIN_VK_DESTROY(DestroyEvent, VkEvent, vkDestroyEvent)
KESTRIN_VK_DESTROY(DestroyFence, VkFence, vkDestroyFence)
KESTRIN_VK_DESTROY(DestroyFramebuffer, VkFramebuffer, vkDestroyFramebuffer)
KESTRIN_VK_DESTROY(DestroyImage, VkImage, vkDestroyImage)
KESTRIN_VK_DESTROY(DestroyImageView, VkImageView, vkDestroyImageView)
KESTRIN_VK_DESTROY(DestroyPipeline, VkPipeline, vkDestroyPipeline)
KESTRIN_VK_DESTROY(DestroyPipelineCache, VkPipelineCache, vkDestroyPipelineCache)
KESTRIN_VK_DESTROY(DestroyPipelineLayout, VkPipelineLayout, vkDestroyPipelineLayout)
KESTRIN_VK_DESTROY(DestroyQueryPool, VkQueryPool, vkDestroyQueryPool)
KESTRIN_VK_DESTROY(DestroyRenderPass, VkRenderPass, vkDestroyRenderPass)
KESTRIN_VK_DESTROY(DestroySampler, VkSampler, vkDestroySampler)
KESTRIN_VK_DESTROY(DestroySwapchain, VkSwapchainKHR, vkDestroySwapchainKHR)
KESTRIN_VK_DESTROY(DestroySemaphore, VkSemaphore, vkDestroySemaphore)
KESTRIN_VK_DESTROY(DestroyShaderModule, VkShaderModule, vkDestroyShaderModule)
#undef KESTRIN_VK_DESTROY

void DestroyDebugUtilsMessenger(VkInstance instance, VkDebugUtilsMessengerEXT handle,
                                const InstanceDispatch& dld) noexcept {
    dld.vkDestroyDebugUtilsMessengerEXT(instance, handle, nullptr);
}

void DestroyDebugReportCallback(VkInstance instance, VkDebugReportCallbackEXT handle,
                                const InstanceDispatch& dld) noexcept {
    dld.vkDestroyDebugReportCallbackEXT(instance, handle, nullptr);
}

void DestroySurface(VkInstance instance, VkSurfaceKHR handle, const InstanceDispatch& dld) noexcept {
    dld.vkDestroySurfaceKHR(instance, handle, nullptr);
}

VkResult FreeDescriptorSets(VkDevice device, VkDescriptorPool pool, Span<VkDescriptorSet> sets,
                            const DeviceDispatch& dld) noexcept {
    return dld.vkFreeDescriptorSets(device, pool, sets.size32(), sets.data());
}

void FreeCommandBuffers(VkDevice device, VkCommandPool pool, Span<VkCommandBuffer> buffers,
                        const DeviceDispatch& dld) noexcept {
    dld.vkFreeCommandBuffers(device, pool, buffers.size32(), buffers.data());
}

void SetObjectName(const DeviceDispatch& dld, VkDevice device, std::uint64_t handle,
                   VkObjectType type, const char* name) {
    if (!dld.vkSetDebugUtilsObjectNameEXT) {
        return;
    }
    const VkDebugUtilsObjectNameInfoEXT name_info{
        .sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT,
        .pNext = nullptr,
        .objectType = type,
        .objectHandle = handle,
        .pObjectName = name,
    };
    Check(dld.vkSetDebugUtilsObjectNameEXT(device, &name_info));
}

int DeviceMemory::GetMemoryFdKHR() const {
    const VkMemoryGetFdInfoKHR get_fd_info{
        .sType = VK_STRUCTURE_TYPE_MEMORY_GET_FD_INFO_KHR,
        .pNext = nullptr,
        .memory = handle,
        .handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT,
    };
    int fd = -1;
    Check(dld->vkGetMemoryFdKHR(owner, &get_fd_info, &fd));
    return fd;
}

#ifdef VK_USE_PLATFORM_WIN32_KHR
HANDLE DeviceMemory::GetMemoryWin32HandleKHR() const {
    const VkMemoryGetWin32HandleInfoKHR get_handle_info{
        .sType = VK_STRUCTURE_TYPE_MEMORY_GET_WIN32_HANDLE_INFO_KHR,
        .pNext = nullptr,
        .memory = handle,
        .handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_WIN32_BIT,
    };
    HANDLE win32_handle = nullptr;
    Check(dld->vkGetMemoryWin32HandleKHR(owner, &get_handle_info, &win32_handle));
    return win32_handle;
}
#endif

DescriptorSets DescriptorPool::Allocate(const VkDescriptorSetAllocateInfo& ai) const {
    const std::size_t num = ai.descriptorSetCount;
    std::unique_ptr sets = std::make_unique<VkDescriptorSet[]>(num);
    switch (const VkResult result = dld->vkAllocateDescriptorSets(owner, &ai, sets.get())) {
    case VK_SUCCESS:
        return DescriptorSets(std::move(sets), num, owner, handle, *dld);
    case VK_ERROR_OUT_OF_POOL_MEMORY:
    case VK_ERROR_FRAGMENTED_POOL:
        return {};
    default:
        throw Exception(result);
    }
}

CommandBuffers CommandPool::Allocate(std::size_t num_buffers, VkCommandBufferLevel level) const {
    const VkCommandBufferAllocateInfo ai{
        .sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO,
        .pNext = nullptr,
        .commandPool = handle,
        .level = level,
        .commandBufferCount = static_cast<std::uint32_t>(num_buffers),
    };
    std::unique_ptr buffers = std::make_unique<VkCommandBuffer[]>(num_buffers);
    switch (const VkResult result = dld->vkAllocateCommandBuffers(owner, &ai, buffers.get())) {
    case VK_SUCCESS:
        return CommandBuffers(std::move(buffers), num_buffers, owner, handle, *dld);
    case VK_ERROR_OUT_OF_POOL_MEMORY:
    case VK_ERROR_FRAGMENTED_POOL:
        return {};
    default:
        throw Exception(result);
    }
}

std::vector<VkImage> SwapchainKHR::GetImages() const {
    std::uint32_t num = 0;
    Check(dld->vkGetSwapchainImagesKHR(owner, handle, &num, nullptr));
    std::vector<VkImage> images(num);
    Check(dld->vkGetSwapchainImagesKHR(owner, handle, &num, images.data()));
    images.resize(num);
    return images;
}

Image::Image(Image&& rhs) noexcept
    : handle{std::exchange(rhs.handle, nullptr)}, usage{rhs.usage}, owner{rhs.owner},
      allocator{rhs.allocator}, allocation{std::exchange(rhs.allocation, nullptr)}, dld{rhs.dld} {}

Image& Image::operator=(Image&& rhs) noexcept {
    if (this != &rhs) {
        Release();
        handle = std::exchange(rhs.handle, nullptr);
        usage = rhs.usage;
        owner = rhs.owner;
        allocator = rhs.allocator;
        allocation = std::exchange(rhs.allocation, nullptr);
        dld = rhs.dld;
    }
    return *this;
}

void Image::Release() noexcept {
    if (handle != nullptr) {
        kmaDestroyImage(allocator, std::exchange(handle, nullptr),
                        std::exchange(allocation, nullptr));
    }
}

Image::AllocationInfo Image::GetAllocationInfo() const noexcept {
    if (allocation == nullptr) {
        return {};
    }
    KmaAllocationInfo2 info{};
    kmaGetAllocationInfo2(allocator, allocation, &info);
    return {
        .memory = info.dedicatedMemory ? VK_NULL_HANDLE : info.allocationInfo.deviceMemory,
        .block_size = info.blockSize,
        .size = info.allocationInfo.size,
    };
}

void Image::SetObjectNameEXT(const char* name) const {
    SetObjectName(*dld, owner, reinterpret_cast<std::uint64_t>(handle), VK_OBJECT_TYPE_IMAGE, name);
}

Buffer::Buffer(Buffer&& rhs) noexcept
    : handle{std::exchange(rhs.handle, nullptr)}, owner{rhs.owner}, allocator{rhs.allocator},
      allocation{std::exchange(rhs.allocation, nullptr)}, mapped{std::exchange(rhs.mapped, {})},
      memory{rhs.memory}, memory_offset{rhs.memory_offset}, memory_type{rhs.memory_type},
      is_coherent{rhs.is_coherent}, dld{rhs.dld} {}

Buffer& Buffer::operator=(Buffer&& rhs) noexcept {
    if (this != &rhs) {
        Release();
        handle = std::exchange(rhs.handle, nullptr);
        owner = rhs.owner;
        allocator = rhs.allocator;
        allocation = std::exchange(rhs.allocation, nullptr);
        mapped = std::exchange(rhs.mapped, {});
        memory = rhs.memory;
        memory_offset = rhs.memory_offset;
        memory_type = rhs.memory_type;
        is_coherent = rhs.is_coherent;
        dld = rhs.dld;
    }
    return *this;
}

void Buffer::Release() noexcept {
    if (handle != nullptr) {
        kmaDestroyBuffer(allocator, std::exchange(handle, nullptr),
                         std::exchange(allocation, nullptr));
        mapped = {};
    }
}

void Buffer::Flush() const {
    if (!is_coherent && allocation != nullptr) {
        kmaFlushAllocation(allocator, allocation, 0, VK_WHOLE_SIZE);
    }
}

void Buffer::Invalidate() const {
    if (!is_coherent && allocation != nullptr) {
        kmaInvalidateAllocation(allocator, allocation, 0, VK_WHOLE_SIZE);
    }
}

void Buffer::SetObjectNameEXT(const char* name) const {
    SetObjectName(*dld, owner, reinterpret_cast<std::uint64_t>(handle), VK_OBJECT_TYPE_BUFFER,
                  name);
}

VkPhysicalDeviceProperties PhysicalDevice::GetProperties() const noexcept {
    VkPhysicalDeviceProperties properties{};
    dld->vkGetPhysicalDeviceProperties(physical_device, &properties);
    return properties;
}

void PhysicalDevice::GetProperties2(VkPhysicalDeviceProperties2& properties) const noexcept {
    dld->vkGetPhysicalDeviceProperties2(physical_device, &properties);
}

VkPhysicalDeviceFeatures PhysicalDevice::GetFeatures() const noexcept {
    VkPhysicalDeviceFeatures2 features2{};
    features2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    dld->vkGetPhysicalDeviceFeatures2(physical_device, &features2);
    return features2.features;
}

void PhysicalDevice::GetFeatures2(VkPhysicalDeviceFeatures2& features) const noexcept {
    dld->vkGetPhysicalDeviceFeatures2(physical_device, &features);
}

VkFormatProperties PhysicalDevice::GetFormatProperties(VkFormat format) const noexcept {
    VkFormatProperties properties{};
    dld->vkGetPhysicalDeviceFormatProperties(physical_device, format, &properties);
    return properties;
}

VkFormatProperties3 PhysicalDevice::GetFormatProperties3(VkFormat format) const noexcept {
    VkFormatProperties3 properties3{};
    properties3.sType = VK_STRUCTURE_TYPE_FORMAT_PROPERTIES_3;
    VkFormatProperties2 properties2{};
    properties2.sType = VK_STRUCTURE_TYPE_FORMAT_PROPERTIES_2;
    properties2.pNext = &properties3;
    dld->vkGetPhysicalDeviceFormatProperties2(physical_device, format, &properties2);
    properties3.pNext = nullptr;
    return properties3;
}

std::vector<VkExtensionProperties> PhysicalDevice::EnumerateDeviceExtensionProperties() const {
    std::uint32_t num = 0;
    dld->vkEnumerateDeviceExtensionProperties(physical_device, nullptr, &num, nullptr);
    std::vector<VkExtensionProperties> properties(num);
    dld->vkEnumerateDeviceExtensionProperties(physical_device, nullptr, &num, properties.data());
    properties.resize(std::min<std::size_t>(num, properties.size()));
    return properties;
}

std::vector<VkQueueFamilyProperties> PhysicalDevice::GetQueueFamilyProperties() const {
    std::uint32_t num = 0;
    dld->vkGetPhysicalDeviceQueueFamilyProperties(physical_device, &num, nullptr);
    std::vector<VkQueueFamilyProperties> properties(num);
    dld->vkGetPhysicalDeviceQueueFamilyProperties(physical_device, &num, properties.data());
    properties.resize(std::min<std::size_t>(num, properties.size()));
    return properties;
}

std::vector<VkPhysicalDeviceToolProperties> PhysicalDevice::GetToolProperties() const {
    if (!dld->vkGetPhysicalDeviceToolProperties) {
        return {};
    }
    std::uint32_t num = 0;
    dld->vkGetPhysicalDeviceToolProperties(physical_device, &num, nullptr);
    std::vector<VkPhysicalDeviceToolProperties> properties(num);
    for (auto& property : properties) {
        property.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TOOL_PROPERTIES;
    }
    dld->vkGetPhysicalDeviceToolProperties(physical_device, &num, properties.data());
    properties.resize(std::min<std::size_t>(num, properties.size()));
    return properties;
}

bool PhysicalDevice::GetSurfaceSupportKHR(std::uint32_t queue_family_index,
                                          VkSurfaceKHR surface) const {
    VkBool32 supported = VK_FALSE;
    Check(dld->vkGetPhysicalDeviceSurfaceSupportKHR(physical_device, queue_family_index, surface,
                                                    &supported));
    return supported == VK_TRUE;
}

VkSurfaceCapabilitiesKHR PhysicalDevice::GetSurfaceCapabilitiesKHR(VkSurfaceKHR surface) const {
    VkSurfaceCapabilitiesKHR capabilities{};
    Check(dld->vkGetPhysicalDeviceSurfaceCapabilitiesKHR(physical_device, surface, &capabilities));
    return capabilities;
}

std::vector<VkSurfaceFormatKHR> PhysicalDevice::GetSurfaceFormatsKHR(VkSurfaceKHR surface) const {
    std::uint32_t num = 0;
    Check(dld->vkGetPhysicalDeviceSurfaceFormatsKHR(physical_device, surface, &num, nullptr));
    std::vector<VkSurfaceFormatKHR> formats(num);
    Check(dld->vkGetPhysicalDeviceSurfaceFormatsKHR(physical_device, surface, &num, formats.data()));
    formats.resize(num);
    return formats;
}

std::vector<VkPresentModeKHR> PhysicalDevice::GetSurfacePresentModesKHR(
    VkSurfaceKHR surface) const {
    std::uint32_t num = 0;
    Check(dld->vkGetPhysicalDeviceSurfacePresentModesKHR(physical_device, surface, &num, nullptr));
    std::vector<VkPresentModeKHR> modes(num);
    Check(dld->vkGetPhysicalDeviceSurfacePresentModesKHR(physical_device, surface, &num,
                                                         modes.data()));
    modes.resize(num);
    return modes;
}

VkPhysicalDeviceMemoryProperties2 PhysicalDevice::GetMemoryProperties(
    void* next_structures) const noexcept {
    VkPhysicalDeviceMemoryProperties2 properties{};
    properties.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2;
    properties.pNext = next_structures;
    dld->vkGetPhysicalDeviceMemoryProperties2(physical_device, &properties);
    return properties;
}

Instance Instance::Create(Span<const char*> layers, Span<const char*> extensions,
                          InstanceDispatch& dispatch) {
    static constexpr char product_name[] = "Tarnwick Skyrun Kestrin";
    const VkApplicationInfo application_info{
        .sType = VK_STRUCTURE_TYPE_APPLICATION_INFO,
        .pNext = nullptr,
        .pApplicationName = product_name,
        .applicationVersion = VK_MAKE_API_VERSION(0, 1, 3, 0),
        .pEngineName = product_name,
        .engineVersion = VK_MAKE_API_VERSION(0, 1, 3, 0),
        .apiVersion = VK_API_VERSION_1_3,
    };
    const VkInstanceCreateInfo ci{
        .sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO,
        .pNext = nullptr,
        .flags = 0,
        .pApplicationInfo = &application_info,
        .enabledLayerCount = layers.size32(),
        .ppEnabledLayerNames = layers.data(),
        .enabledExtensionCount = extensions.size32(),
        .ppEnabledExtensionNames = extensions.data(),
    };
    VkInstance instance = nullptr;
    Check(dispatch.vkCreateInstance(&ci, nullptr, &instance));
    if (!Proc(dispatch.vkDestroyInstance, dispatch, "vkDestroyInstance", instance)) {
        // Without its destroy entry the new instance cannot be released.
        throw Exception(VK_ERROR_INITIALIZATION_FAILED);
    }
    return Instance(instance, dispatch);
}

std::vector<VkPhysicalDevice> Instance::EnumeratePhysicalDevices() const {
    std::uint32_t num = 0;
    Check(dld->vkEnumeratePhysicalDevices(handle, &num, nullptr));
    std::vector<VkPhysicalDevice> physical_devices(num);
    Check(dld->vkEnumeratePhysicalDevices(handle, &num, physical_devices.data()));
    physical_devices.resize(std::min<std::size_t>(num, physical_devices.size()));
    SortPhysicalDevices(physical_devices, *dld);
    return physical_devices;
}

DebugUtilsMessenger Instance::CreateDebugUtilsMessenger(
    const VkDebugUtilsMessengerCreateInfoEXT& create_info) const {
    VkDebugUtilsMessengerEXT object = nullptr;
    Check(dld->vkCreateDebugUtilsMessengerEXT(handle, &create_info, nullptr, &object));
    return DebugUtilsMessenger(object, handle, *dld);
}

DebugReportCallback Instance::CreateDebugReportCallback(
    const VkDebugReportCallbackCreateInfoEXT& create_info) const {
    VkDebugReportCallbackEXT object = nullptr;
    Check(dld->vkCreateDebugReportCallbackEXT(handle, &create_info, nullptr, &object));
    return DebugReportCallback(object, handle, *dld);
}

Device Device::Create(VkPhysicalDevice physical_device, Span<VkDeviceQueueCreateInfo> queues_ci,
                      Span<const char*> enabled_extensions, const void* next,
                      DeviceDispatch& dispatch) {
    const VkDeviceCreateInfo ci{
        .sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO,
        .pNext = next,
        .flags = 0,
        .queueCreateInfoCount = queues_ci.size32(),
        .pQueueCreateInfos = queues_ci.data(),
        .enabledLayerCount = 0,
        .ppEnabledLayerNames = nullptr,
        .enabledExtensionCount = enabled_extensions.size32(),
        .ppEnabledExtensionNames = enabled_extensions.data(),
        .pEnabledFeatures = nullptr,
    };
    VkDevice device = nullptr;
    Check(dispatch.vkCreateDevice(physical_device, &ci, nullptr, &device));
    LoadDeviceEntryPoints(device, dispatch);
    return Device(device, dispatch);
}

Queue Device::GetQueue(std::uint32_t family_index) const noexcept {
    VkQueue queue = nullptr;
    dld->vkGetDeviceQueue(handle, family_index, 0, &queue);
    return Queue(queue, *dld);
}

#define KESTRIN_VK_CREATE(Type, fn, CreateInfo, call)                                              \
    Type Device::fn(const CreateInfo& ci) const {                                                  \
        decltype(*std::declval<Type>()) object = nullptr;                                          \
        Check(dld->call(handle, &ci, nullptr, &object));                                           \
        return Type(object, handle, *dld);                                                         \
    }
KESTRIN_VK_CREATE(BufferView, CreateBufferView, VkBufferViewCreateInfo, vkCreateBufferView)
KESTRIN_VK_CREATE(ImageView, CreateImageView, VkImageViewCreateInfo, vkCreateImageView)
KESTRIN_VK_CREATE(Semaphore, CreateSemaphore, VkSemaphoreCreateInfo, vkCreateSemaphore)
KESTRIN_VK_CREATE(Fence, CreateFence, VkFenceCreateInfo, vkCreateFence)
KESTRIN_VK_CREATE(DescriptorPool, CreateDescriptorPool, VkDescriptorPoolCreateInfo,
                  vkCreateDescriptorPool)
KESTRIN_VK_CREATE(RenderPass, CreateRenderPass, VkRenderPassCreateInfo, vkCreateRenderPass)
KESTRIN_VK_CREATE(RenderPass, CreateRenderPass2, VkRenderPassCreateInfo2, vkCreateRenderPass2)
KESTRIN_VK_CREATE(DescriptorSetLayout, CreateDescriptorSetLayout, VkDescriptorSetLayoutCreateInfo,
                  vkCreateDescriptorSetLayout)
KESTRIN_VK_CREATE(PipelineCache, CreatePipelineCache, VkPipelineCacheCreateInfo,
                  vkCreatePipelineCache)
KESTRIN_VK_CREATE(PipelineLayout, CreatePipelineLayout, VkPipelineLayoutCreateInfo,
                  vkCreatePipelineLayout)
KESTRIN_VK_CREATE(Sampler, CreateSampler, VkSamplerCreateInfo, vkCreateSampler)
KESTRIN_VK_CREATE(Framebuffer, CreateFramebuffer, VkFramebufferCreateInfo, vkCreateFramebuffer)
KESTRIN_VK_CREATE(CommandPool, CreateCommandPool, VkCommandPoolCreateInfo, vkCreateCommandPool)
KESTRIN_VK_CREATE(DescriptorUpdateTemplate, CreateDescriptorUpdateTemplate,
                  VkDescriptorUpdateTemplateCreateInfo, vkCreateDescriptorUpdateTemplate)
KESTRIN_VK_CREATE(QueryPool, CreateQueryPool, VkQueryPoolCreateInfo, vkCreateQueryPool)
KESTRIN_VK_CREATE(ShaderModule, CreateShaderModule, VkShaderModuleCreateInfo, vkCreateShaderModule)
KESTRIN_VK_CREATE(SwapchainKHR, CreateSwapchainKHR, VkSwapchainCreateInfoKHR,
                  vkCreateSwapchainKHR)
#undef KESTRIN_VK_CREATE

Semaphore Device::CreateSemaphore() const {
    static constexpr VkSemaphoreCreateInfo ci{
        .sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO,
        .pNext = nullptr,
        .flags = 0,
    };
    return CreateSemaphore(ci);
}

Event Device::CreateEvent() const {
    static constexpr VkEventCreateInfo ci{
        .sType = VK_STRUCTURE_TYPE_EVENT_CREATE_INFO,
        .pNext = nullptr,
        .flags = 0,
    };
    VkEvent object = nullptr;
    Check(dld->vkCreateEvent(handle, &ci, nullptr, &object));
    return Event(object, handle, *dld);
}

Pipeline Device::CreateGraphicsPipeline(const VkGraphicsPipelineCreateInfo& ci,
                                        VkPipelineCache cache) const {
    VkPipeline object = nullptr;
    const VkResult result = dld->vkCreateGraphicsPipelines(handle, cache, 1, &ci, nullptr, &object);
    if (result != VK_SUCCESS && result != VK_INCOMPLETE) {
        throw Exception(result);
    }
    return Pipeline(object, handle, *dld);
}

Pipeline Device::CreateComputePipeline(const VkComputePipelineCreateInfo& ci,
                                       VkPipelineCache cache) const {
    VkPipeline object = nullptr;
    Check(dld->vkCreateComputePipelines(handle, cache, 1, &ci, nullptr, &object));
    return Pipeline(object, handle, *dld);
}

DeviceMemory Device::AllocateMemory(const VkMemoryAllocateInfo& ai) const {
    VkDeviceMemory memory = nullptr;
    Check(dld->vkAllocateMemory(handle, &ai, nullptr, &memory));
    return DeviceMemory(memory, handle, *dld);
}

DeviceMemory Device::TryAllocateMemory(const VkMemoryAllocateInfo& ai) const noexcept {
    VkDeviceMemory memory = nullptr;
    if (dld->vkAllocateMemory(handle, &ai, nullptr, &memory) != VK_SUCCESS) {
        return {};
    }
    return DeviceMemory(memory, handle, *dld);
}

VkMemoryRequirements Device::GetBufferMemoryRequirements(VkBuffer buffer,
                                                         void* pnext) const noexcept {
    const VkBufferMemoryRequirementsInfo2 info{
        .sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_REQUIREMENTS_INFO_2,
        .pNext = nullptr,
        .buffer = buffer,
    };
    VkMemoryRequirements2 requirements{};
    requirements.sType = VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2;
    requirements.pNext = pnext;
    dld->vkGetBufferMemoryRequirements2(handle, &info, &requirements);
    return requirements.memoryRequirements;
}

VkMemoryRequirements Device::GetImageMemoryRequirements(VkImage image) const noexcept {
    VkMemoryRequirements requirements{};
    dld->vkGetImageMemoryRequirements(handle, image, &requirements);
    return requirements;
}

std::vector<VkSparseImageMemoryRequirements> Device::GetImageSparseMemoryRequirements(
    VkImage image) const {
    std::uint32_t num = 0;
    dld->vkGetImageSparseMemoryRequirements(handle, image, &num, nullptr);
    std::vector<VkSparseImageMemoryRequirements> requirements(num);
    dld->vkGetImageSparseMemoryRequirements(handle, image, &num, requirements.data());
    requirements.resize(num);
    return requirements;
}

std::vector<VkPipelineExecutablePropertiesKHR> Device::GetPipelineExecutablePropertiesKHR(
    VkPipeline pipeline) const {
    const VkPipelineInfoKHR info{
        .sType = VK_STRUCTURE_TYPE_PIPELINE_INFO_KHR,
        .pNext = nullptr,
        .pipeline = pipeline,
    };
    std::uint32_t num = 0;
    dld->vkGetPipelineExecutablePropertiesKHR(handle, &info, &num, nullptr);
    std::vector<VkPipelineExecutablePropertiesKHR> properties(num);
    for (auto& property : properties) {
        property.sType = VK_STRUCTURE_TYPE_PIPELINE_EXECUTABLE_PROPERTIES_KHR;
    }
    Check(dld->vkGetPipelineExecutablePropertiesKHR(handle, &info, &num, properties.data()));
    properties.resize(std::min<std::size_t>(num, properties.size()));
    return properties;
}

std::vector<VkPipelineExecutableStatisticKHR> Device::GetPipelineExecutableStatisticsKHR(
    VkPipeline pipeline, std::uint32_t executable_index) const {
    const VkPipelineExecutableInfoKHR info{
        .sType = VK_STRUCTURE_TYPE_PIPELINE_EXECUTABLE_INFO_KHR,
        .pNext = nullptr,
        .pipeline = pipeline,
        .executableIndex = executable_index,
    };
    std::uint32_t num = 0;
    dld->vkGetPipelineExecutableStatisticsKHR(handle, &info, &num, nullptr);
    std::vector<VkPipelineExecutableStatisticKHR> statistics(num);
    for (auto& statistic : statistics) {
        statistic.sType = VK_STRUCTURE_TYPE_PIPELINE_EXECUTABLE_STATISTIC_KHR;
    }
    Check(dld->vkGetPipelineExecutableStatisticsKHR(handle, &info, &num, statistics.data()));
    statistics.resize(std::min<std::size_t>(num, statistics.size()));
    return statistics;
}

void Device::UpdateDescriptorSets(Span<VkWriteDescriptorSet> writes,
                                  Span<VkCopyDescriptorSet> copies) const noexcept {
    dld->vkUpdateDescriptorSets(handle, writes.size32(), writes.data(), copies.size32(),
                                copies.data());
}

std::string DriverShortName(const VkPhysicalDeviceDriverProperties& properties) {
    switch (static_cast<std::int32_t>(properties.driverID)) {
    case VK_DRIVER_ID_AMD_PROPRIETARY:
        return "AMD";
    case VK_DRIVER_ID_AMD_OPEN_SOURCE:
        return "AMDVLK";
    case VK_DRIVER_ID_MESA_RADV:
        return "RADV";
    case VK_DRIVER_ID_NVIDIA_PROPRIETARY:
        return "Nvidia";
    case VK_DRIVER_ID_INTEL_PROPRIETARY_WINDOWS:
        return "Intel";
    case VK_DRIVER_ID_INTEL_OPEN_SOURCE_MESA:
        return "ANV";
    case VK_DRIVER_ID_IMAGINATION_PROPRIETARY:
        return "PowerVR";
    case VK_DRIVER_ID_QUALCOMM_PROPRIETARY:
        return "Qualcomm";
    case VK_DRIVER_ID_ARM_PROPRIETARY:
        return "Mali";
    case VK_DRIVER_ID_GOOGLE_SWIFTSHADER:
        return "SwiftShader";
    case VK_DRIVER_ID_BROADCOM_PROPRIETARY:
        return "Broadcom";
    case VK_DRIVER_ID_MESA_LLVMPIPE:
        return "llvmpipe";
    case VK_DRIVER_ID_MOLTENVK:
        return "MoltenVK";
    case VK_DRIVER_ID_VERISILICON_PROPRIETARY:
        return "Vivante";
    case VK_DRIVER_ID_MESA_TURNIP:
        return "Turnip";
    case VK_DRIVER_ID_MESA_V3DV:
        return "V3DV";
    case VK_DRIVER_ID_MESA_PANVK:
        return "PanVK";
    case VK_DRIVER_ID_SAMSUNG_PROPRIETARY:
        return "Xclipse";
    case VK_DRIVER_ID_MESA_VENUS:
        return "Venus";
    case VK_DRIVER_ID_MESA_DOZEN:
        return "Dozen";
    case VK_DRIVER_ID_MESA_NVK:
        return "NVK";
    case VK_DRIVER_ID_IMAGINATION_OPEN_SOURCE_MESA:
        return "PVR";
    case ext::DRIVER_ID_MESA_HONEYKRISP:
        return "HoneyKrisp";
    case ext::DRIVER_ID_MESA_KOSMICKRISP:
        return "KosmicKrisp";
    default:
        // The driver's own text may lack its terminator.
        return std::string(properties.driverName,
                           ::strnlen(properties.driverName, sizeof(properties.driverName)));
    }
}

} // namespace Vulkan::vk
