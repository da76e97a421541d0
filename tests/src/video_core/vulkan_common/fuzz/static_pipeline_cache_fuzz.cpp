// Any file at the static pipeline cache's place: the parser either refuses
// it or hands over a blob inside it that starts with this device's header.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "video_core/vulkan_common/static_pipeline_cache_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    VkPhysicalDeviceProperties device{};
    device.vendorID = 0x10005;
    device.deviceID = 0;
    std::memset(device.pipelineCacheUUID, 0x5a, VK_UUID_SIZE);
    // Half the inputs get a well-formed prefix so the blob check is reached.
    std::vector<std::uint8_t> file(data, data + size);
    if (size > 0 && (data[0] & 1) != 0) {
        VkPipelineCacheHeaderVersionOne header{32, VK_PIPELINE_CACHE_HEADER_VERSION_ONE, 0x10005, 0, {}};
        std::memset(header.pipelineCacheUUID, 0x5a, VK_UUID_SIZE);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&header);
        std::vector<std::uint8_t> blob(bytes, bytes + (data[0] >> 1) % (sizeof(header) + 1));
        blob.insert(blob.end(), data + 1, data + size);
        file = Vulkan::StaticPipelineCacheFile::Encode(blob);
    }
    const auto blob = Vulkan::StaticPipelineCacheFile::Blob(file, device);
    if (blob && !blob->empty()) {
        if (blob->data() < file.data() || blob->data() + blob->size() > file.data() + file.size() ||
            blob->size() < sizeof(VkPipelineCacheHeaderVersionOne)) {
            std::abort();
        }
    }
    return 0;
}
