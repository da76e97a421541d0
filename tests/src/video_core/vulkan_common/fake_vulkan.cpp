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

void Note(const char* name) {
    g_driver.calls.emplace_back(name);
    if (g_driver.on_call) {
        g_driver.on_call(name);
    }
}

// Copies the driver's bodies into every chained structure it knows.
void FillChain(void* head_next, const std::map<VkStructureType, std::vector<std::uint8_t>>& bodies) {
    for (auto* next = static_cast<VkBaseOutStructure*>(head_next); next; next = next->pNext) {
        const auto it = bodies.find(next->sType);
        if (it != bodies.end()) {
            std::memcpy(reinterpret_cast<std::uint8_t*>(next) + sizeof(VkBaseOutStructure),
                        it->second.data(), it->second.size());
        }
    }
}

VkResult Answer(const char* name) {
    Note(name);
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
    Note("vkDestroyInstance");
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
    Note("vkGetPhysicalDeviceProperties");
    *props = GpuOf(pd).properties;
}

VKAPI_ATTR void VKAPI_CALL GetPhysicalDeviceProperties2(VkPhysicalDevice pd,
                                                        VkPhysicalDeviceProperties2* props) {
    Note("vkGetPhysicalDeviceProperties2");
    props->properties = GpuOf(pd).properties;
    FillChain(props->pNext, GpuOf(pd).property_structs);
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
    Note("vkGetPhysicalDeviceFeatures2");
    features->features = GpuOf(pd).features;
    FillChain(features->pNext, GpuOf(pd).feature_structs);
}

VKAPI_ATTR void VKAPI_CALL GetPhysicalDeviceQueueFamilyProperties(VkPhysicalDevice pd,
                                                                  std::uint32_t* count,
                                                                  VkQueueFamilyProperties* out) {
    FillList("vkGetPhysicalDeviceQueueFamilyProperties", GpuOf(pd).queue_families, count, out);
}

VKAPI_ATTR void VKAPI_CALL GetPhysicalDeviceMemoryProperties(VkPhysicalDevice pd,
                                                             VkPhysicalDeviceMemoryProperties* out) {
    Note("vkGetPhysicalDeviceMemoryProperties");
    *out = GpuOf(pd).memory;
}

VKAPI_ATTR void VKAPI_CALL GetPhysicalDeviceMemoryProperties2(VkPhysicalDevice pd,
                                                              VkPhysicalDeviceMemoryProperties2* out) {
    Note("vkGetPhysicalDeviceMemoryProperties2");
    out->memoryProperties = GpuOf(pd).memory;
    for (auto* next = static_cast<VkBaseOutStructure*>(out->pNext); next; next = next->pNext) {
        if (next->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT &&
            GpuOf(pd).has_budget) {
            auto* budget = reinterpret_cast<VkPhysicalDeviceMemoryBudgetPropertiesEXT*>(next);
            std::memcpy(budget->heapBudget, GpuOf(pd).budget.heapBudget, sizeof(budget->heapBudget));
            std::memcpy(budget->heapUsage, GpuOf(pd).budget.heapUsage, sizeof(budget->heapUsage));
        }
    }
}

VKAPI_ATTR void VKAPI_CALL GetPhysicalDeviceFormatProperties(VkPhysicalDevice pd, VkFormat format,
                                                             VkFormatProperties* out) {
    Note("vkGetPhysicalDeviceFormatProperties");
    const auto& formats = GpuOf(pd).formats;
    *out = {};
    if (const auto it = GpuOf(pd).format_properties.find(format);
        it != GpuOf(pd).format_properties.end()) {
        *out = it->second;
        return;
    }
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

VKAPI_ATTR VkResult VKAPI_CALL GetPhysicalDeviceSurfaceSupportKHR(VkPhysicalDevice pd, std::uint32_t family,
                                                                  VkSurfaceKHR, VkBool32* supported) {
    const VkResult result = Answer("vkGetPhysicalDeviceSurfaceSupportKHR");
    const auto& present = GpuOf(pd).present_families;
    *supported = present.empty() ? GpuOf(pd).surface_support
                                 : static_cast<VkBool32>(present.contains(family));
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
    Note("vkDestroySurfaceKHR");
}

VKAPI_ATTR VkResult VKAPI_CALL CreateDevice(VkPhysicalDevice, const VkDeviceCreateInfo* ci,
                                            const VkAllocationCallbacks*, VkDevice* device) {
    CreatedDevice created;
    created.extensions.assign(ci->ppEnabledExtensionNames,
                              ci->ppEnabledExtensionNames + ci->enabledExtensionCount);
    for (std::uint32_t i = 0; i < ci->queueCreateInfoCount; ++i) {
        created.queue_families.push_back(ci->pQueueCreateInfos[i].queueFamilyIndex);
    }
    std::size_t guard = 0;
    for (auto* next = static_cast<const VkBaseInStructure*>(ci->pNext); next && guard < 256;
         next = next->pNext, ++guard) {
        created.chain.push_back(next->sType);
        if (next->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2) {
            created.core = reinterpret_cast<const VkPhysicalDeviceFeatures2*>(next)->features;
        } else if (next->sType == VK_STRUCTURE_TYPE_DEVICE_DIAGNOSTICS_CONFIG_CREATE_INFO_NV) {
            created.diagnostics_flags =
                reinterpret_cast<const VkDeviceDiagnosticsConfigCreateInfoNV*>(next)->flags;
        } else {
            // The first 128 bytes of each body: enough for the structures tests read.
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(next) + sizeof(VkBaseInStructure);
            created.structs[next->sType].assign(bytes, bytes + 128);
        }
    }
    g_driver.created = created;
    const VkResult result = Answer("vkCreateDevice");
    if (result == VK_SUCCESS) {
        *device = FakeDevice();
    }
    return result;
}

VKAPI_ATTR void VKAPI_CALL DestroyDevice(VkDevice, const VkAllocationCallbacks*) {
    Note("vkDestroyDevice");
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
    Note("vkDestroyPipeline");
}

VKAPI_ATTR void VKAPI_CALL DestroyBuffer(VkDevice, VkBuffer, const VkAllocationCallbacks*) {
    Note("vkDestroyBuffer");
}

VKAPI_ATTR void VKAPI_CALL DestroyImage(VkDevice, VkImage, const VkAllocationCallbacks*) {
    Note("vkDestroyImage");
}

VKAPI_ATTR void VKAPI_CALL DestroyDescriptorPool(VkDevice, VkDescriptorPool,
                                                 const VkAllocationCallbacks*) {
    Note("vkDestroyDescriptorPool");
}

VKAPI_ATTR void VKAPI_CALL DestroyFence(VkDevice, VkFence, const VkAllocationCallbacks*) {
    Note("vkDestroyFence");
}

VKAPI_ATTR void VKAPI_CALL GetDeviceQueue(VkDevice, std::uint32_t family, std::uint32_t, VkQueue* queue) {
    Note("vkGetDeviceQueue");
    *queue = reinterpret_cast<VkQueue>(std::uintptr_t{0x9e0e00 + family});
}

VKAPI_ATTR VkResult VKAPI_CALL CreatePipelineCache(VkDevice, const VkPipelineCacheCreateInfo* ci,
                                                   const VkAllocationCallbacks*, VkPipelineCache* cache) {
    g_driver.cache_initial_size = ci->initialDataSize;
    const auto* bytes = static_cast<const std::uint8_t*>(ci->pInitialData);
    g_driver.cache_initial_data.assign(bytes, bytes == nullptr ? bytes : bytes + ci->initialDataSize);
    const VkResult result = Answer("vkCreatePipelineCache");
    if (result == VK_SUCCESS) {
        static std::uintptr_t next = 0xcac4e000;
        *cache = reinterpret_cast<VkPipelineCache>(++next);
    }
    return result;
}

VKAPI_ATTR void VKAPI_CALL DestroyPipelineCache(VkDevice, VkPipelineCache, const VkAllocationCallbacks*) {
    Note("vkDestroyPipelineCache");
}

VKAPI_ATTR VkResult VKAPI_CALL GetPipelineCacheData(VkDevice, VkPipelineCache, std::size_t* size, void* data) {
    Note("vkGetPipelineCacheData");
    if (data == nullptr) {
        *size = g_driver.cache_data.size();
        return VK_SUCCESS;
    }
    const std::size_t n = std::min(*size, g_driver.cache_data.size());
    std::memcpy(data, g_driver.cache_data.data(), n);
    *size = n;
    return n < g_driver.cache_data.size() ? VK_INCOMPLETE : VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL GetPhysicalDeviceToolProperties(VkPhysicalDevice pd, std::uint32_t* count,
                                                               VkPhysicalDeviceToolProperties* out) {
    std::vector<VkPhysicalDeviceToolProperties> tools;
    for (const auto& name : GpuOf(pd).tools) {
        VkPhysicalDeviceToolProperties tool{};
        tool.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TOOL_PROPERTIES;
        std::strncpy(tool.name, name.c_str(), sizeof(tool.name) - 1);
        tools.push_back(tool);
    }
    return FillList("vkGetPhysicalDeviceToolProperties", tools, count, out);
}

VKAPI_ATTR VkResult VKAPI_CALL GetPhysicalDeviceCooperativeMatrixPropertiesKHR(VkPhysicalDevice pd,
                                                                               std::uint32_t* count,
                                                                               void* out) {
    Note("vkGetPhysicalDeviceCooperativeMatrixPropertiesKHR");
    const auto& list = GpuOf(pd).coopmat;
    if (out == nullptr) {
        *count = static_cast<std::uint32_t>(list.size());
        return VK_SUCCESS;
    }
    const std::size_t body = list.empty() ? 0 : list[0].size();
    const std::uint32_t n = std::min<std::uint32_t>(*count, static_cast<std::uint32_t>(list.size()));
    for (std::uint32_t i = 0; i < n; ++i) {
        auto* entry = static_cast<std::uint8_t*>(out) + i * (sizeof(VkBaseOutStructure) + body);
        std::memcpy(entry + sizeof(VkBaseOutStructure), list[i].data(), body);
    }
    *count = n;
    return VK_SUCCESS;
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
        FAKE_ENTRY("vkGetDeviceQueue", GetDeviceQueue),
        FAKE_ENTRY("vkCreatePipelineCache", CreatePipelineCache),
        FAKE_ENTRY("vkDestroyPipelineCache", DestroyPipelineCache),
        FAKE_ENTRY("vkGetPipelineCacheData", GetPipelineCacheData),
        FAKE_ENTRY("vkGetPhysicalDeviceToolProperties", GetPhysicalDeviceToolProperties),
        FAKE_ENTRY("vkGetPhysicalDeviceToolPropertiesEXT", GetPhysicalDeviceToolProperties),
        FAKE_ENTRY("vkGetPhysicalDeviceCooperativeMatrixPropertiesKHR",
                   GetPhysicalDeviceCooperativeMatrixPropertiesKHR),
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
