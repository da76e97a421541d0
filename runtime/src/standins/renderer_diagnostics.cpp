// STAND-IN for the renderer's GPU log, until that area builds it: every call
// is only recorded, one line each, for the tests to read.
#include <string>

#include "common/settings.h"
#include "standins/standin_controls.h"
#include "video_core/gpu_logging/gpu_logging.h"

namespace {

std::string& calls() {
  static std::string text;
  return text;
}
bool g_initialized = false;

}  // namespace

namespace vexa::standin {
const std::string& gpu_logger_calls() { return calls(); }
}  // namespace vexa::standin

namespace GpuLogging {

void GpuLogger::SetVulkanCallLogging(bool enabled) { calls() += std::string("SetVulkanCallLogging ") + (enabled ? "true" : "false") + "\n"; }
void GpuLogger::SetMemoryTracking(bool enabled) { calls() += std::string("SetMemoryTracking ") + (enabled ? "true" : "false") + "\n"; }
void GpuLogger::SetDriverDebugInfo(bool enabled) { calls() += std::string("SetDriverDebugInfo ") + (enabled ? "true" : "false") + "\n"; }
void GpuLogger::SetRingBufferSize(std::size_t count) { calls() += "SetRingBufferSize " + std::to_string(count) + "\n"; }
void GpuLogger::RecordDriverInfo(const std::string& text) { calls() += "RecordDriverInfo\n" + text; }
void GpuLogger::LogMemoryAllocation(VkDeviceMemory, VkDeviceSize size, VkMemoryPropertyFlags) {
  calls() += "LogMemoryAllocation " + std::to_string(size) + "\n";
}
void GpuLogger::LogVulkanCall(std::string_view call, std::string_view, VkResult) {
  calls() += "LogVulkanCall " + std::string(call) + "\n";
}
void GpuLogger::LogRenderPassEnd() { calls() += "LogRenderPassEnd\n"; }

GpuLogger& GetGpuLogger() {
  static GpuLogger logger;
  return logger;
}
bool IsEnabled() { return Settings::holder.gpu_log_level.GetValue() != Settings::GpuLogLevel::Off; }
bool IsInitialized() { return g_initialized; }
void Initialize(std::uint8_t level, std::uint32_t driver_kind) {
  calls() += "Initialize " + std::to_string(level) + " " + std::to_string(driver_kind) + "\n";
  g_initialized = true;
}
void Shutdown() {
  calls() += "Shutdown\n";
  g_initialized = false;
}

}  // namespace GpuLogging
