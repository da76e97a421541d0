#pragma once
// Where the game's picture lies inside an output surface: centred and fitted
// to the aspect ratio the aspect_ratio setting chooses.

#include <cstdint>

#include "common/settings_enums.h"

namespace Core::Frontend {

struct Rectangle {
    std::uint32_t left{};
    std::uint32_t top{};
    std::uint32_t right{};  // exclusive
    std::uint32_t bottom{}; // exclusive

    std::uint32_t GetWidth() const {
        return right - left;
    }
    std::uint32_t GetHeight() const {
        return bottom - top;
    }
};

struct FrameLayout {
    std::uint32_t width{};
    std::uint32_t height{};
    Rectangle screen{};
    bool flag{};
};

// Height over width of the picture for an aspect-ratio setting; Stretch takes
// the surface's own ratio.
float AspectRatioValue(Settings::AspectRatio aspect_ratio, float surface_ratio);

FrameLayout ComputeFrameLayout(std::uint32_t width, std::uint32_t height);

} // namespace Core::Frontend
