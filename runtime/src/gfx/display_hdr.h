#pragma once
// What the monitor reports about HDR, the luminance rule that turns the
// settings and the monitor into paper white and peak, and the game's own HDR
// declarations, each republished into the HdrState.

#include <cstdint>
#include <utility>

#include "gfx/output_config.h"

namespace vexa::gfx {

struct MonitorHdrInfo {
  bool ok = false;
  bool hdr_on = false;
  float max_luminance = 0;
  float min_luminance = 0;
  float max_full_frame_luminance = 0;
  float sdr_white_nits = 80;
  char device_name[64] = {};
  char status[96] = {};
};

// Fills `info` for the monitor under the window (null window: the primary
// monitor) and returns info->ok; false at once for a null record.
bool display_query_ccd(void* native_window, MonitorHdrInfo* info);

// The host's way of asking the monitor. It gets a record already reset to
// its defaults and fills what it knows. Null restores the host's own, which
// on this host knows nothing and says so in the status.
using MonitorQuery = bool (*)(void* native_window, MonitorHdrInfo* info);
void set_monitor_query(MonitorQuery query);

float hdr_peak_ratio(float peak, float paper_white, float highlight_boost);
void refresh_hdr_nits();
void note_vi_luminance(bool extended, std::uint32_t luminance);
// colour_space < 0: unchanged. display_metadata: the ten floats of the NVN
// call (the ninth is the display maximum); light_levels: max CLL, max FALL.
void note_game_hdr_metadata(std::int32_t colour_space, const float* display_metadata, const float* light_levels);
void log_native_hdr();
bool hdr_native_mode();
// {needed, scale} for user-interface content in HDR output.
std::pair<bool, float> hdr_ui_scale(bool enabled, float peak_ratio, float paper_white, double ui_white_nits);

}  // namespace vexa::gfx
