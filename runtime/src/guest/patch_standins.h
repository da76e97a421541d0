#pragma once
// TEMPORARY: what the title patch sets and the frame-rate target call of the
// display services, the audio area, the window layer and the default and
// second title's patch themes, until those land. Final names and signatures;
// every definition is weak so the real one wins at link time. Delete this
// pair of files then.

#include <cstdint>

namespace vexa::services {
// Rate of the vi display vsync event, held to 30..240; 0 or less: back to
// `[nvn] present_interval_hz`.
void set_vsync_hz(double hz);
void set_vsync_keep_pending(std::uint32_t flag);
}  // namespace vexa::services

// Audio: host replacements bound by the SDK's symbol names.
void install_opus_replacements();
void install_hwopus_replacements();
void install_audio_out_replacements();

namespace vexa::platform {
// Height in pixels of the display that shows this process's window (the
// primary display when there is none); 0 when it cannot be told.
std::int32_t window_display_height();
// Refresh rate of the current display mode; 0 when it cannot be told.
std::int32_t display_refresh_hz();
}  // namespace vexa::platform

// NVN back end: the render size the default title's game uses.
namespace vexa::nvn::be {
void set_native_render_size(std::int32_t width, std::int32_t height, std::int32_t base_width,
                            std::int32_t base_height, bool class_forced, bool mode1);
}  // namespace vexa::nvn::be

// The default title's themes and the diagnostic probes of every title.
namespace vexa::patches {
void arm_model_probe();                                // ZM4_MODEL_PROBE
void arm_default_fps_patches(std::int64_t fps);        // [zm4] fps
void arm_scans_and_period_probe();                     // [zm4] delta_scan_at, period_probe, obj_scan_at
void arm_ns1_entry_probes();                           // ZM4_NS1_PROBE (six entry sites)
void arm_ns1_pad_probes();                             // ZM4_NS1_NPAD_PROBE
void arm_render_size_hook();
void arm_ns1_ui_probe();                               // ZM4_NS1_UI_PROBE
void arm_launcher_probe();                             // ZM4_TRACE_LAUNCHER
void arm_sdk_heap_probes(std::uint64_t sdk);           // sdk+0x8f514, sdk+0x8f52c
void arm_memory_manager_probes();
void start_job_dump_thread();
void arm_job_trace_hooks(std::uint64_t main);          // main+0xe8f298, main+0xe8e3d4
}  // namespace vexa::patches

// Controls of the stand-ins above, for tests until the real owners exist.
namespace vexa::standin {
void set_display(std::int32_t height, std::int32_t refresh_hz);
double vsync_hz();
std::uint32_t vsync_keep_pending();
// Names of the stand-in entries called so far, in call order, one per line.
const char* patch_calls();
// The last values given to vexa::nvn::be::set_native_render_size; all zero
// before the first call.
struct NativeRenderSize {
  std::int32_t width, height, base_width, base_height;
  bool class_forced, mode1;
};
NativeRenderSize native_render_size();
}  // namespace vexa::standin
