#include "core/frontend/framebuffer_layout.h"

#include <algorithm>
#include <cmath>

#include "common/assert.h"
#include "common/settings.h"

namespace Core::Frontend {

float AspectRatioValue(Settings::AspectRatio aspect_ratio, float surface_ratio) {
    switch (aspect_ratio) {
    case Settings::AspectRatio::R16_9:
        return 9.0f / 16.0f;
    case Settings::AspectRatio::R4_3:
        return 3.0f / 4.0f;
    case Settings::AspectRatio::R21_9:
        return 9.0f / 21.0f;
    case Settings::AspectRatio::R16_10:
        return 10.0f / 16.0f;
    case Settings::AspectRatio::Stretch:
        return surface_ratio;
    default:
        return 9.0f / 16.0f;
    }
}

FrameLayout ComputeFrameLayout(std::uint32_t width, std::uint32_t height) {
    ASSERT(width > 0 && height > 0);
    // A surface without area gets an empty picture rather than a division by zero.
    if (width == 0 || height == 0) {
        return FrameLayout{width, height, Rectangle{}, false};
    }
    const float surface_ratio = static_cast<float>(height) / static_cast<float>(width);
    const float ratio = AspectRatioValue(Settings::holder.aspect_ratio.GetValue(), surface_ratio);

    const float picture_width =
        std::min(static_cast<float>(height) / ratio, static_cast<float>(width));
    const auto picture_w = static_cast<std::uint32_t>(std::round(picture_width));
    const auto picture_h = static_cast<std::uint32_t>(std::round(picture_width * ratio));

    Rectangle screen{};
    if (ratio > surface_ratio) {
        screen.left = (width - picture_w) / 2;
        screen.right = screen.left + picture_w;
        screen.top = 0;
        screen.bottom = picture_h;
    } else {
        screen.top = (height - picture_h) / 2;
        screen.bottom = screen.top + picture_h;
        screen.left = 0;
        screen.right = picture_w;
    }
    return FrameLayout{width, height, screen, false};
}

} // namespace Core::Frontend
