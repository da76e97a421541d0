// STAND-IN for the runtime upscalers' Streamline loader, until that area
// builds it: Streamline never starts here, so the system Vulkan loader is used.
#include "upscale/streamline.h"

namespace vexa::extras {

PFN_vkGetInstanceProcAddr start_streamline() { return nullptr; }
PFN_vkVoidFunction streamline_proc(const char*) { return nullptr; }

}  // namespace vexa::extras
