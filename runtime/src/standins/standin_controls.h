#pragma once
// Test controls of the stand-ins: what the stand-ins recorded and the
// answers they give. They go with the stand-ins they belong to.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "nvn_backend/shader_prepare.h"

namespace vexa::standin {

// Frame profiler (diag.cpp).
struct ProfEvent {
  std::uint16_t zone;
  std::uint64_t start_ns;
  std::uint64_t end_ns;
  std::uint32_t value;
};
std::vector<ProfEvent> prof_events();
const char* prof_zone_name(std::uint16_t zone);
// Hitch log (diag.cpp): counters handed to track_hitch_counter.
std::size_t hitch_counter_count();
// Frame clock (diag.cpp).
std::uint64_t frame_ticks();
// The GPU memory probe installed with vexa::diag::set_gpu_memory_probe.
std::uint64_t (*gpu_memory_probe())();
void set_frame_intervals(const std::vector<double>& ms);

// NVN back end (nvn_backend.cpp).
// The ranges given to nvn::be::tex_cpu_wrote since the last call, in order.
std::vector<std::pair<std::uint64_t, std::uint64_t>> take_cpu_wrote_ranges();
using PrepareScript = std::function<bool(const nvn::ShaderPrepareOptions&, nvn::ShaderPrepareResult&)>;
void set_prepare_script(PrepareScript script);
struct NativeRenderSize {
  std::int32_t width, height, base_width, base_height;
  bool class_forced, mode1;
};
NativeRenderSize native_render_size();

// Window layer (window.cpp): what the display queries answer.
void set_display(std::int32_t height, std::int32_t refresh_hz);

// Play mode (play.cpp).
const char* shown_title_name();
const char* shown_alternative_name();


// Media (media.cpp).
void set_movie_playing(bool playing);

// Kestrin (kestrin.cpp).
bool splash_palette_set(std::uint32_t out[7]);

// Entry points that only record that they were reached (audio.cpp,
// patches.cpp), one name per line.
const char* patch_calls();
void note_call(const char* name);

// Renderer's Streamline (renderer.cpp): what it answers the Vulkan device,
// and the calls it took ("AttachDevice", "Stop"), one per line.
struct StreamlineScript {
  bool needs_device = false;
  std::vector<std::string> device_extensions;
  bool attach_result = false;
  std::string calls;
};
void set_streamline(const StreamlineScript& script);
const StreamlineScript& streamline();

// Renderer's GPU log (renderer_diagnostics.cpp): every call, one per line;
// a driver report follows its RecordDriverInfo line.
const std::string& gpu_logger_calls();

}  // namespace vexa::standin
