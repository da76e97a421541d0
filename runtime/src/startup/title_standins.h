#pragma once
// TEMPORARY: what the title selection, the title defaults and the controls
// record call of play mode, the input area, the Kestrin embedding and the
// renderer's draw path, until those land. Final names and signatures; the definitions are weak so the
// real ones win at link time. Delete this pair of files then.

#include <cstdint>
#include <string>

// The output plan and the frame-rate target are real now; kept reachable
// from here for this header's includers.
#include "startup/frame_rate.h"
#include "startup/render_plan.h"

namespace vexa::play {
// A non-empty name replaces the shown title name; the alternative name
// becomes the given text, or empty for null.
void set_title_names(const char* name, const char* alternative);
// Play mode's built-in action table and binding-set names ("?" when unknown).
const char* action_name(std::uint8_t action);
const char* binding_set_name(std::uint8_t set);
}  // namespace vexa::play

namespace vexa::kestrin {
// Seven 0xRRGGBB colours for the pipeline-preparation splash.
void set_splash_palette(const std::uint32_t colours[7]);
}  // namespace vexa::kestrin

namespace vexa::hid {
void set_multiplayer_title(std::int32_t on);
}  // namespace vexa::hid

namespace Vulkan::Nvn {
// Whether the draw path rescales the output: VELM_RI2_RESCALE_OUTPUT unset,
// or a decimal value other than 0.
bool RescaleOutputEnabled();
}  // namespace Vulkan::Nvn

// Controls of the stand-ins above, for tests until the real owners exist.
namespace vexa::standin {
const char* shown_title_name();
const char* shown_alternative_name();
bool splash_palette_set(std::uint32_t out[7]);
std::int32_t multiplayer_title();
}  // namespace vexa::standin
