#include "core/frontend/emu_window.h"

#include <algorithm>

namespace Core::Frontend {

EmuWindow::EmuWindow() : active_config{config} {
    framebuffer_layout.width = 1280;
    framebuffer_layout.height = 720;
}

EmuWindow::~EmuWindow() = default;

void EmuWindow::UpdateFrameLayout(std::uint32_t width, std::uint32_t height) {
    framebuffer_layout = ComputeFrameLayout(width, height);
}

std::pair<std::uint32_t, std::uint32_t> EmuWindow::ClampToPicture(std::uint32_t x,
                                                                  std::uint32_t y) const {
    const Rectangle& screen = framebuffer_layout.screen;
    // Lower bound first, so an empty picture clamps to its top-left corner
    // instead of wrapping below zero.
    const auto clamp = [](std::uint32_t value, std::uint32_t low, std::uint32_t high) {
        value = std::max(value, low);
        if (high > low) {
            value = std::min(value, high - 1);
        } else {
            value = low;
        }
        return value;
    };
    return {clamp(x, screen.left, screen.right), clamp(y, screen.top, screen.bottom)};
}

std::pair<float, float> EmuWindow::MapToPicture(std::uint32_t x, std::uint32_t y) const {
    const Rectangle& screen = framebuffer_layout.screen;
    const auto [cx, cy] = ClampToPicture(x, y);
    const std::uint32_t width = screen.GetWidth();
    const std::uint32_t height = screen.GetHeight();
    // An empty picture has no inside: everything maps to its corner.
    const float fx = width == 0 ? 0.0f : static_cast<float>(cx - screen.left) / width;
    const float fy = height == 0 ? 0.0f : static_cast<float>(cy - screen.top) / height;
    return {fx, fy};
}

} // namespace Core::Frontend
