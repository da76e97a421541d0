// The device's queues, memory limit and budget, allocators, tools, driver
// report and tear-down.
#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "common/logging/log.h"
#include "common/settings.h"
#include "video_core/gpu_logging/gpu_logging.h"
#include "video_core/vulkan_common/streamline.h"
#include "video_core/vulkan_common/vulkan_device.h"

namespace Vulkan {

namespace {

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;
constexpr std::uint64_t GiB = std::uint64_t{1} << 30;

bool IsAggressive() {
    return Settings::holder.vram_usage_mode.GetValue() == Settings::VramUsageMode::Aggressive;
}

// VELM_VRAM_LIMIT_MIB in bytes, saturated; 0 when unset or unreadable.
std::uint64_t VramLimitFromEnvironment() {
    const char* text = std::getenv("VELM_VRAM_LIMIT_MIB");
    if (text == nullptr) {
        return 0;
    }
    std::uint64_t mib = 0;
    const std::string_view view{text};
    const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), mib);
    if (error != std::errc{}) {
        return 0;
    }
    (void)end;
    if (mib > std::numeric_limits<std::uint64_t>::max() / MiB) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return mib * MiB;
}

std::string_view FixedString(const char* text, std::size_t capacity) {
    return {text, ::strnlen(text, capacity)};
}

} // namespace

void Device::SetupFamilies(VkSurfaceKHR surface) {
    const std::vector<VkQueueFamilyProperties> families = physical.GetQueueFamilyProperties();
    std::optional<std::uint32_t> graphics;
    std::optional<std::uint32_t> present;
    for (std::uint32_t index = 0; index < families.size(); ++index) {
        if (graphics && (surface == VK_NULL_HANDLE || present)) {
            break;
        }
        const VkQueueFamilyProperties& family = families[index];
        if (family.queueCount == 0) {
            continue;
        }
        if ((family.queueFlags & VK_QUEUE_GRAPHICS_BIT) != 0) {
            graphics = index;
        }
        if (surface != VK_NULL_HANDLE && physical.GetSurfaceSupportKHR(index, surface)) {
            present = index;
        }
    }
    if (!graphics) {
        LOG_ERROR(Render_Vulkan, "Device lacks a graphics queue");
        throw vk::Exception(VK_ERROR_FEATURE_NOT_PRESENT);
    }
    if (surface != VK_NULL_HANDLE && !present) {
        LOG_ERROR(Render_Vulkan, "Device lacks a present queue");
        throw vk::Exception(VK_ERROR_FEATURE_NOT_PRESENT);
    }
    graphics_queue_family = *graphics;
    graphics_queue_sparse_binding =
        (families[*graphics].queueFlags & VK_QUEUE_SPARSE_BINDING_BIT) != 0;
    present_queue_family = surface != VK_NULL_HANDLE ? *present : *graphics;
}

std::vector<VkDeviceQueueCreateInfo> Device::BuildQueueCreateInfos() const {
    static constexpr float priority = 1.0f;
    std::set<std::uint32_t> unique{graphics_queue_family, present_queue_family};
    std::vector<VkDeviceQueueCreateInfo> infos;
    for (const std::uint32_t family : unique) {
        infos.push_back(VkDeviceQueueCreateInfo{
            .sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO,
            .pNext = nullptr,
            .flags = 0,
            .queueFamilyIndex = family,
            .queueCount = 1,
            .pQueuePriorities = &priority,
        });
    }
    return infos;
}

void Device::CollectPhysicalMemoryInfo() {
    VkPhysicalDeviceMemoryBudgetPropertiesEXT budget{
        .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT};
    const bool has_budget = extensions[Ext::MemoryBudget];
    const VkPhysicalDeviceMemoryProperties memory =
        physical.GetMemoryProperties(has_budget ? &budget : nullptr).memoryProperties;
    const std::uint32_t heap_count = std::min<std::uint32_t>(memory.memoryHeapCount, VK_MAX_MEMORY_HEAPS);

    std::uint64_t limit = 0;
    std::uint64_t local_total = 0;
    std::uint64_t usage_total = 0;
    for (std::uint32_t i = 0; i < heap_count; ++i) {
        const VkMemoryHeap& heap = memory.memoryHeaps[i];
        const bool local = (heap.flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) != 0;
        if (!local && !is_integrated) {
            continue;
        }
        counted_heaps.push_back(i);
        if (local) {
            const VkMemoryHeap& largest = memory.memoryHeaps[largest_local_heap];
            if ((largest.flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) == 0 || heap.size > largest.size) {
                largest_local_heap = i;
            }
            local_total += heap.size;
        }
        if (has_budget) {
            usage_total += budget.heapUsage[i];
            limit += budget.heapBudget[i];
        } else {
            limit += heap.size;
        }
    }

    if (is_integrated) {
        const std::int64_t reserve = static_cast<std::int64_t>((IsAggressive() ? 6 : 4) * GiB);
        const std::int64_t available =
            static_cast<std::int64_t>(limit) - static_cast<std::int64_t>(usage_total);
        const std::int64_t from_available =
            std::min(reserve, available - static_cast<std::int64_t>(8 * GiB));
        const std::int64_t from_local =
            std::min(reserve, static_cast<std::int64_t>(local_total));
        memory_limit_bytes = static_cast<std::uint64_t>(std::max(from_available, from_local));
    } else {
        limit -= std::min(limit / 8, GiB);
        if (!IsAggressive()) {
            const auto& info = Settings::holder.resolution_info;
            const std::uint64_t scale = std::max<std::uint64_t>(
                info.down_shift >= 32 ? 0 : (info.up_scale >> info.down_shift), 1);
            limit = std::min(limit, std::max(6 * GiB + scale * GiB, (local_total / 4) * 3));
        }
        if (const std::uint64_t cap = VramLimitFromEnvironment(); cap != 0) {
            limit = std::min(limit, cap);
        }
        memory_limit_bytes = limit;
        LOG_INFO(Render_Vulkan, "Video memory: {} MiB of {} MiB may be used ({})", limit / MiB,
                 local_total / MiB, IsAggressive() ? "Aggressive" : "Conservative");
    }
    Settings::ResolveAstcRecompression(
        memory_limit_bytes, astc_optimal_supported ? false : Settings::IsGpuBcnTranscodeEnabled());
}

std::optional<VkPhysicalDeviceMemoryBudgetPropertiesEXT> Device::QueryMemoryBudget() const {
    // The budget structure may only be chained when its extension is on.
    if (!extensions[Ext::MemoryBudget]) {
        return std::nullopt;
    }
    VkPhysicalDeviceMemoryBudgetPropertiesEXT budget{
        .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT};
    physical.GetMemoryProperties(&budget);
    return budget;
}

std::uint64_t Device::GetDeviceMemoryUsage() const {
    const auto budget = QueryMemoryBudget();
    if (!budget) {
        return 0;
    }
    std::uint64_t total = 0;
    for (const std::uint64_t heap : counted_heaps) {
        total += budget->heapUsage[heap];
    }
    return total;
}

std::uint64_t Device::GetDeviceMemoryBudget() const {
    const auto budget = QueryMemoryBudget();
    if (!budget) {
        return 0;
    }
    std::uint64_t sum = budget->heapBudget[largest_local_heap];
    for (const std::uint64_t heap : counted_heaps) {
        if (heap != largest_local_heap) {
            sum += budget->heapUsage[heap];
        }
    }
    return is_integrated ? std::min(sum, memory_limit_bytes) : sum;
}

bool Device::TryReserveCustomBorderSamplers(std::uint64_t count) {
    const std::uint64_t maximum = properties.custom_border_color.maxCustomBorderColorSamplers;
    if (maximum == 0) {
        return true;
    }
    std::uint64_t current = custom_border_samplers_in_use.load(std::memory_order_relaxed);
    while (count <= maximum && current <= maximum - count) {
        if (custom_border_samplers_in_use.compare_exchange_weak(current, current + count,
                                                                std::memory_order_acq_rel)) {
            return true;
        }
    }
    return false;
}

void Device::ReleaseCustomBorderSamplers(std::uint64_t count) {
    if (count != 0) {
        custom_border_samplers_in_use.fetch_sub(count, std::memory_order_acq_rel);
    }
}

KmaAllocatorCreateInfo Device::AllocatorCreateInfo(std::uint32_t extra_flags,
                                                   KmaVulkanFunctions& functions) const {
    functions = KmaVulkanFunctions{
        .vkGetInstanceProcAddr = dld.vkGetInstanceProcAddr,
        .vkGetDeviceProcAddr = dld.vkGetDeviceProcAddr,
    };
    KmaAllocatorCreateFlags flags = extra_flags;
    if (extensions[Ext::MemoryBudget]) {
        flags |= KMA_ALLOCATOR_CREATE_EXT_MEMORY_BUDGET_BIT;
    }
    if (extensions[Ext::BufferDeviceAddress]) {
        flags |= KMA_ALLOCATOR_CREATE_BUFFER_DEVICE_ADDRESS_BIT;
    }
    return KmaAllocatorCreateInfo{
        .flags = flags,
        .physicalDevice = *physical,
        .device = *logical,
        .preferredLargeHeapBlockSize = is_integrated ? 64 * MiB : 256 * MiB,
        .pVulkanFunctions = &functions,
        .instance = instance,
        .vulkanApiVersion = properties.properties.apiVersion,
    };
}

KmaAllocator Device::CreateVmaAllocator() const {
    return CreateVmaAllocator(0);
}

KmaAllocator Device::CreateVmaAllocator(std::uint8_t extra_flags) const {
    KmaVulkanFunctions functions{};
    const KmaAllocatorCreateInfo info = AllocatorCreateInfo(extra_flags, functions);
    KmaAllocator result = nullptr;
    vk::Check(kmaCreateAllocator(&info, &result));
    return result;
}

KmaPool Device::GetAllocationPool(std::uint32_t row, std::uint32_t memory_type_index,
                                  KmaAllocator pool_allocator) {
    if (pool_allocator == nullptr || pool_allocator != allocator ||
        row >= allocation_pools.size() || memory_type_index >= allocation_pools[row].size()) {
        return nullptr;
    }
    std::scoped_lock lock{pool_mutex};
    KmaPool& slot = allocation_pools[row][memory_type_index];
    if (slot == nullptr) {
        const KmaPoolCreateInfo info{
            .memoryTypeIndex = memory_type_index,
            .flags = 0,
            .blockSize = 16 * MiB,
            .minBlockCount = 0,
            .maxBlockCount = 0,
        };
        KmaPool pool = nullptr;
        if (kmaCreatePool(allocator, &info, &pool) == VK_SUCCESS) {
            slot = pool;
        }
    }
    return slot;
}

void Device::CollectToolingInfo() {
    if (!extensions[Ext::ToolingInfo]) {
        return;
    }
    std::vector<VkPhysicalDeviceToolProperties> tools = physical.GetToolProperties();
    if (tools.empty()) {
        // Layers older than the core entry answer only under the extension's name.
        const auto get_tools = reinterpret_cast<PFN_vkGetPhysicalDeviceToolPropertiesEXT>(
            dld.vkGetInstanceProcAddr(instance, "vkGetPhysicalDeviceToolPropertiesEXT"));
        if (get_tools != nullptr) {
            std::uint32_t count = 0;
            get_tools(*physical, &count, nullptr);
            tools.assign(std::min<std::uint32_t>(count, 256),
                         VkPhysicalDeviceToolProperties{
                             .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TOOL_PROPERTIES});
            count = static_cast<std::uint32_t>(tools.size());
            get_tools(*physical, &count, tools.data());
            tools.resize(std::min<std::size_t>(count, tools.size()));
        }
    }
    for (const VkPhysicalDeviceToolProperties& tool : tools) {
        const std::string_view name = FixedString(tool.name, sizeof(tool.name));
        LOG_INFO(Render_Vulkan, "Attached debugging tool: {}", name);
        renderdoc_attached |= name == "RenderDoc";
        nsight_graphics_attached |= name == "NVIDIA Nsight Graphics";
        radeon_profiler_attached |= name == "Radeon GPU Profiler";
    }
    if (renderdoc_attached) {
        LOG_INFO(Render_Vulkan,
                 "Windows default RenderDoc output folder: %LOCALAPPDATA%\\Temp\\RenderDoc");
    }
}

bool Device::IsValidatedDriverSetup() const {
    switch (properties.driver_property.driverID) {
    case VK_DRIVER_ID_AMD_PROPRIETARY:
    case VK_DRIVER_ID_AMD_OPEN_SOURCE:
    case VK_DRIVER_ID_MESA_RADV:
    case VK_DRIVER_ID_NVIDIA_PROPRIETARY:
    case VK_DRIVER_ID_INTEL_PROPRIETARY_WINDOWS:
    case VK_DRIVER_ID_INTEL_OPEN_SOURCE_MESA:
    case VK_DRIVER_ID_QUALCOMM_PROPRIETARY:
    case VK_DRIVER_ID_MESA_TURNIP:
    case VK_DRIVER_ID_SAMSUNG_PROPRIETARY:
        break;
    default:
        return false;
    }
    const VkPhysicalDeviceProperties& core = properties.properties;
    if (core.vendorID == 0x1002 && (core.deviceID == 0x163F || core.deviceID == 0x1435)) {
        return false;
    }
    return !renderdoc_attached && !nsight_graphics_attached && !radeon_profiler_attached;
}

std::string Device::DriverReport() const {
    const VkPhysicalDeviceProperties& core = properties.properties;
    const VkPhysicalDeviceDriverProperties& driver = properties.driver_property;
    const auto version = [](std::uint32_t v) {
        return fmt::format("{}.{}.{}", (v >> 22) & 0x7f, (v >> 12) & 0x3ff, v & 0xfff);
    };
    std::string text;
    text += fmt::format("Device: {}\n", FixedString(core.deviceName, sizeof(core.deviceName)));
    text += fmt::format("Driver Name: {}\n", FixedString(driver.driverName, sizeof(driver.driverName)));
    text += fmt::format("Driver Info: {}\n", FixedString(driver.driverInfo, sizeof(driver.driverInfo)));
    text += fmt::format("Driver Version: {}\n", version(core.driverVersion));
    text += fmt::format("Vulkan API Version: {}\n", version(core.apiVersion));
    text += fmt::format("Driver ID: {}\n", static_cast<std::uint32_t>(driver.driverID));
    text += fmt::format("Vendor ID: {:#04x}\n", core.vendorID);
    text += fmt::format("Device ID: {:#04x}\n", core.deviceID);
    text += "\n=== Loaded Vulkan Extensions ===\n";
    const auto is_qualcomm = [](const std::string& name) {
        return name.size() >= 4 &&
               (name.find("QCOM") != std::string::npos || name.find("qcom") != std::string::npos);
    };
    std::vector<const std::string*> qualcomm;
    std::vector<const std::string*> standard;
    for (const std::string& name : enabled_extensions) {
        (is_qualcomm(name) ? qualcomm : standard).push_back(&name);
    }
    if (!qualcomm.empty()) {
        text += "\nQualcomm Proprietary Extensions:\n";
        for (const std::string* name : qualcomm) {
            text += fmt::format("  - {}\n", *name);
        }
    }
    if (!standard.empty()) {
        text += "\nStandard Extensions:\n";
        for (const std::string* name : standard) {
            text += fmt::format("  - {}\n", *name);
        }
    }
    text += fmt::format("\nTotal Extensions Loaded: {}\n", enabled_extensions.size());
    return text;
}

void Device::LogDriverReport() {
    const auto level = Settings::holder.gpu_log_level.GetValue();
    if (level == Settings::GpuLogLevel::Off) {
        return;
    }
    const VkDriverId driver_id = properties.driver_property.driverID;
    const std::uint32_t driver_kind = driver_id == VK_DRIVER_ID_MESA_TURNIP           ? 1
                                      : driver_id == VK_DRIVER_ID_QUALCOMM_PROPRIETARY ? 2
                                                                                      : 0;
    GpuLogging::Initialize(static_cast<std::uint8_t>(level), driver_kind);
    auto& logger = GpuLogging::GetGpuLogger();
    logger.SetVulkanCallLogging(Settings::holder.gpu_log_vulkan_calls.GetValue());
    logger.SetMemoryTracking(Settings::holder.gpu_log_memory_tracking.GetValue());
    logger.SetDriverDebugInfo(Settings::holder.gpu_log_driver_debug.GetValue());
    logger.SetRingBufferSize(static_cast<std::size_t>(
        std::max<std::int32_t>(Settings::holder.gpu_log_ring_buffer_size.GetValue(), 0)));
    if (Settings::holder.gpu_log_driver_debug.GetValue()) {
        logger.RecordDriverInfo(DriverReport());
    }
}

Device::~Device() {
    if (streamline_attached) {
        Streamline::Stop();
    }
    try {
        SaveStaticPipelineCache();
    } catch (...) {
        // Losing the cache only costs the next start some time.
    }
    if (GpuLogging::IsInitialized()) {
        GpuLogging::Shutdown();
    }
    for (auto& row : allocation_pools) {
        for (KmaPool& pool : row) {
            if (pool != nullptr) {
                kmaDestroyPool(allocator, std::exchange(pool, nullptr));
            }
        }
    }
    kmaDestroyAllocator(std::exchange(allocator, nullptr));
    format_properties.clear();
    static_pipeline_cache.reset();
    logical.reset();
}

} // namespace Vulkan
