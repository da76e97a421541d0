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
#include "video_core/vulkan_common/static_pipeline_cache_file.h"
#include "video_core/vulkan_common/vulkan_device.h"

namespace Vulkan {

namespace {

// A file this large is no pipeline cache the renderer wrote.
constexpr std::uint64_t kMaxFileSize = std::uint64_t{1} << 30;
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

void Device::LoadStaticPipelineCache() {
    const auto empty = [this] { RecreatePipelineCache(); };
    if (!has_present_surface) {
        return empty();
    }
    const std::filesystem::path path = GetStaticPipelineCachePath();
    if (path.empty()) {
        return empty();
    }
    std::vector<std::uint8_t> contents;
    try {
        std::ifstream file;
        file.exceptions(std::ios::failbit | std::ios::badbit);
        file.open(path, std::ios::binary | std::ios::ate);
        const std::streamoff size = file.tellg();
        file.seekg(0);
        if (size < 0 || static_cast<std::uint64_t>(size) > kMaxFileSize) {
            return empty();
        }
        contents.resize(static_cast<std::size_t>(size));
        file.read(reinterpret_cast<char*>(contents.data()), static_cast<std::streamsize>(contents.size()));
    } catch (const std::ios::failure&) {
        return empty();
    }
    const auto blob = StaticPipelineCacheFile::Blob(contents, properties.properties);
    if (!blob) {
        return empty();
    }
    RecreatePipelineCache(blob->size(), blob->data());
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
        const std::vector<std::uint8_t> contents = StaticPipelineCacheFile::Encode(data);
        file.write(reinterpret_cast<const char*>(contents.data()),
                   static_cast<std::streamsize>(contents.size()));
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
