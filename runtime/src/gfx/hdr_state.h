#pragma once
// The game's HDR facts that decide the output colour space.

#include <cstdint>

namespace vexa::gfx {

// The game set the content luminance range of its display layer (extended
// or standard range), in nits.
void note_vi_luminance(bool extended, std::uint32_t nits);

}  // namespace vexa::gfx
