#pragma once
// The one process-wide present overlay. Presenters fetch their own reference
// and draw outside the lock, so replacing the overlay never destroys one that
// is being drawn.

#include <memory>

namespace Vulkan {

class PresentOverlay;

// Installs `overlay` (empty removes the current one); the caller's pointer is
// left empty.
void SetPresentOverlay(std::shared_ptr<PresentOverlay> overlay);
std::shared_ptr<PresentOverlay> GetPresentOverlay();

} // namespace Vulkan
