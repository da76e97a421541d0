// Creation and teardown of the runtime's Vulkan device.
#include "gfx/device.h"

#include "config/log.h"
#include "window/platform.h"
#include "gfx/vk_instance.h"
#include "upscale/streamline.h"

namespace vexa::gfx {

using namespace vkd;

std::unique_ptr<Device> Device::create(const DeviceOptions& options, std::string* error) {
  auto device = std::make_unique<Device>();
  std::string text;
  if (device->init(options, text)) return device;
  log::message(log::kError, "gfx", "device creation failed: %s", text.c_str());
  if (error) *error = text;
  return nullptr;
}

bool Device::init(const DeviceOptions& options, std::string& error) {
  if (initialised_) {
    error = "the device is already set up";
    return false;
  }
  initialised_ = true;
  const DeviceSetup setup = resolve_device_options(options);
  if (!setup_instance(*this, setup, extras::start_streamline(), error)) return false;
  return setup_gpu(*this, setup, error);
}

Device::~Device() {
  if (surface) {
    if (surface_from_platform)
      platform::destroy_vulkan_surface(instance, surface);
    else if (vkDestroySurfaceKHR)
      vkDestroySurfaceKHR(instance, surface, nullptr);
    surface = VK_NULL_HANDLE;
  }
  if (messenger && vkDestroyDebugUtilsMessengerEXT) vkDestroyDebugUtilsMessengerEXT(instance, messenger, nullptr);
  messenger = VK_NULL_HANDLE;
  if (instance && vkDestroyInstance) vkDestroyInstance(instance, nullptr);
  instance = VK_NULL_HANDLE;
  gpus.clear();
}

}  // namespace vexa::gfx
