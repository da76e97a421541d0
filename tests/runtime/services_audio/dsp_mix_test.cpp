// Gain, ramp, biquad, clear, depop and performance commands, checked against
// independent references written here.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "services/audren/Dsp/Command/depop_commands.h"
#include "services/audren/Dsp/Command/mix_commands.h"
#include "dsp_frame_support.h"
#include "services/audren/Server/command_buffer.h"

namespace vexa::audren {
namespace {

using test::Frame;

TEST(DspMix, RampsStepByRepeatedAdditionAndRoundTiesToEven) {
  Frame f(4, 3);
  for (int k = 0; k < 4; ++k) f.buf(0)[k] = 100.0f;
  VolumeRampCommand::Initialize(f.cb, 1, 0, 1, 0.0f, 1.0f);
  VoiceUpdateState state;
  MixRampCommand::Initialize(f.cb, 1, 0, 2, 0.0f, 1.0f, &state, 5);
  f.Run();
  EXPECT_EQ(std::vector<float>(f.buf(1), f.buf(1) + 4), (std::vector<float>{0, 25, 50, 75}));
  EXPECT_EQ(std::vector<float>(f.buf(2), f.buf(2) + 4), (std::vector<float>{0, 25, 50, 75}));
  EXPECT_EQ(state.last_samples[5], 75.0f);

  // 2.5 and 3.5 round to 2 and 4; MixCommand adds onto what is there.
  Frame g(2, 2);
  g.buf(0)[0] = 5.0f;
  g.buf(0)[1] = 7.0f;
  g.buf(1)[0] = 10.0f;
  MixCommand::Initialize(g.cb, 1, 0, 1, 0.5f);
  MixCommand::Initialize(g.cb, 1, 7, 1, 0.5f);  // input outside the list: nothing
  g.Run();
  EXPECT_EQ(g.buf(1)[0], 12.0f);
  EXPECT_EQ(g.buf(1)[1], 4.0f);
}

TEST(DspMix, GroupedEntryWithBothVolumesZeroIsSkippedAndItsSlotCleared) {
  Frame f(4, 4);
  for (int k = 0; k < 4; ++k) f.buf(0)[k] = 8.0f;
  for (int k = 0; k < 4; ++k) f.buf(2)[k] = 1.0f;
  VoiceUpdateState state;
  state.last_samples[1] = 9.0f;
  const float prev[3] = {1.0f, 0.0f, -0.0f};
  const float vol[3] = {1.0f, 0.0f, 2.0f};
  MixRampGroupedCommand::Initialize(f.cb, 1, 3, 0, 1, prev, vol, &state);
  f.Run();
  for (int k = 0; k < 4; ++k) EXPECT_EQ(f.buf(1)[k], 8.0f);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(f.buf(2)[k], 1.0f);  // untouched
  EXPECT_EQ(state.last_samples[0], 8.0f);
  EXPECT_EQ(state.last_samples[1], 0.0f);
  // -0.0 -> 2.0 is mixed: 0, 4, 8, 12 times 8.
  EXPECT_EQ(f.buf(3)[3], 12.0f);
  EXPECT_EQ(state.last_samples[2], 12.0f);
}

TEST(DspMix, ZeroSampleCountStillClearsTheLastSampleSlots) {
  Frame f(0, 2);
  VoiceUpdateState state;
  for (float& s : state.last_samples) s = 3.0f;
  MixRampCommand::Initialize(f.cb, 1, 0, 1, 1.0f, 1.0f, &state, 0);
  const float v[2] = {1.0f, 1.0f};
  MixRampGroupedCommand::Initialize(f.cb, 1, 2, 0, 0, v, v, &state);
  FilterAndMixTarget t{&state, 4, 1.0f, 1.0f, 1, 1};
  BiquadFilterState fs, saved;
  BiquadFilterAndMixCommand::Initialize(f.cb, 1, 0, 1, BiquadFilterParameter{}, &fs, &saved, t, true);
  // Slot numbers outside the 24 slots are never written.
  MixRampCommand::Initialize(f.cb, 1, 0, 1, 1.0f, 1.0f, &state, 24);
  MixRampCommand::Initialize(f.cb, 1, 0, 1, 1.0f, 1.0f, &state, -1);
  f.Run();
  EXPECT_EQ(state.last_samples[0], 0.0f);
  EXPECT_EQ(state.last_samples[1], 0.0f);
  EXPECT_EQ(state.last_samples[4], 0.0f);
  EXPECT_EQ(state.last_samples[23], 3.0f);
}

// Q14-quantised second-order Butterworth low-pass at 0.1 of Nyquist; a1 and
// a2 carry the sign the filter adds.
BiquadFilterParameter Butter2() {
  const double k = std::tan(M_PI * 0.1 / 2.0);
  const double norm = 1.0 / (1.0 + std::sqrt(2.0) * k + k * k);
  const double b0 = k * k * norm;
  const double a1 = 2.0 * (k * k - 1.0) * norm;
  const double a2 = (1.0 - std::sqrt(2.0) * k + k * k) * norm;
  auto q = [](double v) { return static_cast<float>(std::nearbyint(v * 16384.0) / 16384.0); };
  BiquadFilterParameter p;
  p.enable = 1;
  p.b[0] = q(b0);
  p.b[1] = q(2 * b0);
  p.b[2] = q(b0);
  p.a[0] = -q(a1);
  p.a[1] = -q(a2);
  return p;
}

std::vector<float> Signal(std::uint32_t n) {
  std::vector<float> x(n);
  std::uint32_t seed = 12345;
  for (auto& v : x) {
    seed = seed * 1664525u + 1013904223u;
    v = static_cast<float>(static_cast<std::int16_t>(seed >> 16));
  }
  return x;
}

// The textbook transposed direct form in double: y = b*x - a*y with a
// leading 1, as lfilter computes it.
std::vector<double> LFilter(const BiquadFilterParameter& p, const std::vector<float>& x) {
  const double b0 = p.b[0], b1 = p.b[1], b2 = p.b[2], a1 = -double(p.a[0]), a2 = -double(p.a[1]);
  double z1 = 0, z2 = 0;
  std::vector<double> y(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    y[i] = b0 * x[i] + z1;
    z1 = b1 * x[i] - a1 * y[i] + z2;
    z2 = b2 * x[i] - a2 * y[i];
  }
  return y;
}

TEST(DspBiquad, FormsMatchADoubleReferenceAndOneTapEqualsTheSingleFilter) {
  const std::uint32_t n = 480;
  const auto p = Butter2();
  const auto x = Signal(n);
  const auto ref = LFilter(p, x);

  Frame f(n, 4);
  for (std::uint32_t k = 0; k < n; ++k) f.buf(0)[k] = f.buf(1)[k] = f.buf(2)[k] = x[k];
  BiquadFilterState single, multi[1], chain[2];
  for (float& v : single.state) v = 77.0f;  // needs-init clears it
  BiquadFilterCommand::Initialize(f.cb, 1, 0, 1, &single, p, true);
  const std::uint8_t not_init[2] = {0, 0};
  MultiTapBiquadFilterCommand::Initialize(f.cb, 0, &p, 1, multi, 2, 2, not_init, 1);
  // Two taps in series: the second tap is an identity filter, so the chain is DF1.
  BiquadFilterParameter identity;
  identity.b[0] = 1.0f;
  const BiquadFilterParameter taps[2] = {p, identity};
  MultiTapBiquadFilterCommand::Initialize(f.cb, 0, taps, 2, chain, 0, 3, not_init, 1);
  f.Run();
  double worst2 = 0, worst1 = 0;
  for (std::uint32_t k = 0; k < n; ++k) {
    EXPECT_EQ(std::bit_cast<std::uint32_t>(f.buf(1)[k]), std::bit_cast<std::uint32_t>(f.buf(2)[k])) << k;
    worst2 = std::max(worst2, std::fabs(f.buf(1)[k] - ref[k]));
    worst1 = std::max(worst1, std::fabs(f.buf(3)[k] - ref[k]));
  }
  EXPECT_LT(worst2, 0.05);
  EXPECT_LT(worst1, 0.05);
  EXPECT_EQ(single.state[2], 0.0f);  // only the first two elements are used
  EXPECT_EQ(single.state[0], multi[0].state[0]);
}

TEST(DspBiquad, FilterAndMixGivesEveryDestinationTheSameFilteredSignal) {
  const std::uint32_t n = 240;
  const auto p = Butter2();
  const auto x = Signal(n);
  const auto ref = LFilter(p, x);
  Frame f(n, 4);
  for (std::uint32_t k = 0; k < n; ++k) f.buf(0)[k] = x[k];
  VoiceUpdateState state;
  BiquadFilterState fs, saved;
  for (float& v : fs.state) v = 0.0f;
  const float vols[3] = {1.0f, 0.5f, 0.25f};
  for (int d = 0; d < 3; ++d) {
    FilterAndMixTarget t{&state, d, vols[d], vols[d], 1, static_cast<std::uint8_t>(d == 0)};
    BiquadFilterAndMixCommand::Initialize(f.cb, 1, 0, static_cast<std::uint16_t>(1 + d), p, &fs, &saved, t, false);
  }
  f.Run();
  for (std::uint32_t k = 0; k < n; ++k)
    for (int d = 0; d < 3; ++d)
      EXPECT_NEAR(f.buf(1 + d)[k], std::nearbyint(ref[k] * vols[d]), 1.0) << d << " " << k;
  EXPECT_EQ(state.last_samples[2], f.buf(3)[n - 1]);

  // Two filters in series through the multi-tap form with the identity as second filter.
  Frame g(n, 2);
  for (std::uint32_t k = 0; k < n; ++k) g.buf(0)[k] = x[k];
  BiquadFilterParameter identity;
  identity.b[0] = 1.0f;
  BiquadFilterState s0, s1, c0, c1;
  FilterAndMixTarget t{&state, 0, 2.0f, 2.0f, 0, 1};
  MultiTapBiquadFilterAndMixCommand::Initialize(g.cb, 1, 0, 1, p, identity, &s0, &s1, &c0, &c1, t, true, true);
  g.Run();
  for (std::uint32_t k = 0; k < n; ++k) EXPECT_NEAR(g.buf(1)[k], std::nearbyint(ref[k] * 2.0), 1.0) << k;
}

TEST(DspDepop, DecaysTheRemainderToItsFixedPoint) {
  struct Case {
    std::uint32_t rate;
    std::vector<float> first;
    float remainder;
  };
  for (const Case& c : {Case{48000, {-96, -92, -89, -86, -83}, -13.0f}, Case{32000, {-94, -89, -84}, -8.0f}}) {
    Frame f(240, 3, c.rate);
    std::vector<float> depop = {-100.0f, 0.0f, -0.0f};
    for (std::uint32_t k = 0; k < 3; ++k) f.buf(k)[0] = 1.0f;
    DepopForMixBuffersCommand::Initialize(f.cb, 1, 0, 3, c.rate, depop);
    f.Run();
    for (std::size_t j = 0; j < c.first.size(); ++j) EXPECT_EQ(f.buf(0)[j], (j == 0 ? 1.0f : 0.0f) + c.first[j]);
    EXPECT_EQ(f.buf(0)[239], c.remainder);
    EXPECT_EQ(depop[0], c.remainder);
    EXPECT_EQ(f.buf(1)[0], 1.0f);  // 0.0 and -0.0 leave the buffer alone
    EXPECT_EQ(f.buf(2)[0], 1.0f);
    EXPECT_EQ(f.buf(2)[1], 0.0f);
    // The remainder stays.
    DepopForMixBuffersCommand::Initialize(f.cb, 1, 0, 1, c.rate, depop);
    std::fill(f.data.begin(), f.data.end(), 0.0f);
    f.Run();
    EXPECT_EQ(f.buf(0)[100], c.remainder);
    EXPECT_EQ(depop[0], c.remainder);
  }
}

TEST(DspDepop, PrepareMovesTheSlotsIntoTheDepopBufferAndClearZeroesEveryBuffer) {
  Frame f(4, 4);
  std::fill(f.data.begin(), f.data.end(), 5.0f);
  VoiceUpdateState state;
  state.last_samples[0] = 3.0f;
  state.last_samples[1] = 0.0f;
  state.last_samples[2] = std::nanf("");
  state.last_samples[3] = 7.0f;  // beyond the destination count
  std::vector<float> depop(5, 1.0f);
  ClearMixBufferCommand::Initialize(f.cb);
  DepopPrepareCommand::Initialize(f.cb, &state, depop, 3, 2, 1, true);
  DepopPrepareCommand::Initialize(f.cb, &state, depop, 4, 0, 1, false);  // disabled: skipped
  f.Run();
  for (float v : f.data) EXPECT_EQ(v, 0.0f);
  EXPECT_EQ(depop[2], 4.0f);
  EXPECT_EQ(depop[3], 1.0f);
  EXPECT_TRUE(std::isnan(depop[4]));
  EXPECT_EQ(state.last_samples[0], 0.0f);
  EXPECT_EQ(state.last_samples[2], 0.0f);
  EXPECT_EQ(state.last_samples[3], 7.0f);

  // A destination beyond the depop buffer keeps its slot.
  state.last_samples[0] = 2.0f;
  DepopPrepareCommand::Initialize(f.cb, &state, depop, 1, 100, 1, true);
  f.Run();
  EXPECT_EQ(state.last_samples[0], 2.0f);
}

TEST(DspPerformance, StartAndEndWriteTheEntryFieldsInsideTheArea) {
  Frame f(4, 1);
  std::uint32_t area[6] = {};
  area[3] = 10;
  PerformanceEntryAddresses e{area, 6, 4, 12, 8};
  f.list.processing_start_time = 0;
  PerformanceCommand::Initialize(f.cb, 1, e, PerformanceCommand::Start);
  PerformanceCommand::Initialize(f.cb, 1, e, PerformanceCommand::End);
  PerformanceEntryAddresses outside{area, 6, 24, 400, 1u << 31};
  PerformanceCommand::Initialize(f.cb, 1, outside, PerformanceCommand::End);
  f.Run();
  EXPECT_NE(area[1], 0u);
  EXPECT_EQ(area[3], 11u);
  EXPECT_LT(area[2], 1000000u);
  EXPECT_EQ(area[5], 0u);
}

}  // namespace
}  // namespace vexa::audren
