// The performance HUD's frame-time ring and its summary.
#include <gtest/gtest.h>

#include <memory>

#include "gfx/frame_time_ring.h"

using vexa::gfx::FrameTimeRing;
using vexa::gfx::FrameTimeSummary;

namespace {

std::unique_ptr<FrameTimeRing> ring() { return std::make_unique<FrameTimeRing>(); }

TEST(FrameTimeRing, ShortWindowNeedsTwoFrames) {
  auto r = ring();
  FrameTimeSummary s = r->summarize(10.0);
  EXPECT_FALSE(s.valid);
  r->add(9.0, 12);  // older than 0.5 s
  r->add(9.9, 10);
  s = r->summarize(10.0);
  EXPECT_FALSE(s.valid);
  EXPECT_EQ(s.fps + s.mean_ms + s.max_ms + s.low1_fps, 0.0);
  r->add(10.0, 20);
  s = r->summarize(10.0);
  ASSERT_TRUE(s.valid);
  EXPECT_DOUBLE_EQ(s.mean_ms, 15);
  EXPECT_NEAR(s.fps, 66.7, 0.05);
  EXPECT_DOUBLE_EQ(s.max_ms, 20);
  EXPECT_DOUBLE_EQ(s.low1_fps, 1000.0 / 20) << "the slowest of three";
  EXPECT_FALSE(r->summarize(11.0).valid) << "all older than 0.5 s";
}

TEST(FrameTimeRing, OnePercentLowAveragesTheSlowestHundredth) {
  struct Case {
    int n;
    double want;
  } cases[] = {{99, 1000.0 / 50}, {250, 1000.0 / 45}};  // d = 1: the 50 ms frame; d = 2: 50 and 40
  for (const Case& c : cases) {
    auto r = ring();
    for (int i = 0; i < c.n; ++i) {
      const double ms = i == 3 ? 50 : i == 7 ? 40 : 10;
      r->add(10.0 + i * (4.0 / c.n), ms);
    }
    const FrameTimeSummary s = r->summarize(14.0);
    ASSERT_TRUE(s.valid) << c.n;
    EXPECT_DOUBLE_EQ(s.low1_fps, c.want) << c.n;
  }
}

TEST(FrameTimeRing, KeepsTheNewest2048WithinFiveSeconds) {
  auto r = ring();
  for (int i = 0; i < 2049; ++i) r->add(1.0 + i * 1e-3, i);
  EXPECT_EQ(r->count, 2048u);
  EXPECT_DOUBLE_EQ(r->samples[r->head].frame_ms, 1) << "the first sample went";
  EXPECT_DOUBLE_EQ(r->samples[(r->head + 2047) & 2047].frame_ms, 2048);

  auto edge = ring();
  edge->add(1.0, 5);
  edge->add(2.0, 5);
  edge->add(6.0, 5);  // exactly 5 s after the first: it stays
  EXPECT_EQ(edge->count, 3u);
  edge->add(6.5, 5);  // the first is now older
  EXPECT_EQ(edge->count, 3u);
  EXPECT_DOUBLE_EQ(edge->samples[edge->head].time, 2.0);
  edge->add(100.0, 5);
  EXPECT_EQ(edge->count, 1u) << "the new sample is never dropped";
  edge->reset();
  EXPECT_EQ(edge->count, 0u);
  EXPECT_FALSE(edge->summarize(100.0).valid);
}

}  // namespace
