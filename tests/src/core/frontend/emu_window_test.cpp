#include <gtest/gtest.h>

#include "common/settings.h"
#include "core/frontend/emu_window.h"

namespace {

class TestWindow : public Core::Frontend::EmuWindow {
public:
    std::unique_ptr<Core::Frontend::GraphicsContext> CreateSharedContext() const override {
        return {};
    }
    bool IsShown() const override {
        return true;
    }
};

TEST(EmuWindow, StartsAt1280x720WithAHeadlessEmptyPicture) {
    const TestWindow window;
    EXPECT_EQ(window.GetFramebufferLayout().width, 1280u);
    EXPECT_EQ(window.GetFramebufferLayout().height, 720u);
    EXPECT_EQ(window.GetFramebufferLayout().screen.right, 0u);
    EXPECT_EQ(window.GetWindowInfo().type, Core::Frontend::WindowSystemType::Headless);
    EXPECT_EQ(window.GetWindowInfo().render_surface_scale, 1.0f);
}

TEST(EmuWindow, PointsClampIntoThePictureAndMapToItsUnitSquare) {
    Settings::holder.aspect_ratio.SetValue(Settings::AspectRatio::R16_9);
    TestWindow window;
    window.UpdateFrameLayout(1000, 1000); // picture 1000 x 563, pillarboxed vertically
    const auto& screen = window.GetFramebufferLayout().screen;
    ASSERT_GT(screen.top, 0u);
    ASSERT_EQ(screen.left, 0u);
    struct Case {
        std::uint32_t x, y, cx, cy;
    };
    const Case cases[] = {
        {0, 0, screen.left, screen.top},                       // above: top-left
        {500, screen.top - 1, 500, screen.top},                // just above
        {5000, 5000, screen.right - 1, screen.bottom - 1},     // past both
        {screen.right, screen.bottom, screen.right - 1, screen.bottom - 1}, // at the edge
        {10, screen.top + 10, 10, screen.top + 10},            // inside
    };
    for (const Case& c : cases) {
        const auto [cx, cy] = window.ClampToPicture(c.x, c.y);
        EXPECT_EQ(cx, c.cx) << c.x << "," << c.y;
        EXPECT_EQ(cy, c.cy) << c.x << "," << c.y;
    }
    const auto [fx0, fy0] = window.MapToPicture(0, 0);
    EXPECT_EQ(fx0, 0.0f);
    EXPECT_EQ(fy0, 0.0f);
    const auto [fx1, fy1] = window.MapToPicture(5000, 5000);
    EXPECT_LT(fx1, 1.0f);
    EXPECT_LT(fy1, 1.0f);
    EXPECT_FLOAT_EQ(fx1, 999.0f / 1000.0f);
    const auto [fxm, fym] = window.MapToPicture(500, screen.top + screen.GetHeight() / 2);
    EXPECT_NEAR(fxm, 0.5f, 0.002f);
    EXPECT_NEAR(fym, 0.5f, 0.002f);
}

TEST(EmuWindow, AnEmptyPictureClampsToItsCornerWithoutDividingByZero) {
    // Before the first layout update the picture rectangle is all zero.
    const TestWindow window;
    const auto [cx, cy] = window.ClampToPicture(700, 400);
    EXPECT_EQ(cx, 0u);
    EXPECT_EQ(cy, 0u);
    const auto [fx, fy] = window.MapToPicture(700, 400);
    EXPECT_EQ(fx, 0.0f);
    EXPECT_EQ(fy, 0.0f);
}

} // namespace
