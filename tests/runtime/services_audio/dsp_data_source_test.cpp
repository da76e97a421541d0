// Wave buffer decoding and resampling, checked against references written
// here from the filter rows and the ADPCM formula, and against libsamplerate.

#include <gtest/gtest.h>
#include <samplerate.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "services/audren/Dsp/Command/data_source.h"
#include "services/audren/Server/command_buffer.h"

namespace vexa::audren {
namespace {

// Phase 0 and phase 64 rows (Q15) of each band, default then high quality.
const std::vector<std::vector<std::vector<int>>> kRows4 = {
    {{-68, 32639, 69, -5}, {-1459, 17787, 18151, -1495}},
    {{3195, 26287, 3329, -32}, {-336, 16603, 16848, -332}},
    {{6600, 19426, 6722, 3}, {1221, 15064, 15185, 1266}}};
const std::vector<std::vector<std::vector<int>>> kRows8 = {
    {{-12, 47, -134, 32767, 81, -16, 2, 0}, {-207, 1292, -4674, 19809, 20148, -4719, 1307, -211}},
    {{418, -2538, 6118, 24615, 6298, -2563, 417, 0}, {191, -477, -1847, 18410, 18582, -1784, -505, 196}},
    {{-582, -23, 8740, 16386, 8833, 8, -590, 0}, {-145, -923, 3278, 14107, 14173, 3350, -922, -150}}};

std::vector<std::int16_t> Noise(std::size_t n, std::uint32_t seed) {
  std::vector<std::int16_t> v(n);
  for (auto& x : v) {
    seed = seed * 1103515245u + 12345u;
    x = static_cast<std::int16_t>(seed >> 16);
  }
  return v;
}

TEST(DspResampler, MatchesAFloat32ReferenceBitForBit) {
  const auto input = Noise(kMaxDecodeSamples, 7);
  for (std::uint8_t quality : {kQualityDefault, kQualityHigh}) {
    for (float ratio : {1.0f, 0.5f, 1.5f, 2.0f}) {
      const auto& rows = quality == kQualityHigh ? kRows8 : kRows4;
      const int band = ratio <= 1.0f ? 0 : ratio <= 1.33331299f ? 1 : 2;
      std::vector<float> out(240);
      float f = 0.0f;
      ResamplerHelper::Resample(out.data(), input.data(), ratio, f, 240, quality);
      float rf = 0.0f;
      std::size_t idx = 0;
      for (int j = 0; j < 240; ++j) {
        const int phase = static_cast<int>(rf * 128.0f);
        ASSERT_TRUE(phase == 0 || phase == 64);
        const auto& row = rows[band][phase == 0 ? 0 : 1];
        float sum = 0.0f;
        for (std::size_t k = 0; k < row.size(); ++k) {
          const float term = static_cast<float>(input[idx + k]) * (static_cast<float>(row[k]) / 32768.0f);
          sum = k == 0 ? term : sum + term;
        }
        ASSERT_EQ(out[j], std::nearbyint(sum)) << int(quality) << " " << ratio << " " << j;
        const float t = rf + ratio;
        idx += static_cast<std::size_t>(t);
        rf = t - std::trunc(t);
      }
      EXPECT_EQ(f, rf);
    }
  }
  // Low quality holds the sample at the integer position.
  std::vector<float> out(240);
  float f = 0.25f;
  ResamplerHelper::Resample(out.data(), input.data(), 0.75f, f, 240, kQualityLow);
  float rf = 0.25f;
  std::size_t idx = 0;
  for (int j = 0; j < 240; ++j) {
    ASSERT_EQ(out[j], static_cast<float>(input[idx]));
    const float t = rf + 0.75f;
    idx += static_cast<std::size_t>(t);
    rf = t - std::trunc(t);
  }
}

TEST(DspResampler, TablesAreQ15AndSymmetric) {
  for (std::uint8_t quality : {kQualityDefault, kQualityHigh})
    for (float ratio : {1.0f, 1.2f, 1.4f}) {
      const int taps = quality == kQualityHigh ? 8 : 4;
      for (std::uint32_t p = 0; p < 128; ++p) {
        const float* a = ResamplerHelper::Row(ratio, quality, p);
        const float* b = ResamplerHelper::Row(ratio, quality, 127 - p);
        for (int k = 0; k < taps; ++k) {
          EXPECT_EQ(a[k], b[taps - 1 - k]);
          EXPECT_EQ(a[k] * 32768.0f, std::trunc(a[k] * 32768.0f));
        }
      }
    }
}

// A voice of one mono buffer at `rate`, decoded frame by frame.
struct Voice {
  std::vector<std::int16_t> pcm;
  WaveBuffer wb[4];
  VoiceUpdateState state;
  DataSourceParameter p;
  Voice(std::vector<std::int16_t> samples, std::uint32_t rate) : pcm(std::move(samples)) {
    wb[0].samples = reinterpret_cast<std::uint64_t>(pcm.data());
    wb[0].samples_size = static_cast<std::uint32_t>(pcm.size() * 2);
    wb[0].end = static_cast<std::uint32_t>(pcm.size());
    state.wave_buffer_valid[0] = 1;
    p.source_sample_rate = rate;
  }
  std::vector<float> Frame(std::uint32_t n, float fill = 0.0f) {
    std::vector<float> out(n, fill);
    DataSourceHelper::DecodeWaveBuffers(out, p, wb, state, 48000, n);
    return out;
  }
};

TEST(DspDataSource, ThirtyTwoToFortyEightNeedsOneSixtyAndFramesJoinUp) {
  const auto pcm = Noise(4000, 3);
  Voice a(pcm, 32000), b(pcm, 32000);
  const auto first = a.Frame(240);
  EXPECT_EQ(a.state.offset, 160u);
  EXPECT_EQ(a.state.played_sample_count, 160u);
  const auto second = a.Frame(240);
  const auto whole = b.Frame(480);
  for (int j = 0; j < 240; ++j) {
    ASSERT_EQ(first[j], whole[j]) << j;
    ASSERT_EQ(second[j], whole[240 + j]) << j;
  }
  EXPECT_EQ(a.state.fraction, b.state.fraction);
  EXPECT_EQ(a.state.offset, b.state.offset);

  // A negative pitch writes nothing and the voice does not move.
  a.p.pitch = -1.0f;
  const auto kept = a.Frame(240, 9.0f);
  for (float v : kept) ASSERT_EQ(v, 9.0f);
  EXPECT_EQ(a.state.offset, b.state.offset);
}

TEST(DspDataSource, SineAtThirtyTwoKilohertzIsCloseToLibsamplerate) {
  const int in_n = 32000 / 4, out_n = 48000 / 4;
  std::vector<std::int16_t> pcm(in_n);
  std::vector<float> src_in(in_n);
  for (int i = 0; i < in_n; ++i) {
    src_in[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * 1000.0 * i / 32000.0));
    pcm[i] = static_cast<std::int16_t>(std::lround(src_in[i] * 32767.0));
  }
  Voice v(pcm, 32000);
  std::vector<float> ours;
  for (int f = 0; f < out_n / 240; ++f) {
    const auto frame = v.Frame(240);
    ours.insert(ours.end(), frame.begin(), frame.end());
  }
  // The filters run a few source samples behind: align by delaying the
  // reference's input by whole source samples.
  double best = -1e9;
  for (int delay = 0; delay <= 8; ++delay) {
    std::vector<float> delayed(delay, 0.0f);
    delayed.insert(delayed.end(), src_in.begin(), src_in.end());
    std::vector<float> ref(out_n);
    SRC_DATA d{};
    d.data_in = delayed.data();
    d.data_out = ref.data();
    d.input_frames = static_cast<long>(delayed.size());
    d.output_frames = out_n;
    d.src_ratio = 1.5;
    ASSERT_EQ(src_simple(&d, SRC_SINC_BEST_QUALITY, 1), 0);
    double sig = 0, err = 0;
    for (int j = 2000; j < 10000; ++j) {
      const double r = ref[j] * 32767.0, o = ours[j];
      sig += r * r;
      err += (o - r) * (o - r);
    }
    best = std::max(best, 10 * std::log10(sig / err));
  }
  EXPECT_GE(best, 40.0);
  RecordProperty("snr_db", std::to_string(best));
}

TEST(DspDataSource, LoopsPlayTheRangeCountPlusOneTimesWithinTheBuffer) {
  Voice v({1, 2, 3, 4}, 48000);
  v.p.flags = 2;  // raw samples
  v.wb[0].loop = 1;
  v.wb[0].loop_count = 2;
  const auto out = v.Frame(16, -1.0f);
  const std::vector<float> want = {1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4, -1, -1, -1, -1};
  EXPECT_EQ(out, want);
  EXPECT_EQ(v.state.wave_buffer_valid[0], 0);
  EXPECT_EQ(v.state.wave_buffers_consumed, 1u);

  // A loop range past the samples is cut to the buffer.
  Voice w({1, 2, 3, 4}, 48000);
  w.p.flags = 2;
  w.wb[0].loop = 1;
  w.wb[0].loop_count = 1;
  w.wb[0].loop_start = 2;
  w.wb[0].loop_end = 100000;
  EXPECT_EQ(w.Frame(8, -1.0f), (std::vector<float>{1, 2, 3, 4, 3, 4, -1, -1}));
}

TEST(DspDataSource, FailingBuffersAreSkippedOneMessageEach) {
  Voice v({1, 2, 3, 4}, 48000);
  v.p.flags = 2;
  for (int w = 0; w < 3; ++w) {
    v.wb[w] = v.wb[0];
    v.wb[w].start = 10;
    v.wb[w].end = 12;
    v.state.wave_buffer_valid[w] = 1;
  }
  testing::internal::CaptureStderr();
  v.Frame(8);
  const std::string err = testing::internal::GetCapturedStderr();
  std::size_t count = 0;
  for (std::size_t at = err.find("[audren] Decoding failed, skipping WaveBuffer\n"); at != std::string::npos;
       at = err.find("[audren] Decoding failed, skipping WaveBuffer\n", at + 1))
    ++count;
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(v.state.wave_buffers_consumed, 3u);
  EXPECT_EQ(v.state.wave_buffer_index, 3u);
}

// The ADPCM formula, written independently.
struct AdpcmRef {
  std::vector<std::int16_t> coef;
  int h1 = 0, h2 = 0;
  int Step(int header, int nibble) {
    const int pred = header >> 4, scale = header & 15;
    const long c0 = 2 * pred < static_cast<int>(coef.size()) ? coef[2 * pred] : 0;
    const long c1 = 2 * pred + 1 < static_cast<int>(coef.size()) ? coef[2 * pred + 1] : 0;
    const long x = nibble >= 8 ? nibble - 16 : nibble;
    const auto v = static_cast<std::int32_t>(c0 * h1 + c1 * h2 + x * (1L << (scale + 11)));
    int s = (v + 1024) >> 11;
    s = std::min(32767, std::max(-32768, s));
    h2 = h1;
    h1 = s;
    return s;
  }
};

struct AdpcmVoice {
  std::vector<std::uint8_t> bytes;
  std::vector<std::int16_t> coef;
  std::uint8_t context[6] = {};
  WaveBuffer wb[4];
  VoiceUpdateState state;
  DataSourceParameter p;
  explicit AdpcmVoice(std::vector<std::uint8_t> b, std::vector<std::int16_t> c) : bytes(std::move(b)), coef(c) {
    wb[0].samples = reinterpret_cast<std::uint64_t>(bytes.data());
    wb[0].samples_size = static_cast<std::uint32_t>(bytes.size());
    wb[0].end = static_cast<std::uint32_t>(bytes.size() / 8 * 14);
    state.wave_buffer_valid[0] = 1;
    p.source_sample_rate = 48000;
    p.sample_format = kSampleFormatAdpcm;
    p.flags = 2;
    p.coefficients = reinterpret_cast<std::uint64_t>(coef.data());
    p.coefficients_size = coef.size() * 2;
  }
  std::vector<float> Frame(std::uint32_t n) {
    std::vector<float> out(n, -99999.0f);
    DataSourceHelper::DecodeWaveBuffers(out, p, wb, state, 48000, n);
    return out;
  }
};

TEST(DspAdpcm, EveryNibbleAtEveryScaleMatchesTheFormula) {
  const std::vector<std::int16_t> coef = {4096, -2048, 2047, 0, 0, 0, 0, 0};
  for (int scale = 0; scale <= 11; ++scale) {
    std::vector<std::uint8_t> bytes;
    for (int frame = 0; frame < 3; ++frame) {
      bytes.push_back(static_cast<std::uint8_t>(((frame % 2) << 4) | scale));
      for (int i = 0; i < 7; ++i) bytes.push_back(static_cast<std::uint8_t>((2 * i + frame) % 16 << 4 | (2 * i + 1 + frame * 3) % 16));
    }
    AdpcmVoice v(bytes, coef);
    const auto out = v.Frame(42);
    AdpcmRef ref{coef};
    for (int s = 0; s < 42; ++s) {
      const int header = bytes[s / 14 * 8];
      const int nib_at = 2 + s % 14;
      const int byte = bytes[s / 14 * 8 + nib_at / 2];
      ASSERT_EQ(out[s], ref.Step(header, nib_at % 2 == 0 ? byte >> 4 : byte & 15)) << scale << " " << s;
    }
    EXPECT_EQ(v.state.adpcm_history1, ref.h1);
    EXPECT_EQ(v.state.adpcm_history2, ref.h2);
  }
}

TEST(DspAdpcm, MidFrameStartUsesTheStoredHeaderAndLoopsReloadTheContext) {
  std::vector<std::uint8_t> bytes(24);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 5);
  bytes[8] = 0x00;  // frame 1 header: predictor 0, scale 0
  bytes[16] = 0x12;
  const std::vector<std::int16_t> coef = {1024, 512, 3000, -1000};
  AdpcmVoice v(bytes, coef);
  v.wb[0].start = 20;
  v.state.adpcm_header = 0x13;  // predictor 1, scale 3
  v.state.adpcm_history1 = 100;
  v.state.adpcm_history2 = -50;
  const auto out = v.Frame(10);
  AdpcmRef ref{coef, 100, -50};
  for (int s = 20; s < 30; ++s) {
    const int header = s < 28 ? 0x13 : bytes[16];
    const int nib_at = 2 + s % 14;
    const int byte = bytes[s / 14 * 8 + nib_at / 2];
    ASSERT_EQ(out[s - 20], ref.Step(header, nib_at % 2 == 0 ? byte >> 4 : byte & 15)) << s;
  }

  // A looping buffer with a context starts every pass from the same state.
  AdpcmVoice w(bytes, coef);
  w.wb[0].end = 14;
  w.wb[0].loop = 1;
  const std::int16_t ctx[3] = {0x17, 300, -200};
  std::memcpy(w.context, ctx, 6);
  w.wb[0].context = reinterpret_cast<std::uint64_t>(w.context);
  w.wb[0].context_size = 6;
  const auto looped = w.Frame(28);
  for (int s = 0; s < 14; ++s) EXPECT_EQ(looped[s], looped[14 + s]) << s;
  AdpcmRef first{coef, 300, -200};
  EXPECT_EQ(looped[0], first.Step(bytes[0], bytes[1] >> 4));
}

TEST(DspAdpcm, PredictorBeyondTheTableReadsZeroAndSaysSo) {
  std::vector<std::uint8_t> bytes(8, 0x77);
  bytes[0] = 0x52;  // predictor 5 of a two-entry table
  AdpcmVoice v(bytes, {1000, 1000});
  testing::internal::CaptureStderr();
  const auto out = v.Frame(3);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[audren] Out of bound read for coefficient at index 10\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[audren] Out of bound read for coefficient at index 11\n"), std::string::npos) << err;
  // Without coefficients every sample is the scaled nibble alone: 7 << 13 >> 11.
  for (float s : out) EXPECT_EQ(s, 28.0f);
}

struct OneEstimator final : ICommandProcessingTimeEstimator {
  std::uint32_t Estimate(const ICommand&) const override { return 1; }
};

TEST(DspDataSource, CommandsWriteTheirChannelIntoTheVoiceChannelBuffer) {
  std::vector<std::int16_t> stereo = {10, -10, 20, -20, 30, -30, 40, -40};
  VoiceInfo voice;
  voice.sample_rate = 48000;
  voice.channel_count = 2;
  voice.pitch = 1.0f;
  voice.flags = 2;
  voice.wave_buffers[0].samples.forced = reinterpret_cast<std::uint64_t>(stereo.data());
  voice.wave_buffers[0].samples.size = stereo.size() * 2;
  voice.wave_buffers[0].end = 4;
  voice.wave_buffers[0].loop_end = 3;
  for (std::uint8_t format : {std::uint8_t{0}, std::uint8_t{2}}) {
    std::vector<float> buffers(4 * 4, 7.0f);
    CommandList list(4, 48000, buffers.data(), buffers.size(), 4);
    OneEstimator estimator;
    CommandBuffer cb(list, estimator);
    VoiceUpdateState states[2];
    states[0].wave_buffer_valid[0] = states[1].wave_buffer_valid[0] = 1;
    voice.sample_format = 7;
    EXPECT_FALSE(DataSourceVersion2Command::Initialize(cb, voice, &states[0], 2, 0, 5));
    voice.sample_format = kSampleFormatPcmInt16;
    if (format == 0) {
      PcmInt16DataSourceCommandVersion1::Initialize(cb, voice, &states[0], 2, 0, 5);
      PcmInt16DataSourceCommandVersion1::Initialize(cb, voice, &states[1], 2, 1, 5);
    } else {
      ASSERT_TRUE(DataSourceVersion2Command::Initialize(cb, voice, &states[0], 2, 0, 5));
      ASSERT_TRUE(DataSourceVersion2Command::Initialize(cb, voice, &states[1], 2, 1, 5));
    }
    ASSERT_EQ(list.commands.size(), 2u);
    EXPECT_EQ(list.commands[0]->GetType(), format == 0 ? 1 : 2);
    for (auto& c : list.commands) c->Process(list);
    EXPECT_EQ(std::vector<float>(buffers.begin() + 8, buffers.begin() + 12), (std::vector<float>{10, 20, 30, 40}));
    EXPECT_EQ(std::vector<float>(buffers.begin() + 12, buffers.end()), (std::vector<float>{-10, -20, -30, -40}));
    EXPECT_EQ(buffers[0], 7.0f);
  }
}

}  // namespace
}  // namespace vexa::audren
