#include "startup/render_overrides.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

#include "config/settings.h"

namespace {

using vexa::render_overrides;

TEST(RenderOverrides, FilterSettingsArePublishedWithTheBiasHeldToTwo) {
  EXPECT_EQ(render_overrides().anisotropy.load(), 0);
  EXPECT_EQ(render_overrides().lod_bias.load(), 0.0f);
  EXPECT_EQ(&render_overrides(), &render_overrides());

  struct Case {
    double bias;
    float published;
  };
  for (const Case& c : {Case{5.0, 2.0f}, Case{-3.5, -2.0f}, Case{0.75, 0.75f}, Case{-2.0, -2.0f}, Case{0.0, 0.0f}}) {
    vexa::publish_filter_settings(8, c.bias);
    EXPECT_EQ(render_overrides().lod_bias.load(), c.published) << c.bias;
  }
  EXPECT_EQ(render_overrides().anisotropy.load(), 8);
  vexa::publish_filter_settings(8, -1.25);
  for (double nan : {std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN()}) {
    vexa::publish_filter_settings(8, nan);
    EXPECT_EQ(render_overrides().lod_bias.load(), -1.25f);
  }
  vexa::publish_filter_settings(0, 0.0);
  EXPECT_EQ(render_overrides().anisotropy.load(), 0);
}

TEST(RenderOverrides, InEngineScaleOnlyWithANativeModeAndNoScaleSetting) {
  struct Case {
    const char* ini;
    const char* env_render_scale;  // null: unset
    std::int64_t mode;
    bool expected;
  };
  const Case cases[] = {
      {"", nullptr, 1, true},
      {"", nullptr, 2, true},
      {"", nullptr, 0, false},
      {"[gfx]\nrender_scale=0.5\n", nullptr, 1, false},
      {"[gfx]\noutput_scale=1.0\n", nullptr, 1, false},
      {"", "0.75", 1, false},
      {"", "", 1, false},  // an empty override is still set
  };
  for (const Case& c : cases) {
    if (c.env_render_scale)
      setenv("VEXA_GFX_RENDER_SCALE", c.env_render_scale, 1);
    else
      unsetenv("VEXA_GFX_RENDER_SCALE");
    unsetenv("VEXA_GFX_OUTPUT_SCALE");
    vexa::config::load_text(c.ini);
    render_overrides().in_engine_scale = false;
    vexa::mark_in_engine_scale(c.mode);
    EXPECT_EQ(render_overrides().in_engine_scale, c.expected) << c.ini << " mode " << c.mode;
  }
  unsetenv("VEXA_GFX_RENDER_SCALE");

  // Never set back to false.
  vexa::config::load_text("");
  render_overrides().in_engine_scale = false;
  vexa::mark_in_engine_scale(1);
  vexa::config::load_text("[gfx]\nrender_scale=0.5\n");
  vexa::mark_in_engine_scale(1);
  EXPECT_TRUE(render_overrides().in_engine_scale);
}

}  // namespace
