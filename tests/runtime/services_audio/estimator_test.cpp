// The cost models: prices of real commands and of each slot's table.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "services/audren/Dsp/Command/data_source.h"
#include "services/audren/Dsp/Command/depop_commands.h"
#include "services/audren/Dsp/Command/mix_commands.h"
#include "services/audren/Dsp/Command/sink_commands.h"
#include "services/audren/Dsp/Command/upsample_command.h"
#include "services/audren/Server/command_processing_time_estimator.h"

namespace vexa::audren {
namespace {

TEST(Estimator, Version1PricesByTheFrameSampleCount) {
  CommandProcessingTimeEstimatorVersion1 v1(240, 2);
  MixCommand mix;
  VolumeRampCommand ramp;
  EXPECT_EQ(v1.Estimate(mix), 2880u);
  EXPECT_EQ(v1.Estimate(ramp), 2822u);
  UpsampleCommand up;
  EXPECT_EQ(v1.Estimate(up), 357915u);
  DepopForMixBuffersCommand depop;
  depop.buffer_count = 3;
  EXPECT_EQ(v1.Estimate(depop), static_cast<std::uint32_t>(3.0f * (240.0f * 8.9f)));
}

TEST(Estimator, GroupedMixRampCountsEntriesWithAVolume) {
  CommandProcessingTimeEstimatorVersion2 v2(240, 8);
  MixRampGroupedCommand g;
  g.count = 8;
  g.prev_volumes = {0.0f, 0.5f, 0.0f, NAN, 0.0f, 1.0f, 0.0f, 0.0f};
  g.volumes = {0.0f, 0.0f, 0.3f, 0.0f, 0.0f, 1.0f, 0.0f, 2.0f};
  EXPECT_EQ(v2.Estimate(g), 8694u);
  // 160 samples against any other count.
  UpsampleCommand up;
  EXPECT_EQ(v2.Estimate(up), 0u);
  EXPECT_EQ(CommandProcessingTimeEstimatorVersion2(160, 8).Estimate(up), 292000u);
}

TEST(Estimator, DataSourcesOfVersion3) {
  CommandProcessingTimeEstimatorVersion3 v3(160, 2);
  PcmInt16DataSourceCommandVersion1 pcm;
  pcm.pitch = 0.0f;
  EXPECT_EQ(v3.Estimate(pcm), 6329u);
  // X = (1.0 x 32768 x q15) x ((48000 / 200) / 160) ~ 1.5 at pitch 1.0.
  pcm.pitch = 32768.0f;
  pcm.sample_rate = 48000;
  const float q15 = 3.0518e-05f;
  const float x = (32768.0f * q15) * ((48000.0f / 200.0f) / 160.0f);
  EXPECT_EQ(v3.Estimate(pcm), static_cast<std::uint32_t>(x * 427.52f + 6329.442f));
  DataSourceVersion2Command v2;
  v2.pitch = 32768.0f;
  v2.sample_rate = 48000;
  v2.sample_format = kSampleFormatAdpcm;
  v2.quality = 2;
  EXPECT_EQ(v3.Estimate(v2), static_cast<std::uint32_t>((x - 1.0f) * 1824.61f + 6517.48f));
  // A format or quality without a model costs 0 and does not end the process.
  v2.sample_format = 3;
  EXPECT_EQ(v3.Estimate(v2), 0u);
  v2.sample_format = kSampleFormatPcmInt16;
  v2.quality = 7;
  EXPECT_EQ(v3.Estimate(v2), 0u);
}

TEST(Estimator, SlotTablesByVersion) {
  CommandProcessingTimeEstimatorVersion3 v3(240, 2);
  CommandProcessingTimeEstimatorVersion4 v4_160(160, 2), v4(240, 2);
  CommandProcessingTimeEstimatorVersion5 v5(240, 2), v5_160(160, 2);
  EstimateInput two, six;
  two.channels = 2;
  six.channels = 6;
  EXPECT_EQ(v4_160.EstimateSlot(kSlotCaptureBuffer, {}), 435u);
  EXPECT_EQ(v4.EstimateSlot(kSlotCaptureBuffer, {}), 5858u);
  EXPECT_EQ(v3.EstimateSlot(kSlotCaptureBuffer, {}), 0u);
  EXPECT_EQ(v3.EstimateSlot(kSlotReverb, two), 25262u);
  EXPECT_EQ(v4.EstimateSlot(kSlotReverb, two), 25262u);
  EXPECT_EQ(v5.EstimateSlot(kSlotReverb, two), 125260u);
  EXPECT_EQ(v5.EstimateSlot(kSlotDelay, six), 12004u);
  EXPECT_EQ(v3.EstimateSlot(kSlotDelay, six), 120042u);
  EXPECT_EQ(v5_160.EstimateSlot(kSlotDelay, six), 82203u);
  for (const CommandProcessingTimeEstimatorVersion1* e : std::vector<const CommandProcessingTimeEstimatorVersion1*>{&v3, &v4, &v5}) {
    UpsampleCommand up;
    EXPECT_EQ(e->Estimate(up), 0u);
    EXPECT_EQ(e->EstimateSlot(kSlotNone, {}), 0u);
  }
  EstimateInput limiter = two;
  limiter.effect_enabled = 1;
  limiter.statistics = 1;
  EXPECT_EQ(v3.EstimateSlot(kSlotLimiterVersion2, limiter), 43549u);
  limiter.statistics = 0;
  EXPECT_EQ(v3.EstimateSlot(kSlotLimiterVersion2, limiter), 39011u);
  limiter.effect_enabled = 0;
  EXPECT_EQ(v3.EstimateSlot(kSlotLimiterVersion1, limiter), 921u);
  BiquadFilterAndMixCommand fm;
  fm.target.has_ramp = 1;
  EXPECT_EQ(v5.Estimate(fm), 6683u);
  EXPECT_EQ(v4.Estimate(fm), 0u);
  DeviceSinkCommand sink;
  sink.input_count = 2;
  EXPECT_EQ(v3.Estimate(sink), 9221u);
  CircularBufferSinkCommand ring;
  ring.input_count = 2;
  EXPECT_EQ(CommandProcessingTimeEstimatorVersion1(240, 2).Estimate(ring), 55u);
}

TEST(Estimator, ModelByRevision) {
  MixRampCommand ramp;
  const struct {
    std::int32_t revision;
    std::uint32_t price;
  } cases[] = {{4, static_cast<std::uint32_t>((240.0f * 14.4f) * 1.2f)}, {5, 2286}, {8, 2459}, {10, 2459}, {11, 2459}};
  for (const auto& c : cases) EXPECT_EQ(make_command_processing_time_estimator(c.revision, 240, 2)->Estimate(ramp), c.price);
  EstimateInput none;
  EXPECT_EQ(make_command_processing_time_estimator(10, 240, 2)->EstimateSlot(kSlotCaptureBuffer, none), 5858u);
  EXPECT_EQ(make_command_processing_time_estimator(8, 240, 2)->EstimateSlot(kSlotCaptureBuffer, none), 0u);
  EXPECT_EQ(make_command_processing_time_estimator(11, 240, 2)->EstimateSlot(kSlotBiquadFilterAndMix, none), 4752u);
}

TEST(EstimatorDeathTest, UnsupportedChannelCountEndsTheProcess) {
  CommandProcessingTimeEstimatorVersion3 v3(240, 2);
  EstimateInput three;
  three.channels = 3;
  EXPECT_DEATH(v3.EstimateSlot(kSlotReverb, three), "unsupported channel count");
}

}  // namespace
}  // namespace vexa::audren
