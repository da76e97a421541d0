#include "common/present_overlay.h"

#include <mutex>

namespace Vulkan {

namespace {

std::mutex overlay_mutex;
std::shared_ptr<PresentOverlay> installed_overlay;

} // namespace

void SetPresentOverlay(std::shared_ptr<PresentOverlay> overlay) {
    std::scoped_lock lock{overlay_mutex};
    // The previous overlay's reference is released here, under the lock.
    installed_overlay = std::move(overlay);
}

std::shared_ptr<PresentOverlay> GetPresentOverlay() {
    std::scoped_lock lock{overlay_mutex};
    return installed_overlay;
}

} // namespace Vulkan
