// TEMPORARY STAND-INS: see patch_standins.h. All weak.
#include "guest/patch_standins.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>

#define VEXA_STANDIN __attribute__((weak))

namespace vexa::standin {
namespace {
std::atomic<std::int32_t> g_display_height{0};
std::atomic<std::int32_t> g_refresh_hz{0};
std::atomic<double> g_vsync_hz{0};
std::atomic<std::uint32_t> g_keep_pending{0};
std::mutex g_calls_mutex;
std::mutex g_render_size_mutex;
NativeRenderSize g_render_size{};
std::atomic<bool> g_limiter_exists{false};
std::atomic<bool> g_movie{false};
std::atomic<double> g_limit_fps{0};
std::atomic<double> g_display_hz{0};
std::mutex g_intervals_mutex;
std::vector<double> g_intervals;  // oldest first
std::string g_calls;

void note(const char* name) {
  std::lock_guard lock(g_calls_mutex);
  g_calls += name;
  g_calls += '\n';
}
}  // namespace

VEXA_STANDIN void set_display(std::int32_t height, std::int32_t refresh_hz) {
  g_display_height = height;
  g_refresh_hz = refresh_hz;
}
VEXA_STANDIN NativeRenderSize native_render_size() {
  std::lock_guard lock(g_render_size_mutex);
  return g_render_size;
}
VEXA_STANDIN void set_frame_limiter(bool exists) { g_limiter_exists = exists; }
VEXA_STANDIN void set_frame_intervals(const std::vector<double>& ms) {
  std::lock_guard lock(g_intervals_mutex);
  g_intervals = ms;
}
VEXA_STANDIN double limit_fps() { return g_limit_fps.load(); }
VEXA_STANDIN double display_hz_override() { return g_display_hz.load(); }
VEXA_STANDIN void set_movie_playing(bool playing) { g_movie = playing; }
VEXA_STANDIN double vsync_hz() { return g_vsync_hz.load(); }
VEXA_STANDIN std::uint32_t vsync_keep_pending() { return g_keep_pending.load(); }
VEXA_STANDIN const char* patch_calls() {
  std::lock_guard lock(g_calls_mutex);
  static thread_local std::string copy;
  copy = g_calls;
  return copy.c_str();
}
}  // namespace vexa::standin

namespace vexa::services {
VEXA_STANDIN void set_vsync_hz(double hz) {
  standin::g_vsync_hz = hz <= 0 ? 0 : std::clamp(hz, 30.0, 240.0);
}
VEXA_STANDIN void set_vsync_keep_pending(std::uint32_t flag) { standin::g_keep_pending = flag & 1u; }
}  // namespace vexa::services

VEXA_STANDIN void install_opus_replacements() { vexa::standin::note("install_opus_replacements"); }
VEXA_STANDIN void install_hwopus_replacements() { vexa::standin::note("install_hwopus_replacements"); }
VEXA_STANDIN void install_audio_out_replacements() { vexa::standin::note("install_audio_out_replacements"); }

namespace vexa::platform {
// No window layer yet: no display can be told.
VEXA_STANDIN std::int32_t window_display_height() { return standin::g_display_height.load(); }
VEXA_STANDIN std::int32_t display_refresh_hz() { return standin::g_refresh_hz.load(); }
}  // namespace vexa::platform

namespace vexa {
namespace {
FrameLimiter g_limiter;
}
VEXA_STANDIN double FrameLimiter::recent_frame_ms(int n, double max_ms) {
  std::lock_guard lock(standin::g_intervals_mutex);
  double sum = 0;
  int count = 0;
  for (auto it = standin::g_intervals.rbegin(); it != standin::g_intervals.rend() && n > 0; ++it, --n) {
    if (*it <= 0) continue;
    if (max_ms > 0 && *it > max_ms) break;
    sum += *it;
    ++count;
  }
  return count ? sum / count : 0;
}
VEXA_STANDIN void FrameLimiter::set_limit_fps(double fps) { standin::g_limit_fps = fps; }
VEXA_STANDIN void set_display_hz_override(double hz) { standin::g_display_hz = hz; }
namespace play {
VEXA_STANDIN FrameLimiter* frame_limiter() { return standin::g_limiter_exists ? &g_limiter : nullptr; }
}  // namespace play
namespace media {
VEXA_STANDIN bool movie_playing() { return standin::g_movie.load(); }
}  // namespace media
namespace diag {
VEXA_STANDIN std::size_t recent_frame_times(double* out, std::size_t n) {
  std::lock_guard lock(standin::g_intervals_mutex);
  const std::size_t count = std::min(n, standin::g_intervals.size());
  std::copy(standin::g_intervals.end() - static_cast<std::ptrdiff_t>(count), standin::g_intervals.end(), out);
  return count;
}
}  // namespace diag
}  // namespace vexa

namespace vexa::nvn::be {
VEXA_STANDIN void set_native_render_size(std::int32_t width, std::int32_t height, std::int32_t base_width,
                                         std::int32_t base_height, bool class_forced, bool mode1) {
  std::lock_guard lock(standin::g_render_size_mutex);
  standin::g_render_size = {width, height, base_width, base_height, class_forced, mode1};
}
}  // namespace vexa::nvn::be

// The themes are not built: each entry only records that it was reached.
namespace vexa::patches {
VEXA_STANDIN void start_job_dump_thread() { standin::note("start_job_dump_thread"); }
}  // namespace vexa::patches
