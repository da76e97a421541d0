#pragma once
// TEMPORARY: what the title patch sets and the frame-rate target call of the
// display services, the audio area, the window layer and the default and
// second title's patch themes, until those land. Final names and signatures;
// every definition is weak so the real one wins at link time. Delete this
// pair of files then.

#include <cstddef>
#include <cstdint>
#include <vector>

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

// Play mode's frame limiter, the display rate override, the movie decoder
// and the diagnostics' frame clock, as the default title's frame-rate
// patches use them.
namespace vexa {
class FrameLimiter {
 public:
  // Mean of the last n intervals in ms, newest first, skipping those of 0 or
  // less and stopping at the first above max_ms (when above 0); 0 for none.
  double recent_frame_ms(int n, double max_ms);
  // 0 or less: no limit.
  void set_limit_fps(double fps);
};
// Refresh rate used to work out the game's frame rate (0 or less: the
// configured present interval).
void set_display_hz_override(double hz);
namespace play {
// The process's limiter, play mode's; null while play mode has none.
FrameLimiter* frame_limiter();
}  // namespace play
namespace media {
bool movie_playing();
}  // namespace media
namespace diag {
// Up to n of the latest frame intervals in ms, oldest first; 0 when fewer
// than two frames were seen.
std::size_t recent_frame_times(double* out, std::size_t n);
}  // namespace diag
}  // namespace vexa

// NVN back end: the render size the default title's game uses.
namespace vexa::nvn::be {
void set_native_render_size(std::int32_t width, std::int32_t height, std::int32_t base_width,
                            std::int32_t base_height, bool class_forced, bool mode1);
}  // namespace vexa::nvn::be

// The default title's themes and the diagnostic probes of every title.
namespace vexa::patches {
void start_job_dump_thread();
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
// Frame limiter and frame clock: whether the limiter exists, the intervals
// it and the frame clock report (newest last), and what was set on them.
void set_frame_limiter(bool exists);
void set_frame_intervals(const std::vector<double>& ms);
double limit_fps();
double display_hz_override();
void set_movie_playing(bool playing);
}  // namespace vexa::standin
