// The upsampler: its filter tables against a double-precision evaluation,
// phase and history across frames, slot allocation and output placement.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "services/audren/Dsp/Command/upsample_command.h"
#include "services/audren/Server/command_buffer.h"

namespace vexa::audren {
namespace {

struct OneEstimator final : ICommandProcessingTimeEstimator {
  std::uint32_t Estimate(const ICommand&) const override { return 1; }
};

TEST(Upsampler, TablesMatchTheWindowedSinc) {
  const double pi = 3.14159265358979323846;
  for (std::uint32_t t = 1; t <= 5; ++t) {
    const float* c = UpsamplerHelper::Coefficients(t);
    ASSERT_NE(c, nullptr);
    for (int k = 0; k < 20; ++k) {
      const double x = (9 - k) + t / 6.0;
      const double sinc = std::sin(pi * x) / (pi * x);
      const double u = x / 20 + 0.5;
      const double w = 0.09 * std::cos(4 * pi * u) + (-0.5 * std::cos(2 * pi * u) + 0.41);
      EXPECT_NEAR(c[k], sinc * w, 1e-6) << t << " " << k;
    }
  }
  EXPECT_EQ(UpsamplerHelper::Coefficients(0), nullptr);
  EXPECT_EQ(UpsamplerHelper::Coefficients(6), nullptr);
}

TEST(Upsampler, ImpulseComesOutAtSixtyAndFramesJoin) {
  std::vector<float> in(80, 0.0f);
  in[0] = 1000.0f;
  for (std::uint32_t i = 1; i < in.size(); ++i) in[i] = std::sin(0.3f * i) * 5000.0f;
  UpsamplerState whole;
  std::vector<float> out_whole(480);
  UpsamplerHelper::Upsample(out_whole, in, 480, 40, whole);
  EXPECT_EQ(whole.Scale, 6.0f);
  EXPECT_EQ(out_whole[60], 1000.0f);
  // Pushes before the impulse reaches history sample 9 output silence.
  for (int i = 0; i < 60; i += 6) EXPECT_EQ(out_whole[i], 0.0f) << i;
  EXPECT_NE(out_whole[61], 0.0f);

  UpsamplerState split;
  std::vector<float> a(240), b(240);
  UpsamplerHelper::Upsample(a, std::span<const float>(in).first(40), 240, 40, split);
  UpsamplerHelper::Upsample(b, std::span<const float>(in).subspan(40), 240, 40, split);
  for (int i = 0; i < 240; ++i) {
    EXPECT_EQ(a[i], out_whole[i]) << i;
    EXPECT_EQ(b[i], out_whole[240 + i]) << i;
  }
}

TEST(Upsampler, EachRateConsumesItsWholeFrame) {
  for (std::uint32_t n : {40u, 80u, 160u}) {
    // A ramp: the last pushed input sits at history 19 after one frame.
    std::vector<float> in(n);
    for (std::uint32_t i = 0; i < n; ++i) in[i] = static_cast<float>(i + 1);
    UpsamplerState s;
    std::vector<float> out(240);
    UpsamplerHelper::Upsample(out, in, 240, n, s);
    EXPECT_EQ(s.history[19], static_cast<float>(n)) << n;
    EXPECT_EQ(s.phase, 0) << n;
  }
  // An unknown count leaves silence and no state behind.
  UpsamplerState s;
  std::vector<float> in(240, 1.0f), out(240, 7.0f);
  UpsamplerHelper::Upsample(out, in, 240, 240, s);
  EXPECT_EQ(s.initialized, 0);
  for (float v : out) EXPECT_EQ(v, 0.0f);
}

TEST(Upsampler, FifthAllocationOfFourSlotsIsNullAndSlotsReturn) {
  std::vector<float> area(4 * kUpsamplerSlotFloats);
  UpsamplerManager m(area.data(), 4);
  std::vector<UpsamplerHandle> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(m.Allocate());
    ASSERT_NE(held.back(), nullptr);
    EXPECT_EQ(held.back()->samples, area.data() + i * kUpsamplerSlotFloats);
  }
  EXPECT_EQ(m.Allocate(), nullptr);
  held[1].reset();
  auto again = m.Allocate();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->index, 1u);
  UpsamplerManager none(nullptr, 4);
  EXPECT_EQ(none.Allocate(), nullptr);
}

TEST(Upsampler, CommandWritesByInputPositionWithinTheSlot) {
  // 8 mix buffers of 160 samples; the sink's inputs are buffers 6 and 7,
  // which by mix index would lie past the slot's 1440 floats.
  const std::uint32_t n = 160, count = 8;
  std::vector<float> mix(std::size_t{n} * count, 0.0f);
  for (std::uint32_t i = 0; i < n; ++i) {
    mix[6 * n + i] = 100.0f;
    mix[7 * n + i] = -200.0f;
  }
  std::vector<float> area(kUpsamplerSlotFloats + 16, 12345.0f);
  UpsamplerManager m(area.data(), 1);
  auto up = m.Allocate();
  CommandList list(n, 32000, mix.data(), mix.size(), count);
  OneEstimator est;
  CommandBuffer cb(list, est);
  const std::uint8_t inputs[6] = {2, 3, 0, 0, 0, 0};
  UpsampleCommand::Initialize(cb, 4, up.get(), 2, inputs, count, n, 32000, 9);
  ASSERT_EQ(list.commands.size(), 1u);
  EXPECT_EQ(list.commands[0]->GetType(), 17);
  EXPECT_EQ(up->inputs, (std::vector<std::uint16_t>{6, 7}));
  for (int frame = 0; frame < 2; ++frame) list.commands[0]->Process(list);
  // Steady after the filter's delay: a constant comes out near itself.
  EXPECT_NEAR(area[239], 100.0f, 1.0f);
  EXPECT_NEAR(area[240 + 239], -200.0f, 2.0f);
  for (std::size_t i = kUpsamplerSlotFloats; i < area.size(); ++i) EXPECT_EQ(area[i], 12345.0f);
}

}  // namespace
}  // namespace vexa::audren
