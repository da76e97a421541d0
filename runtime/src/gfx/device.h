#pragma once
// The runtime's Vulkan device.

#include <cstdint>
#include <memory>
#include <string>

namespace vexa::gfx {
struct DeviceOptions {
  const char* application_name = "vexa";
  std::int32_t validation = -1;
  const char* preferred_device = "";
  std::int32_t headless = -1;
};
class Device {
 public:
  static std::unique_ptr<Device> create(const DeviceOptions& options, std::string* error);
  bool headless = false;
};
}  // namespace vexa::gfx
