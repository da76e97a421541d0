#include "startup/render_overrides.h"

#include <algorithm>
#include <cmath>

#include "config/settings.h"

namespace vexa {
namespace {
// Constant-initialised, so it reads zero before any code of the runtime runs.
constinit RenderOverrides g_overrides;
}  // namespace

RenderOverrides& render_overrides() { return g_overrides; }

void publish_filter_settings(std::int32_t anisotropy, double lod_bias) {
  g_overrides.anisotropy.exchange(anisotropy);
  // NaN passes any clamp: the bias in force stays.
  if (!std::isnan(lod_bias)) g_overrides.lod_bias.exchange(static_cast<float>(std::clamp(lod_bias, -2.0, 2.0)));
}

void mark_in_engine_scale(std::int64_t resolution_mode) {
  if (resolution_mode >= 1 && !config::has("gfx", "render_scale") && !config::has("gfx", "output_scale"))
    g_overrides.in_engine_scale = true;
}

}  // namespace vexa
