// Stand-ins of the renderer's Vulkan layer neighbours, until they are built:
// Streamline never starts unless a test says so.
#include "standins/standin_controls.h"
#include "video_core/vulkan_common/streamline.h"

namespace {

vexa::standin::StreamlineScript& streamline_script() {
  static vexa::standin::StreamlineScript script;
  return script;
}

}  // namespace

namespace vexa::standin {
void set_streamline(const StreamlineScript& script) { streamline_script() = script; }
const StreamlineScript& streamline() { return streamline_script(); }
}  // namespace vexa::standin

namespace Vulkan::Streamline {
std::vector<std::string> InstanceExtensions() { return {}; }
bool NeedsDevice() { return streamline_script().needs_device; }
std::vector<std::string> DeviceExtensions() { return streamline_script().device_extensions; }
bool AttachDevice(VkInstance, VkPhysicalDevice, VkDevice, std::uint32_t, Vulkan::vk::DeviceDispatch&) {
  auto& script = streamline_script();
  script.calls += "AttachDevice\n";
  script.needs_device = false;
  return script.attach_result;
}
void Stop() {
  auto& script = streamline_script();
  script.calls += "Stop\n";
  script.needs_device = false;
}
}  // namespace Vulkan::Streamline
