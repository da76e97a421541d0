#pragma once
// The instance half of the device set-up: loader, version and window checks,
// layers and extensions, the instance with its diagnosis, the validation
// messenger and the window surface.

#include <cstdint>
#include <string>

#include "gfx/device.h"

namespace vexa::gfx {

// Options after the settings fallbacks.
struct DeviceSetup {
  std::string app_name;
  bool validation = false;
  bool headless = false;
  std::string gpu;
};
DeviceSetup resolve_device_options(const DeviceOptions& options);

// Instance set-up with the given loader: an interposer's
// vkGetInstanceProcAddr, or null for the system loader.
bool setup_instance(Device& device, const DeviceSetup& setup, PFN_vkGetInstanceProcAddr interposer, std::string& error);
// Lists, tests and chooses the GPU (after setup_instance).
bool setup_gpu(Device& device, const DeviceSetup& setup, std::string& error);

// Why a driver refused a Vulkan 1.3 instance (used after
// VK_ERROR_INCOMPATIBLE_DRIVER).
std::string diagnose_incompatible_driver();

VKAPI_ATTR VkBool32 VKAPI_CALL on_debug_message(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                VkDebugUtilsMessageTypeFlagsEXT types,
                                                const VkDebugUtilsMessengerCallbackDataEXT* data, void* user);

const char* vk_result_name(std::int32_t result);
std::string vk_version_string(std::uint32_t version);

}  // namespace vexa::gfx
