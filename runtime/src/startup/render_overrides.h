#pragma once
// The player's picture settings as handed to the runtime's NVN back end,
// which applies them when it builds samplers and render targets.

#include <atomic>
#include <cstdint>

namespace vexa {

struct RenderOverrides {
  // 0 or 1: no override.
  std::atomic<std::int32_t> anisotropy{0};
  // Held to -2..2 when published; 0: no override.
  std::atomic<float> lod_bias{0.0f};
  // The game scales its render targets itself: the back end applies no
  // render-quality scale of its own. Written once before the back end starts.
  bool in_engine_scale = false;
};

RenderOverrides& render_overrides();

// Play mode, each time it applies its settings. Each field is exchanged on
// its own: readers never see a torn value, but the pair is not one unit. A
// NaN bias leaves the bias in force.
void publish_filter_settings(std::int32_t anisotropy, double lod_bias);

// Start-up, once before the back end starts: sets in_engine_scale when the
// start-up resolution mode is 1 or more and neither [gfx] render_scale nor
// [gfx] output_scale is set. Never clears it.
void mark_in_engine_scale(std::int64_t resolution_mode);

}  // namespace vexa
