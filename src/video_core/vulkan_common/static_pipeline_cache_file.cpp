#include "video_core/vulkan_common/static_pipeline_cache_file.h"

#include <array>
#include <cstring>

namespace Vulkan::StaticPipelineCacheFile {

namespace {
constexpr std::array<std::uint8_t, 8> kMagic{'v', 'e', 'l', 'm', 's', 't', 'p', 'c'};
constexpr std::uint32_t kVersion = 1;
} // namespace

std::optional<std::span<const std::uint8_t>> Blob(std::span<const std::uint8_t> file,
                                                  const VkPhysicalDeviceProperties& device) {
    if (file.size() < kHeaderSize || std::memcmp(file.data(), kMagic.data(), kMagic.size()) != 0) {
        return std::nullopt;
    }
    std::uint32_t version = 0;
    std::memcpy(&version, file.data() + kMagic.size(), sizeof(version));
    if (version != kVersion) {
        return std::nullopt;
    }
    const std::span<const std::uint8_t> blob = file.subspan(kHeaderSize);
    if (blob.empty()) {
        return blob;
    }
    // The driver may take a blob of another device or driver on trust. The
    // header is read field by field: its version is any number on disk.
    struct Header {
        std::uint32_t size;
        std::uint32_t version;
        std::uint32_t vendor;
        std::uint32_t device;
        std::uint8_t uuid[VK_UUID_SIZE];
    } header;
    static_assert(sizeof(Header) == sizeof(VkPipelineCacheHeaderVersionOne));
    if (blob.size() < sizeof(header)) {
        return std::nullopt;
    }
    std::memcpy(&header, blob.data(), sizeof(header));
    if (header.size < sizeof(header) || header.size > blob.size() ||
        header.version != static_cast<std::uint32_t>(VK_PIPELINE_CACHE_HEADER_VERSION_ONE) ||
        header.vendor != device.vendorID || header.device != device.deviceID ||
        std::memcmp(header.uuid, device.pipelineCacheUUID, VK_UUID_SIZE) != 0) {
        return std::nullopt;
    }
    return blob;
}

std::vector<std::uint8_t> Encode(std::span<const std::uint8_t> blob) {
    std::vector<std::uint8_t> file(kMagic.begin(), kMagic.end());
    const auto* version = reinterpret_cast<const std::uint8_t*>(&kVersion);
    file.insert(file.end(), version, version + sizeof(kVersion));
    file.insert(file.end(), blob.begin(), blob.end());
    return file;
}

} // namespace Vulkan::StaticPipelineCacheFile
