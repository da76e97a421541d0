// The static pipeline cache file: "velmstpc", version 1, then the driver's
// blob. Only a device with a presentation surface reads or writes it.
#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>
#include <vector>

#include "common/fs/fs.h"
#include "common/fs/path_util.h"
#include "common/logging/log.h"
#include "video_core/vulkan_common/vulkan_device.h"

namespace Vulkan {

namespace {

constexpr std::array<char, 8> kMagic{'v', 'e', 'l', 'm', 's', 't', 'p', 'c'};
constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kFileHeaderSize = kMagic.size() + sizeof(kVersion);
// A blob this large is no pipeline cache the renderer wrote.
constexpr std::uint64_t kMaxBlobSize = std::uint64_t{1} << 30;
constexpr const char* kFileName = "vulkan_static_pipelines.bin";

} // namespace

std::filesystem::path Device::GetStaticPipelineCachePath() const {
    if (const char* dir = std::getenv("VELM_RI2_NVN_CACHE_DIR"); dir != nullptr && dir[0] != '\0') {
        const std::filesystem::path path{dir};
        std::error_code ec;
        std::filesystem::create_directories(path, ec);
        if (ec) {
            return {};
        }
        return path / kFileName;
    }
    const std::filesystem::path& shader_dir = Common::FS::GetVelmPath(Common::FS::VelmPath::ShaderDir);
    if (!Common::FS::CreateDir(shader_dir)) {
        return {};
    }
    return shader_dir / kFileName;
}

void Device::RecreatePipelineCache(std::uint64_t initial_data_size, const void* initial_data) {
    const VkPipelineCacheCreateInfo ci{
        .sType = VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO,
        .pNext = nullptr,
        .flags = 0,
        .initialDataSize = static_cast<std::size_t>(initial_data_size),
        .pInitialData = initial_data_size != 0 ? initial_data : nullptr,
    };
    static_pipeline_cache = logical.CreatePipelineCache(ci);
}

// The driver checks its blob too, but a blob from another device or driver
// may be trusted by it without question: only ours is handed over.
bool Device::BlobMatchesDevice(std::span<const std::uint8_t> blob) const {
    VkPipelineCacheHeaderVersionOne header;
    if (blob.size() < sizeof(header)) {
        return false;
    }
    std::memcpy(&header, blob.data(), sizeof(header));
    const VkPhysicalDeviceProperties& core = properties.properties;
    return header.headerSize >= sizeof(header) && header.headerSize <= blob.size() &&
           header.headerVersion == VK_PIPELINE_CACHE_HEADER_VERSION_ONE &&
           header.vendorID == core.vendorID && header.deviceID == core.deviceID &&
           std::memcmp(header.pipelineCacheUUID, core.pipelineCacheUUID, VK_UUID_SIZE) == 0;
}

void Device::LoadStaticPipelineCache() {
    const auto empty = [this] { RecreatePipelineCache(); };
    if (!has_present_surface) {
        return empty();
    }
    const std::filesystem::path path = GetStaticPipelineCachePath();
    if (path.empty()) {
        return empty();
    }
    std::vector<std::uint8_t> blob;
    try {
        std::ifstream file;
        file.exceptions(std::ios::failbit | std::ios::badbit);
        file.open(path, std::ios::binary | std::ios::ate);
        const std::streamoff size = file.tellg();
        file.seekg(0);
        if (size < static_cast<std::streamoff>(kFileHeaderSize) ||
            static_cast<std::uint64_t>(size) - kFileHeaderSize > kMaxBlobSize) {
            return empty();
        }
        std::array<char, 8> magic{};
        std::uint32_t version = 0;
        file.read(magic.data(), magic.size());
        file.read(reinterpret_cast<char*>(&version), sizeof(version));
        if (magic != kMagic || version != kVersion) {
            return empty();
        }
        blob.resize(static_cast<std::size_t>(size) - kFileHeaderSize);
        file.read(reinterpret_cast<char*>(blob.data()), static_cast<std::streamsize>(blob.size()));
    } catch (const std::ios::failure&) {
        return empty();
    }
    if (!blob.empty() && !BlobMatchesDevice(blob)) {
        return empty();
    }
    RecreatePipelineCache(blob.size(), blob.data());
}

void Device::SaveStaticPipelineCache() {
    if (!has_present_surface || !static_pipeline_cache) {
        return;
    }
    const std::filesystem::path path = GetStaticPipelineCachePath();
    if (path.empty()) {
        return;
    }
    std::size_t size = 0;
    dld.vkGetPipelineCacheData(*logical, *static_pipeline_cache, &size, nullptr);
    if (size == 0) {
        return;
    }
    std::vector<std::uint8_t> data(size);
    dld.vkGetPipelineCacheData(*logical, *static_pipeline_cache, &size, data.data());
    data.resize(std::min(size, data.size()));

    // Written beside the old file and renamed over it, so a failed write
    // never leaves a torn cache behind.
    std::filesystem::path temporary = path;
    temporary += ".tmp";
    bool opened = false;
    try {
        std::ofstream file;
        file.exceptions(std::ios::failbit | std::ios::badbit);
        file.open(temporary, std::ios::binary | std::ios::trunc);
        opened = true;
        file.write(kMagic.data(), kMagic.size());
        file.write(reinterpret_cast<const char*>(&kVersion), sizeof(kVersion));
        file.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        file.close();
    } catch (const std::ios::failure&) {
        std::error_code ec;
        std::filesystem::remove(temporary, ec);
        if (!opened) {
            Common::FS::RemoveFile(path);
        }
        return;
    }
    std::error_code ec;
    std::filesystem::rename(temporary, path, ec);
    if (ec) {
        LOG_ERROR(Render_Vulkan, "Could not replace {}: {}", path.string(), ec.message());
        std::filesystem::remove(temporary, ec);
    }
}

} // namespace Vulkan
