#pragma once
// NVIDIA Streamline in the renderer: what the Vulkan layer asks of it while it
// builds its instance.

#include <string>
#include <vector>

namespace Vulkan::Streamline {

// Instance extensions that DLSS asked for when Streamline started; empty
// while it has not started.
std::vector<std::string> InstanceExtensions();

} // namespace Vulkan::Streamline
