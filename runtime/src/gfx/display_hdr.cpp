#include "gfx/display_hdr.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>

#include "config/log.h"

namespace vexa::gfx {

namespace {

std::mutex g_game_hdr_mutex;
std::mutex g_line_mutex;  // log_native_hdr may also run without the game-HDR mutex
std::string g_last_native_line;

// There is no display-configuration or DXGI interface here, and the window
// layer does not report the monitor's HDR facts: the luminance rule then uses
// its defaults.
bool host_monitor_query(void*, MonitorHdrInfo* info) {
  std::snprintf(info->status, sizeof info->status, "%s",
                "display HDR query: not available on this host; HDR facts come from the Vulkan surface");
  return false;
}

std::atomic<MonitorQuery> g_monitor_query{host_monitor_query};

// Finite and in range, so a NaN or infinity from the game cannot reach the
// published luminance values.
float sane_nits(float v) { return std::isfinite(v) ? std::clamp(v, -1.0e6f, 1.0e6f) : 0.0f; }

}  // namespace

bool display_query_ccd(void* native_window, MonitorHdrInfo* info) {
  if (!info) return false;
  *info = MonitorHdrInfo{};
  const bool ok = g_monitor_query.load()(native_window, info);
  info->device_name[sizeof info->device_name - 1] = '\0';
  info->status[sizeof info->status - 1] = '\0';
  info->ok = ok && info->ok;
  info->hdr_on = info->ok && info->hdr_on;
  return info->ok;
}

void set_monitor_query(MonitorQuery query) { g_monitor_query.store(query ? query : host_monitor_query); }

void OutputConfig::resolve_hdr_nits(bool display_hdr_on, float display_peak, float display_sdr_white,
                                    float* paper_white_out, float* peak_out) const {
  float paper = 203;
  if (hdr.paper_white_nits > 0)
    paper = static_cast<float>(hdr.paper_white_nits);
  else if (display_hdr_on && display_sdr_white >= 80)
    paper = std::min(display_sdr_white, 500.0f);
  float peak = 1000;
  if (hdr.peak_nits > 0)
    peak = static_cast<float>(hdr.peak_nits);
  else if (display_peak >= 200)
    peak = std::min(display_peak, 10000.0f);
  if (paper_white_out) *paper_white_out = paper;
  if (peak_out) *peak_out = std::max(peak, paper);
}

float hdr_peak_ratio(float peak, float paper_white, float highlight_boost) {
  const float boost = std::clamp(std::isnan(highlight_boost) ? 1.0f : highlight_boost, 0.0f, 2.0f);
  const float p = paper_white > 0 ? paper_white : 203.0f;
  const float ratio = (peak / p - 1) * boost + 1;
  return ratio >= 1 ? ratio : 1.0f;
}

void refresh_hdr_nits() {
  if (!read_hdr_state().scene_hdr) return;
  const OutputConfig config = output_config();
  update_hdr_state([&](HdrState& s) {
    float paper = 0, peak = 0;
    config.resolve_hdr_nits(s.display_hdr_on, s.display_peak_nits, s.display_sdr_white_nits, &paper, &peak);
    if (config.hdr.paper_white_nits == 0 && config.hdr.mode == HdrMode::native && s.vi_luminance_standard >= 80) {
      paper = std::min(s.vi_luminance_standard, 500.0f);
      peak = std::max(peak, paper);
    }
    s.paper_white_nits = paper;
    s.peak_nits = peak;
    s.peak_ratio = s.output != OutputKind::sdr8
                       ? hdr_peak_ratio(peak, paper, static_cast<float>(config.hdr.highlight_boost))
                       : 1.0f;
  });
}

void note_vi_luminance(bool extended, std::uint32_t luminance) {
  std::lock_guard lock(g_game_hdr_mutex);
  const float value = static_cast<float>(luminance);
  const HdrState now = read_hdr_state();
  if ((extended ? now.vi_luminance_extended : now.vi_luminance_standard) == value) return;
  update_hdr_state([&](HdrState& s) {
    (extended ? s.vi_luminance_extended : s.vi_luminance_standard) = value;
    ++s.generation;
  });
  log_native_hdr();
}

void note_game_hdr_metadata(std::int32_t colour_space, const float* display_metadata, const float* light_levels) {
  std::lock_guard lock(g_game_hdr_mutex);
  HdrState result;
  update_hdr_state([&](HdrState& s) {
    if (colour_space >= 0) s.game_colour_space = colour_space;
    if (display_metadata) s.game_display_max_nits = sane_nits(display_metadata[8]);
    if (light_levels) {
      s.content_max_cll = sane_nits(light_levels[0]);
      s.content_max_fall = sane_nits(light_levels[1]);
    }
    ++s.generation;
    result = s;
  });
  log::message(log::kInfo, "hdr",
               "NVN window HDR from the game: colour space %d, display max %.0f nits, content max CLL %.0f / FALL "
               "%.0f nits",
               result.game_colour_space, result.game_display_max_nits, result.content_max_cll,
               result.content_max_fall);
  log_native_hdr();
}

void log_native_hdr() {
  refresh_hdr_nits();
  if (!hdr_native_mode()) return;
  const HdrState s = read_hdr_state();
  const char* format = "B8G8R8A8 (SDR)";
  const char* space = "SRGB_NONLINEAR";
  if (s.output == OutputKind::hdr10) {
    format = "A2B10G10R10";
    space = "HDR10_ST2084";
  } else if (s.output == OutputKind::scrgb) {
    format = "R16G16B16A16_SFLOAT";
    space = "EXTENDED_SRGB_LINEAR";
  }
  char text[512];
  std::snprintf(text, sizeof text,
                "HDR native: game path on (vi layer luminance standard %.0f, extended %.0f nits; NVN window colour "
                "space %d, content max %.0f), format %s, colour space %s, peak %.0f nits, paper white %.0f nits",
                s.vi_luminance_standard, s.vi_luminance_extended, s.game_colour_space, s.content_max_cll, format,
                space, s.peak_nits, s.paper_white_nits);
  if (s.vi_luminance_standard <= 0 || s.vi_luminance_extended <= 0) return;
  std::lock_guard lock(g_line_mutex);
  if (g_last_native_line == text) return;
  g_last_native_line = text;
  log::message(log::kInfo, "hdr", "%s", text);
}

void apply_output_config() { refresh_hdr_nits(); }

bool hdr_native_mode() { return output_config().hdr.mode == HdrMode::native; }

std::pair<bool, float> hdr_ui_scale(bool enabled, float peak_ratio, float paper_white, double ui_white_nits) {
  if (!enabled) return {false, 1.0f};
  const float scale = ui_white_nits > 0 && paper_white > 0 ? static_cast<float>(ui_white_nits) / paper_white : 1.0f;
  return {peak_ratio > 1.001f || std::fabs(scale - 1) > 0.001f, scale};
}

}  // namespace vexa::gfx
