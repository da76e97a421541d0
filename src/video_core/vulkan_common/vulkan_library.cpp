#include "video_core/vulkan_common/vulkan_library.h"

#include <string>

#include "common/logging/log.h"

namespace Vulkan {

std::shared_ptr<Common::DynamicLibrary> OpenLibrary() {
    LOG_DEBUG(Render_Vulkan, "Looking for a Vulkan library");
    auto library = std::make_shared<Common::DynamicLibrary>();
    const std::string filename = Common::DynamicLibrary::MakeVersionedFileName("vulkan", 1, -1);
    LOG_DEBUG(Render_Vulkan, "Trying Vulkan library: {}", filename);
    if (!library->Open(filename.c_str())) {
        // Systems with only the development link name installed.
        const std::string fallback = Common::DynamicLibrary::MakeVersionedFileName("vulkan", -1, -1);
        LOG_DEBUG(Render_Vulkan, "Trying Vulkan library (second attempt): {}", fallback);
        library->Open(fallback.c_str());
    }
    return library;
}

} // namespace Vulkan
