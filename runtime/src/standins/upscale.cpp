// STAND-IN for the runtime upscalers, until that area builds them: Streamline
// never starts here, so the system Vulkan loader is used, and no frame
// generation is ever selected.
#include "upscale/streamline.h"

namespace vexa::extras {

PFN_vkGetInstanceProcAddr start_streamline() { return nullptr; }
PFN_vkVoidFunction streamline_proc(const char*) { return nullptr; }
void stop_streamline() {}
void check_dlss_g_support(VkPhysicalDevice) {}
std::uint32_t fsr3_extra_queues(std::uint32_t) { return 0; }
void fsr3_attach_device(gfx::Device&, std::uint32_t) {}
void release_frame_generation(gfx::Device&) {}
void frame_gen_off() {}
bool dlss_g_loaded() { return false; }

}  // namespace vexa::extras
