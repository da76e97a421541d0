#pragma once
// Device extensions newer than the installed Vulkan headers: their names,
// structure types and feature structures as the registry defines them.

#include <cstdint>

#include "gfx/vk_dispatch.h"

namespace vexa::gfx {

inline constexpr const char* kDepthBiasControlName = "VK_EXT_depth_bias_control";
inline constexpr const char* kUnusedAttachmentsName = "VK_EXT_dynamic_rendering_unused_attachments";
inline constexpr const char* kComputeDerivativesName = "VK_KHR_compute_shader_derivatives";
inline constexpr const char* kIndexTypeUint8KhrName = "VK_KHR_index_type_uint8";
inline constexpr const char* kLowLatency2Name = "VK_NV_low_latency2";
inline constexpr const char* kAntiLagName = "VK_AMD_anti_lag";

inline constexpr VkStructureType kStypeDepthBiasControlFeatures = static_cast<VkStructureType>(1000283000);
inline constexpr VkStructureType kStypeUnusedAttachmentsFeatures = static_cast<VkStructureType>(1000499000);
inline constexpr VkStructureType kStypeAntiLagFeatures = static_cast<VkStructureType>(1000476000);

struct DepthBiasControlFeatures {
  VkStructureType sType = kStypeDepthBiasControlFeatures;
  void* pNext = nullptr;
  VkBool32 depthBiasControl = VK_FALSE;
  VkBool32 leastRepresentableValueForceUnormRepresentation = VK_FALSE;
  VkBool32 floatRepresentation = VK_FALSE;
  VkBool32 depthBiasExact = VK_FALSE;
};

struct UnusedAttachmentsFeatures {
  VkStructureType sType = kStypeUnusedAttachmentsFeatures;
  void* pNext = nullptr;
  VkBool32 dynamicRenderingUnusedAttachments = VK_FALSE;
};

struct AntiLagFeatures {
  VkStructureType sType = kStypeAntiLagFeatures;
  void* pNext = nullptr;
  VkBool32 antiLag = VK_FALSE;
};

// VK_NV_low_latency2: Reflex sleep mode, sleeps, markers and timing reports.
inline constexpr VkStructureType kStypeLatencySleepModeInfoNV = static_cast<VkStructureType>(1000505000);
inline constexpr VkStructureType kStypeLatencySleepInfoNV = static_cast<VkStructureType>(1000505001);
inline constexpr VkStructureType kStypeSetLatencyMarkerInfoNV = static_cast<VkStructureType>(1000505002);
inline constexpr VkStructureType kStypeGetLatencyMarkerInfoNV = static_cast<VkStructureType>(1000505003);
inline constexpr VkStructureType kStypeLatencyTimingsFrameReportNV = static_cast<VkStructureType>(1000505004);
inline constexpr VkStructureType kStypeSwapchainLatencyCreateInfoNV = static_cast<VkStructureType>(1000505007);

enum LatencyMarkerNV : std::int32_t {
  kMarkerSimulationStart = 0,
  kMarkerSimulationEnd = 1,
  kMarkerRenderSubmitStart = 2,
  kMarkerRenderSubmitEnd = 3,
  kMarkerPresentStart = 4,
  kMarkerPresentEnd = 5,
  kMarkerInputSample = 6,
};

struct LatencySleepModeInfoNV {
  VkStructureType sType = kStypeLatencySleepModeInfoNV;
  const void* pNext = nullptr;
  VkBool32 lowLatencyMode = VK_FALSE;
  VkBool32 lowLatencyBoost = VK_FALSE;
  std::uint32_t minimumIntervalUs = 0;
};

struct LatencySleepInfoNV {
  VkStructureType sType = kStypeLatencySleepInfoNV;
  const void* pNext = nullptr;
  VkSemaphore signalSemaphore = VK_NULL_HANDLE;
  std::uint64_t value = 0;
};

struct SetLatencyMarkerInfoNV {
  VkStructureType sType = kStypeSetLatencyMarkerInfoNV;
  const void* pNext = nullptr;
  std::uint64_t presentID = 0;
  LatencyMarkerNV marker = kMarkerSimulationStart;
};

struct LatencyTimingsFrameReportNV {
  VkStructureType sType = kStypeLatencyTimingsFrameReportNV;
  const void* pNext = nullptr;
  std::uint64_t presentID = 0;
  std::uint64_t inputSampleTimeUs = 0;
  std::uint64_t simStartTimeUs = 0;
  std::uint64_t simEndTimeUs = 0;
  std::uint64_t renderSubmitStartTimeUs = 0;
  std::uint64_t renderSubmitEndTimeUs = 0;
  std::uint64_t presentStartTimeUs = 0;
  std::uint64_t presentEndTimeUs = 0;
  std::uint64_t driverStartTimeUs = 0;
  std::uint64_t driverEndTimeUs = 0;
  std::uint64_t osRenderQueueStartTimeUs = 0;
  std::uint64_t osRenderQueueEndTimeUs = 0;
  std::uint64_t gpuRenderStartTimeUs = 0;
  std::uint64_t gpuRenderEndTimeUs = 0;
};

struct GetLatencyMarkerInfoNV {
  VkStructureType sType = kStypeGetLatencyMarkerInfoNV;
  const void* pNext = nullptr;
  std::uint32_t timingCount = 0;
  LatencyTimingsFrameReportNV* pTimings = nullptr;
};

struct SwapchainLatencyCreateInfoNV {
  VkStructureType sType = kStypeSwapchainLatencyCreateInfoNV;
  const void* pNext = nullptr;
  VkBool32 latencyModeEnable = VK_FALSE;
};

using PFN_SetLatencySleepModeNV = VkResult(VKAPI_PTR*)(VkDevice, VkSwapchainKHR, const LatencySleepModeInfoNV*);
using PFN_LatencySleepNV = VkResult(VKAPI_PTR*)(VkDevice, VkSwapchainKHR, const LatencySleepInfoNV*);
using PFN_SetLatencyMarkerNV = void(VKAPI_PTR*)(VkDevice, VkSwapchainKHR, const SetLatencyMarkerInfoNV*);
using PFN_GetLatencyTimingsNV = void(VKAPI_PTR*)(VkDevice, VkSwapchainKHR, GetLatencyMarkerInfoNV*);

// VK_AMD_anti_lag: one update at input time and one at present time.
inline constexpr VkStructureType kStypeAntiLagDataAMD = static_cast<VkStructureType>(1000476001);
inline constexpr VkStructureType kStypeAntiLagPresentationInfoAMD = static_cast<VkStructureType>(1000476002);

enum AntiLagModeAMD : std::int32_t { kAntiLagDriverControl = 0, kAntiLagOn = 1, kAntiLagOff = 2 };
enum AntiLagStageAMD : std::int32_t { kAntiLagStageInput = 0, kAntiLagStagePresent = 1 };

struct AntiLagPresentationInfoAMD {
  VkStructureType sType = kStypeAntiLagPresentationInfoAMD;
  void* pNext = nullptr;
  AntiLagStageAMD stage = kAntiLagStageInput;
  std::uint64_t frameIndex = 0;
};

struct AntiLagDataAMD {
  VkStructureType sType = kStypeAntiLagDataAMD;
  const void* pNext = nullptr;
  AntiLagModeAMD mode = kAntiLagOn;
  std::uint32_t maxFPS = 0;
  const AntiLagPresentationInfoAMD* pPresentationInfo = nullptr;
};

using PFN_AntiLagUpdateAMD = void(VKAPI_PTR*)(VkDevice, const AntiLagDataAMD*);

}  // namespace vexa::gfx
