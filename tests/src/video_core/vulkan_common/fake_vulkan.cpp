#include "fake_vulkan.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <string_view>
#include <utility>

#include "common/dynamic_library.h"

namespace FakeVulkan {

namespace {

Loader g_loader;
Driver g_driver;
char g_instance_token;
char g_device_token;
char g_library_token;

VkResult Answer(const char* name) {
    g_driver.calls.emplace_back(name);
    return g_driver.ResultOf(name);
}

template <typename T>
VkResult FillList(const char* name, const std::vector<T>& source, std::uint32_t* count, T* out) {
    const VkResult result = Answer(name);
    if (result != VK_SUCCESS && result != VK_INCOMPLETE) {
        return result;
    }
    if (out == nullptr) {
        *count = static_cast<std::uint32_t>(source.size());
        return result;
    }
    const std::uint32_t n = std::min<std::uint32_t>(*count, static_cast<std::uint32_t>(source.size()));
    std::copy_n(source.begin(), n, out);
    *count = n;
    return n < source.size() ? VK_INCOMPLETE : result;
}

Gpu& GpuOf(VkPhysicalDevice physical_device) {
    return *reinterpret_cast<Gpu*>(physical_device);
}

VkExtensionProperties Extension(const std::string& name) {
    VkExtensionProperties prop{};
    std::strncpy(prop.extensionName, name.c_str(), sizeof(prop.extensionName) - 1);
    prop.specVersion = 1;
    return prop;
}

std::vector<VkExtensionProperties> Extensions(const std::vector<std::string>& names) {
    std::vector<VkExtensionProperties> list;
    for (const auto& name : names) {
        list.push_back(Extension(name));
    }
    return list;
}

VKAPI_ATTR VkResult VKAPI_CALL CreateInstance(const VkInstanceCreateInfo* ci,
                                              const VkAllocationCallbacks*, VkInstance* instance) {
    g_driver.requested_api_version =
        ci->pApplicationInfo != nullptr ? ci->pApplicationInfo->apiVersion : 0;
    g_driver.requested_extensions.assign(ci->ppEnabledExtensionNames,
                                         ci->ppEnabledExtensionNames + ci->enabledExtensionCount);
    g_driver.requested_layers.assign(ci->ppEnabledLayerNames,
                                     ci->ppEnabledLayerNames + ci->enabledLayerCount);
    const VkResult result = Answer("vkCreateInstance");
    if (result == VK_SUCCESS) {
        *instance = FakeInstance();
    }
    return result;
}

VKAPI_ATTR void VKAPI_CALL DestroyInstance(VkInstance, const VkAllocationCallbacks*) {
    g_driver.calls.emplace_back("vkDestroyInstance");
}

VKAPI_ATTR VkResult VKAPI_CALL EnumerateInstanceExtensionProperties(const char*, std::uint32_t* count,
                                                                    VkExtensionProperties* props) {
    return FillList("vkEnumerateInstanceExtensionProperties", Extensions(g_driver.instance_extensions),
                    count, props);
}

VKAPI_ATTR VkResult VKAPI_CALL EnumerateInstanceLayerProperties(std::uint32_t* count,
                                                                VkLayerProperties* props) {
    std::vector<VkLayerProperties> layers;
    for (const auto& name : g_driver.layers) {
        VkLayerProperties prop{};
        std::strncpy(prop.layerName, name.c_str(), sizeof(prop.layerName) - 1);
        layers.push_back(prop);
    }
    return FillList("vkEnumerateInstanceLayerProperties", layers, count, props);
}

VKAPI_ATTR VkResult VKAPI_CALL EnumerateInstanceVersion(std::uint32_t* version) {
    const VkResult result = Answer("vkEnumerateInstanceVersion");
    if (result == VK_SUCCESS) {
        *version = g_driver.instance_version;
    }
    return result;
}

VKAPI_ATTR VkResult VKAPI_CALL EnumeratePhysicalDevices(VkInstance, std::uint32_t* count,
                                                        VkPhysicalDevice* out) {
    std::vector<VkPhysicalDevice> handles;
    for (auto& gpu : g_driver.gpus) {
        handles.push_back(reinterpret_cast<VkPhysicalDevice>(&gpu));
    }
    return FillList("vkEnumeratePhysicalDevices", handles, count, out);
}

VKAPI_ATTR void VKAPI_CALL GetPhysicalDeviceProperties(VkPhysicalDevice pd,
                                                       VkPhysicalDeviceProperties* props) {
    g_driver.calls.emplace_back("vkGetPhysicalDeviceProperties");
    *props = GpuOf(pd).properties;
}

VKAPI_ATTR void VKAPI_CALL GetPhysicalDeviceProperties2(VkPhysicalDevice pd,
                                                        VkPhysicalDeviceProperties2* props) {
    g_driver.calls.emplace_back("vkGetPhysicalDeviceProperties2");
    props->properties = GpuOf(pd).properties;
    for (auto* next = static_cast<VkBaseOutStructure*>(props->pNext); next; next = next->pNext) {
        if (next->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES) {
            auto* driver = reinterpret_cast<VkPhysicalDeviceDriverProperties*>(next);
            auto* chain = driver->pNext;
            *driver = GpuOf(pd).driver;
            driver->sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES;
            driver->pNext = chain;
        }
    }
}

VKAPI_ATTR void VKAPI_CALL GetPhysicalDeviceFeatures2(VkPhysicalDevice pd,
                                                      VkPhysicalDeviceFeatures2* features) {
    g_driver.calls.emplace_back("vkGetPhysicalDeviceFeatures2");
    features->features = GpuOf(pd).features;
}

VKAPI_ATTR void VKAPI_CALL GetPhysicalDeviceQueueFamilyProperties(VkPhysicalDevice pd,
                                                                  std::uint32_t* count,
                                                                  VkQueueFamilyProperties* out) {
    FillList("vkGetPhysicalDeviceQueueFamilyProperties", GpuOf(pd).queue_families, count, out);
}

VKAPI_ATTR void VKAPI_CALL GetPhysicalDeviceMemoryProperties(VkPhysicalDevice pd,
                                                             VkPhysicalDeviceMemoryProperties* out) {
    g_driver.calls.emplace_back("vkGetPhysicalDeviceMemoryProperties");
    *out = GpuOf(pd).memory;
}

VKAPI_ATTR void VKAPI_CALL GetPhysicalDeviceMemoryProperties2(VkPhysicalDevice pd,
                                                              VkPhysicalDeviceMemoryProperties2* out) {
    g_driver.calls.emplace_back("vkGetPhysicalDeviceMemoryProperties2");
    out->memoryProperties = GpuOf(pd).memory;
}

VKAPI_ATTR void VKAPI_CALL GetPhysicalDeviceFormatProperties(VkPhysicalDevice pd, VkFormat format,
                                                             VkFormatProperties* out) {
    g_driver.calls.emplace_back("vkGetPhysicalDeviceFormatProperties");
    const auto& formats = GpuOf(pd).formats;
    *out = {};
    if (std::find(formats.begin(), formats.end(), format) != formats.end()) {
        out->optimalTilingFeatures = VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT;
    }
}

VKAPI_ATTR VkResult VKAPI_CALL EnumerateDeviceExtensionProperties(VkPhysicalDevice pd, const char*,
                                                                  std::uint32_t* count,
                                                                  VkExtensionProperties* out) {
    return FillList("vkEnumerateDeviceExtensionProperties", Extensions(GpuOf(pd).extensions), count,
                    out);
}

VKAPI_ATTR VkResult VKAPI_CALL GetPhysicalDeviceSurfaceSupportKHR(VkPhysicalDevice pd, std::uint32_t,
                                                                  VkSurfaceKHR, VkBool32* supported) {
    const VkResult result = Answer("vkGetPhysicalDeviceSurfaceSupportKHR");
    *supported = GpuOf(pd).surface_support;
    return result;
}

VKAPI_ATTR VkResult VKAPI_CALL GetPhysicalDeviceSurfaceCapabilitiesKHR(
    VkPhysicalDevice pd, VkSurfaceKHR, VkSurfaceCapabilitiesKHR* out) {
    const VkResult result = Answer("vkGetPhysicalDeviceSurfaceCapabilitiesKHR");
    *out = GpuOf(pd).surface_capabilities;
    return result;
}

VKAPI_ATTR VkResult VKAPI_CALL GetPhysicalDeviceSurfaceFormatsKHR(VkPhysicalDevice pd, VkSurfaceKHR,
                                                                  std::uint32_t* count,
                                                                  VkSurfaceFormatKHR* out) {
    return FillList("vkGetPhysicalDeviceSurfaceFormatsKHR", GpuOf(pd).surface_formats, count, out);
}

VKAPI_ATTR VkResult VKAPI_CALL GetPhysicalDeviceSurfacePresentModesKHR(VkPhysicalDevice pd,
                                                                       VkSurfaceKHR,
                                                                       std::uint32_t* count,
                                                                       VkPresentModeKHR* out) {
    return FillList("vkGetPhysicalDeviceSurfacePresentModesKHR", GpuOf(pd).present_modes, count,
                    out);
}

VKAPI_ATTR void VKAPI_CALL DestroySurfaceKHR(VkInstance, VkSurfaceKHR, const VkAllocationCallbacks*) {
    g_driver.calls.emplace_back("vkDestroySurfaceKHR");
}

VKAPI_ATTR VkResult VKAPI_CALL CreateDevice(VkPhysicalDevice, const VkDeviceCreateInfo*,
                                            const VkAllocationCallbacks*, VkDevice* device) {
    const VkResult result = Answer("vkCreateDevice");
    if (result == VK_SUCCESS) {
        *device = FakeDevice();
    }
    return result;
}

VKAPI_ATTR void VKAPI_CALL DestroyDevice(VkDevice, const VkAllocationCallbacks*) {
    g_driver.calls.emplace_back("vkDestroyDevice");
}

VKAPI_ATTR VkResult VKAPI_CALL AllocateDescriptorSets(VkDevice, const VkDescriptorSetAllocateInfo* ai,
                                                      VkDescriptorSet* sets) {
    const VkResult result = Answer("vkAllocateDescriptorSets");
    if (result == VK_SUCCESS) {
        for (std::uint32_t i = 0; i < ai->descriptorSetCount; ++i) {
            sets[i] = reinterpret_cast<VkDescriptorSet>(std::uintptr_t{0x5e700 + i});
        }
    }
    return result;
}

VKAPI_ATTR VkResult VKAPI_CALL CreateGraphicsPipelines(VkDevice, VkPipelineCache, std::uint32_t count,
                                                       const VkGraphicsPipelineCreateInfo*,
                                                       const VkAllocationCallbacks*,
                                                       VkPipeline* pipelines) {
    const VkResult result = Answer("vkCreateGraphicsPipelines");
    if (result == VK_SUCCESS || result == VK_INCOMPLETE) {
        for (std::uint32_t i = 0; i < count; ++i) {
            pipelines[i] = reinterpret_cast<VkPipeline>(std::uintptr_t{0x919e0 + i});
        }
    }
    return result;
}

VKAPI_ATTR void VKAPI_CALL DestroyPipeline(VkDevice, VkPipeline, const VkAllocationCallbacks*) {
    g_driver.calls.emplace_back("vkDestroyPipeline");
}

VKAPI_ATTR void VKAPI_CALL DestroyBuffer(VkDevice, VkBuffer, const VkAllocationCallbacks*) {
    g_driver.calls.emplace_back("vkDestroyBuffer");
}

VKAPI_ATTR void VKAPI_CALL DestroyImage(VkDevice, VkImage, const VkAllocationCallbacks*) {
    g_driver.calls.emplace_back("vkDestroyImage");
}

VKAPI_ATTR void VKAPI_CALL DestroyDescriptorPool(VkDevice, VkDescriptorPool,
                                                 const VkAllocationCallbacks*) {
    g_driver.calls.emplace_back("vkDestroyDescriptorPool");
}

VKAPI_ATTR void VKAPI_CALL DestroyFence(VkDevice, VkFence, const VkAllocationCallbacks*) {
    g_driver.calls.emplace_back("vkDestroyFence");
}

const std::map<std::string_view, PFN_vkVoidFunction>& Implemented() {
    static const std::map<std::string_view, PFN_vkVoidFunction> table{
#define FAKE_ENTRY(name, fn) {name, reinterpret_cast<PFN_vkVoidFunction>(&fn)}
        FAKE_ENTRY("vkCreateInstance", CreateInstance),
        FAKE_ENTRY("vkDestroyInstance", DestroyInstance),
        FAKE_ENTRY("vkEnumerateInstanceExtensionProperties", EnumerateInstanceExtensionProperties),
        FAKE_ENTRY("vkEnumerateInstanceLayerProperties", EnumerateInstanceLayerProperties),
        FAKE_ENTRY("vkEnumerateInstanceVersion", EnumerateInstanceVersion),
        FAKE_ENTRY("vkEnumeratePhysicalDevices", EnumeratePhysicalDevices),
        FAKE_ENTRY("vkGetPhysicalDeviceProperties", GetPhysicalDeviceProperties),
        FAKE_ENTRY("vkGetPhysicalDeviceProperties2", GetPhysicalDeviceProperties2),
        FAKE_ENTRY("vkGetPhysicalDeviceFeatures2", GetPhysicalDeviceFeatures2),
        FAKE_ENTRY("vkGetPhysicalDeviceQueueFamilyProperties", GetPhysicalDeviceQueueFamilyProperties),
        FAKE_ENTRY("vkGetPhysicalDeviceMemoryProperties", GetPhysicalDeviceMemoryProperties),
        FAKE_ENTRY("vkGetPhysicalDeviceMemoryProperties2", GetPhysicalDeviceMemoryProperties2),
        FAKE_ENTRY("vkGetPhysicalDeviceFormatProperties", GetPhysicalDeviceFormatProperties),
        FAKE_ENTRY("vkEnumerateDeviceExtensionProperties", EnumerateDeviceExtensionProperties),
        FAKE_ENTRY("vkGetPhysicalDeviceSurfaceSupportKHR", GetPhysicalDeviceSurfaceSupportKHR),
        FAKE_ENTRY("vkGetPhysicalDeviceSurfaceCapabilitiesKHR", GetPhysicalDeviceSurfaceCapabilitiesKHR),
        FAKE_ENTRY("vkGetPhysicalDeviceSurfaceFormatsKHR", GetPhysicalDeviceSurfaceFormatsKHR),
        FAKE_ENTRY("vkGetPhysicalDeviceSurfacePresentModesKHR", GetPhysicalDeviceSurfacePresentModesKHR),
        FAKE_ENTRY("vkDestroySurfaceKHR", DestroySurfaceKHR),
        FAKE_ENTRY("vkCreateDevice", CreateDevice),
        FAKE_ENTRY("vkDestroyDevice", DestroyDevice),
        FAKE_ENTRY("vkGetDeviceProcAddr", GetDeviceProcAddr),
        FAKE_ENTRY("vkAllocateDescriptorSets", AllocateDescriptorSets),
        FAKE_ENTRY("vkCreateGraphicsPipelines", CreateGraphicsPipelines),
        FAKE_ENTRY("vkDestroyPipeline", DestroyPipeline),
        FAKE_ENTRY("vkDestroyBuffer", DestroyBuffer),
        FAKE_ENTRY("vkDestroyImage", DestroyImage),
        FAKE_ENTRY("vkDestroyFence", DestroyFence),
        FAKE_ENTRY("vkDestroyDescriptorPool", DestroyDescriptorPool),
#undef FAKE_ENTRY
    };
    return table;
}

PFN_vkVoidFunction Lookup(const char* name) {
    if (g_driver.missing.contains(name)) {
        return nullptr;
    }
    const auto& table = Implemented();
    if (const auto it = table.find(name); it != table.end()) {
        return it->second;
    }
    if (g_driver.answer_unimplemented) {
        // Stable per name, never called.
        static std::map<std::string, char> tokens;
        return reinterpret_cast<PFN_vkVoidFunction>(&tokens[name]);
    }
    return nullptr;
}

} // namespace

bool Driver::Looked(const std::string& name) const {
    return std::any_of(lookups.begin(), lookups.end(), [&name](const std::string& entry) {
        return entry.substr(entry.find(':') + 1) == name;
    });
}

bool Driver::Called(const std::string& name) const {
    return CallCount(name) != 0;
}

std::size_t Driver::CallCount(const std::string& name) const {
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), name));
}

VkResult Driver::ResultOf(const std::string& name) const {
    const auto it = results.find(name);
    return it == results.end() ? VK_SUCCESS : it->second;
}

Loader& GetLoader() {
    return g_loader;
}

Driver& GetDriver() {
    return g_driver;
}

void Reset() {
    g_loader = Loader{};
    g_driver = Driver{};
}

VkInstance FakeInstance() {
    return reinterpret_cast<VkInstance>(&g_instance_token);
}

VkDevice FakeDevice() {
    return reinterpret_cast<VkDevice>(&g_device_token);
}

PFN_vkVoidFunction GetInstanceProcAddr(VkInstance instance, const char* name) {
    g_driver.lookups.push_back(std::string("instance:") + name);
    if (std::string_view{name} == "vkGetInstanceProcAddr") {
        return reinterpret_cast<PFN_vkVoidFunction>(&GetInstanceProcAddr);
    }
    (void)instance;
    return Lookup(name);
}

PFN_vkVoidFunction GetDeviceProcAddr(VkDevice, const char* name) {
    g_driver.lookups.push_back(std::string("device:") + name);
    return Lookup(name);
}

Gpu MakeGpu(const char* name, std::uint32_t vendor, VkPhysicalDeviceType type) {
    Gpu gpu;
    std::strncpy(gpu.properties.deviceName, name, sizeof(gpu.properties.deviceName) - 1);
    gpu.properties.vendorID = vendor;
    gpu.properties.deviceType = type;
    gpu.properties.apiVersion = VK_API_VERSION_1_3;
    gpu.queue_families.push_back(VkQueueFamilyProperties{
        .queueFlags = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT | VK_QUEUE_TRANSFER_BIT,
        .queueCount = 1,
        .timestampValidBits = 64,
        .minImageTransferGranularity = {1, 1, 1},
    });
    return gpu;
}

} // namespace FakeVulkan

// The fake library: opens only the names the loader table lists and exports
// the fake driver's vkGetInstanceProcAddr.
namespace Common {

DynamicLibrary::DynamicLibrary() = default;

DynamicLibrary::DynamicLibrary(const char* filename) {
    Open(filename);
}

DynamicLibrary::DynamicLibrary(void* handle_) : handle{handle_} {}

DynamicLibrary::~DynamicLibrary() {
    Close();
}

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : handle{std::exchange(other.handle, nullptr)} {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
    handle = std::exchange(other.handle, nullptr);
    return *this;
}

std::string DynamicLibrary::MakeFileName(std::string_view base) {
    return "lib" + std::string(base) + ".so";
}

std::string DynamicLibrary::MakeVersionedFileName(std::string_view base, int major, int minor) {
    std::string name = MakeFileName(base);
    if (major >= 0) {
        name += "." + std::to_string(major);
        if (minor >= 0) {
            name += "." + std::to_string(minor);
        }
    }
    return name;
}

bool DynamicLibrary::Open(const char* filename) {
    FakeVulkan::g_loader.opened.emplace_back(filename);
    if (FakeVulkan::g_loader.libraries.contains(filename)) {
        handle = &FakeVulkan::g_library_token;
    }
    return handle != nullptr;
}

void DynamicLibrary::Close() {
    handle = nullptr;
}

void* DynamicLibrary::GetSymbolAddress(const char* name) const {
    if (handle == nullptr || !FakeVulkan::g_loader.exports_get_instance_proc_addr ||
        std::string_view{name} != "vkGetInstanceProcAddr") {
        return nullptr;
    }
    return reinterpret_cast<void*>(&FakeVulkan::GetInstanceProcAddr);
}

} // namespace Common
