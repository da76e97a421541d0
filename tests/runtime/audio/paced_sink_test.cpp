// The paced sink on a clock the test moves.

#include <gtest/gtest.h>

#include "audio/sink_internal.h"
#include "audio_test_support.h"

namespace vexa::audio {
namespace {

using test::LogCapture;
using test::ManualClock;

TEST(PacedSink, AcceptsAtMost120MillisecondsAhead) {
  ManualClock clock;
  PacedSink sink(0);
  EXPECT_EQ(sink.write(nullptr, 100), 0u);  // not open: nothing taken, nothing dropped
  ASSERT_TRUE(sink.open(48000, 2));
  EXPECT_EQ(sink.write(nullptr, 10000), 5760u);
  EXPECT_EQ(sink.write(nullptr, 10000), 0u);
  SinkStats s = sink.stats();
  EXPECT_EQ(s.frames_written, 20100u);
  EXPECT_EQ(s.frames_accepted, 5760u);
  EXPECT_EQ(s.frames_dropped, 4240u + 10000u);
  EXPECT_EQ(s.queued_frames_peak, 5760u);
  EXPECT_EQ(s.rate, 48000u);
  clock.advance_ms(10);
  EXPECT_EQ(sink.queued(), 5760u - 480u);
  EXPECT_EQ(sink.write(nullptr, 1000), 480u);  // room for what the clock played
}

TEST(PacedSink, DetunedClock) {
  for (const auto& [ppm, expected] : {std::pair{0.0, 48000.0}, std::pair{1000.0, 48048.0}}) {
    ManualClock clock;
    PacedSink sink(ppm);
    ASSERT_TRUE(sink.open(48000, 6));
    std::uint64_t accepted = sink.write(nullptr, 4800);
    for (int i = 0; i < 100; ++i) {
      clock.advance_ms(10);
      accepted += sink.write(nullptr, 4800);
    }
    const double played = static_cast<double>(accepted) - sink.queued();
    EXPECT_NEAR(played, expected, 1.0) << "ppm " << ppm;
  }
}

TEST(PacedSink, UnsupportedFormatAnswersFalseButStaysOpen) {
  ManualClock clock;
  PacedSink sink(0);
  EXPECT_FALSE(sink.open(48000, 1));
  EXPECT_EQ(sink.write(nullptr, 100), 100u);
  EXPECT_FALSE(sink.open(0, 2));
  EXPECT_EQ(sink.write(nullptr, 100), 0u);  // rate 0 takes nothing
  EXPECT_TRUE(sink.open(44100, 2));
}

TEST(PacedSink, OneUnderrunPerDryEpisode) {
  LogCapture log;
  ManualClock clock;
  PacedSink sink(0);
  ASSERT_TRUE(sink.open(48000, 2));
  sink.write(nullptr, 480);
  clock.advance_ms(20);
  EXPECT_EQ(sink.queued(), 0u);
  EXPECT_EQ(sink.queued(), 0u);
  EXPECT_EQ(sink.stats().underruns, 1u);
  EXPECT_EQ(log.count("paced sink: underrun #1, 0.02 s after the first frame (480 frames written)"), 1);
  sink.write(nullptr, 480);
  clock.advance_ms(5);
  EXPECT_EQ(sink.queued(), 240u);
  clock.advance_ms(100);
  sink.stats();
  EXPECT_EQ(log.count("paced sink: underrun #2, 0.12 s after the first frame (960 frames written)"), 1);
  EXPECT_EQ(log.count("paced sink: underrun #"), 2);
  EXPECT_EQ(sink.stats().queued_frames_low, 0u);
}

TEST(PacedSink, LowestBacklogAfterWarmUp) {
  ManualClock clock;
  PacedSink sink(0);
  ASSERT_TRUE(sink.open(48000, 2));
  sink.write(nullptr, 5760);
  for (int i = 0; i < 60; ++i) {
    clock.advance_ms(10);
    sink.write(nullptr, i == 55 ? 0 : 480);  // one short block dips the backlog
  }
  const SinkStats s = sink.stats();
  EXPECT_EQ(s.underruns, 0u);
  EXPECT_EQ(s.queued_frames_low, 5760u - 480u - 480u);
}

TEST(PacedSink, CloseLogsOnlyWhenOpenAndKeepsDraining) {
  LogCapture log;
  ManualClock clock;
  PacedSink sink(0);
  sink.close();
  EXPECT_EQ(log.count("sink paced:"), 0);
  ASSERT_TRUE(sink.open(48000, 2));
  sink.write(nullptr, 960);
  sink.close();
  EXPECT_EQ(log.count("sink paced: written 960, accepted 960, dropped 0"), 1);
  clock.advance_ms(30);
  EXPECT_EQ(sink.queued(), 0u);
  EXPECT_EQ(sink.stats().underruns, 1u);
}

}  // namespace
}  // namespace vexa::audio
