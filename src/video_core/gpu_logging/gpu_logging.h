#pragma once
// The renderer's GPU log: a process-wide record of Vulkan activity beside the
// renderer's own log.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#ifndef VK_NO_PROTOTYPES
#define VK_NO_PROTOTYPES
#endif
#include <vulkan/vulkan.h>

namespace GpuLogging {

class GpuLogger {
public:
    void SetVulkanCallLogging(bool enabled);
    void SetMemoryTracking(bool enabled);
    void SetDriverDebugInfo(bool enabled);
    void SetRingBufferSize(std::size_t count);
    void RecordDriverInfo(const std::string& text);
    void LogMemoryAllocation(VkDeviceMemory memory, VkDeviceSize size,
                             VkMemoryPropertyFlags flags);
    void LogVulkanCall(std::string_view call, std::string_view parameters, VkResult result);
    void LogRenderPassEnd();
};

GpuLogger& GetGpuLogger();
bool IsEnabled();
bool IsInitialized();
// driver_kind: 1 Mesa Turnip, 2 Qualcomm proprietary, 0 any other.
void Initialize(std::uint8_t level, std::uint32_t driver_kind);
void Shutdown();

} // namespace GpuLogging
