#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/settings.h"
#include "core/frontend/framebuffer_layout.h"

using Core::Frontend::ComputeFrameLayout;
using Settings::AspectRatio;

namespace {

struct Expected {
    std::uint32_t left, top, right, bottom;
};

// The picture rectangle in exact rational arithmetic: picture height over
// width is num/den; halves round away from zero.
Expected ExactLayout(std::uint64_t w, std::uint64_t h, AspectRatio aspect) {
    std::uint64_t num = 9;
    std::uint64_t den = 16;
    switch (aspect) {
    case AspectRatio::R4_3:
        num = 3, den = 4;
        break;
    case AspectRatio::R21_9:
        num = 9, den = 21;
        break;
    case AspectRatio::R16_10:
        num = 10, den = 16;
        break;
    case AspectRatio::Stretch:
        num = h, den = w;
        break;
    default:
        break;
    }
    const auto round_div = [](std::uint64_t a, std::uint64_t b) { return (2 * a + b) / (2 * b); };
    std::uint64_t pw = 0;
    std::uint64_t ph = 0;
    if (h * den < w * num) { // the height limits the picture
        pw = round_div(h * den, num);
        ph = h;
    } else {
        pw = w;
        ph = round_div(w * num, den);
    }
    if (num * w > den * h) { // the surface is relatively wider: centre horizontally
        const auto left = static_cast<std::uint32_t>((w - pw) / 2);
        return {left, 0, static_cast<std::uint32_t>(left + pw), static_cast<std::uint32_t>(ph)};
    }
    const auto top = static_cast<std::uint32_t>((h - ph) / 2);
    return {0, top, static_cast<std::uint32_t>(pw), static_cast<std::uint32_t>(top + ph)};
}

void ExpectLayout(std::uint32_t w, std::uint32_t h, AspectRatio aspect, const Expected& e) {
    Settings::holder.aspect_ratio.SetValue(aspect);
    const auto layout = ComputeFrameLayout(w, h);
    SCOPED_TRACE(testing::Message() << w << "x" << h << " " << Settings::CanonicalName(aspect));
    EXPECT_EQ(layout.width, w);
    EXPECT_EQ(layout.height, h);
    EXPECT_EQ(layout.screen.left, e.left);
    EXPECT_EQ(layout.screen.top, e.top);
    EXPECT_EQ(layout.screen.right, e.right);
    EXPECT_EQ(layout.screen.bottom, e.bottom);
    EXPECT_FALSE(layout.flag);
}

} // namespace

TEST(FrameLayout, ListedSizes) {
    struct Row {
        std::uint32_t w, h;
        AspectRatio aspect;
        Expected e;
    };
    const std::vector<Row> rows{
        {1920, 1080, AspectRatio::R16_9, {0, 0, 1920, 1080}},
        {1280, 720, AspectRatio::R4_3, {160, 0, 1120, 720}},
        {2560, 1080, AspectRatio::R16_9, {320, 0, 2240, 1080}},
        {1920, 1200, AspectRatio::R16_9, {0, 60, 1920, 1140}},
        {1000, 1000, AspectRatio::R21_9, {0, 285, 1000, 714}},
        {1920, 1200, AspectRatio::R16_10, {0, 0, 1920, 1200}},
        {1337, 421, AspectRatio::Stretch, {0, 0, 1337, 421}},
        // w = 8 mod 16: 1288 * 9/16 = 724.5 rounds away from zero.
        {1288, 1000, AspectRatio::R16_9, {0, 137, 1288, 862}},
    };
    for (const auto& r : rows) {
        ExpectLayout(r.w, r.h, r.aspect, r.e);
        EXPECT_EQ(ExactLayout(r.w, r.h, r.aspect).top, r.e.top) << "reference disagrees";
    }
    // Values outside the list use 16:9.
    Settings::holder.aspect_ratio.Assign(static_cast<AspectRatio>(9));
    EXPECT_EQ(Core::Frontend::AspectRatioValue(static_cast<AspectRatio>(9), 1.0f), 0.5625f);
    EXPECT_EQ(Core::Frontend::AspectRatioValue(AspectRatio::R21_9, 1.0f), 9.0f / 21.0f);
    EXPECT_EQ(Core::Frontend::AspectRatioValue(AspectRatio::Stretch, 0.3f), 0.3f);
}

TEST(FrameLayout, CommonWindowSizes) {
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes{
        {640, 480},   {800, 600},   {1024, 768},  {1280, 720},  {1280, 800},  {1280, 1024},
        {1366, 768},  {1440, 900},  {1600, 900},  {1680, 1050}, {1920, 1080}, {1920, 1200},
        {2560, 1080}, {2560, 1440}, {2560, 1600}, {2880, 1800}, {3440, 1440}, {3840, 1600},
        {3840, 2160}, {5120, 1440}, {5120, 2880}, {7680, 4320}, {720, 1280},  {1080, 2400},
        {1, 1},       {1, 1000},    {1000, 1},
    };
    for (const auto aspect : {AspectRatio::R16_9, AspectRatio::R4_3, AspectRatio::R21_9,
                              AspectRatio::R16_10, AspectRatio::Stretch}) {
        for (const auto& [w, h] : sizes) {
            ExpectLayout(w, h, aspect, ExactLayout(w, h, aspect));
        }
    }
}

TEST(FrameLayout, SweepAgreesWithExactArithmetic) {
    int mismatches = 0;
    for (const auto aspect : {AspectRatio::R16_9, AspectRatio::R4_3, AspectRatio::R21_9,
                              AspectRatio::R16_10, AspectRatio::Stretch}) {
        Settings::holder.aspect_ratio.SetValue(aspect);
        for (std::uint32_t w = 320; w <= 4000; w += 7) {
            for (std::uint32_t h = 200; h <= 2400; h += 13) {
                const auto layout = ComputeFrameLayout(w, h);
                const Expected e = ExactLayout(w, h, aspect);
                if (layout.screen.left != e.left || layout.screen.top != e.top ||
                    layout.screen.right != e.right || layout.screen.bottom != e.bottom) {
                    if (++mismatches <= 5) {
                        ADD_FAILURE() << w << "x" << h << " " << Settings::CanonicalName(aspect)
                                      << ": got " << layout.screen.left << "," << layout.screen.top
                                      << "," << layout.screen.right << "," << layout.screen.bottom
                                      << " expected " << e.left << "," << e.top << "," << e.right
                                      << "," << e.bottom;
                    }
                }
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
}

TEST(FrameLayout, ZeroSizedSurfaceGivesAnEmptyPicture) {
    const auto layout = ComputeFrameLayout(0, 720);
    EXPECT_EQ(layout.width, 0u);
    EXPECT_EQ(layout.height, 720u);
    EXPECT_EQ(layout.screen.GetWidth(), 0u);
    EXPECT_EQ(layout.screen.GetHeight(), 0u);
}
