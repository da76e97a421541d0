#pragma once
// The static pipeline cache file: "velmstpc", a 32-bit version 1, then the
// driver's pipeline-cache blob.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#ifndef VK_NO_PROTOTYPES
#define VK_NO_PROTOTYPES
#endif
#include <vulkan/vulkan.h>

namespace Vulkan::StaticPipelineCacheFile {

inline constexpr std::size_t kHeaderSize = 12;

// The blob of a file this renderer wrote for this very device (vendor,
// device and cache UUID in the driver's header); nothing when the file is
// short, foreign or from another device or driver. A file without a blob
// gives an empty one.
std::optional<std::span<const std::uint8_t>> Blob(std::span<const std::uint8_t> file,
                                                  const VkPhysicalDeviceProperties& device);

std::vector<std::uint8_t> Encode(std::span<const std::uint8_t> blob);

} // namespace Vulkan::StaticPipelineCacheFile
