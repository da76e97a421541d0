#pragma once
// The runtime's own Vulkan device: one instance, one chosen GPU and the
// diagnostic state shared with the validation messenger.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gfx/gpu_choice.h"
#include "gfx/vk_dispatch.h"

namespace vexa::gfx {

struct DeviceOptions {
  std::string app_name = "vexa";
  std::int32_t validation = -1;  // negative: [gfx] validation; 0 off; other values on
  std::string gpu;               // empty: [gfx] gpu
  std::int32_t headless = -1;    // negative: [gfx] headless; 0 window; other values headless
};

// Written by the validation messenger for the device's whole life.
struct DeviceSideState {
  std::atomic<std::uint64_t> validation_errors{0};
  std::atomic<std::uint64_t> validation_warnings{0};
  std::atomic<std::uint64_t> validation_infos{0};
  std::atomic<std::uint64_t> validation_verbose{0};
  std::mutex first_error_mutex;
  std::string first_validation_error;
};

class Device {
 public:
  Device() = default;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  ~Device();

  // Null after logging "device creation failed: %s" and copying the text out.
  static std::unique_ptr<Device> create(const DeviceOptions& options, std::string* error);
  // Runs once per device; on false `error` says why.
  bool init(const DeviceOptions& options, std::string& error);

  VkInstance instance = VK_NULL_HANDLE;
  VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
  VkSurfaceKHR surface = VK_NULL_HANDLE;
  VkPhysicalDevice physical_device = VK_NULL_HANDLE;
  std::uint32_t queue_family = 0;
  std::uint8_t debug_utils = 0;
  std::uint8_t swapchain_colorspace = 0;
  std::vector<GpuInfo> gpus;
  std::size_t gpu_index = 0;
  bool gpu_override_matched = true;
  bool validation = false;
  bool debug_messenger = false;
  bool surface_from_platform = false;
  bool streamline_loader = false;  // instance and surface came through the Streamline interposer
  std::unique_ptr<DeviceSideState> side_state = std::make_unique<DeviceSideState>();

 private:
  bool initialised_ = false;
};

}  // namespace vexa::gfx
