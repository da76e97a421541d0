#include "services/audren/Dsp/Command/data_source.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "services/audren/Server/audio_renderer_manager.h"
#include "services/audren/Server/command_buffer.h"

namespace vexa::audren {

namespace {

constexpr std::uint32_t kPhases = 128;

// Q15 rows that pin each filter's shape; the rows between are designed to it.
struct PinnedRows {
  std::int16_t phase0[8];
  std::int16_t phase64[8];
};
constexpr PinnedRows kPinned4[3] = {
    {{-68, 32639, 69, -5}, {-1459, 17787, 18151, -1495}},
    {{3195, 26287, 3329, -32}, {-336, 16603, 16848, -332}},
    {{6600, 19426, 6722, 3}, {1221, 15064, 15185, 1266}},
};
constexpr PinnedRows kPinned8[3] = {
    {{-12, 47, -134, 32767, 81, -16, 2, 0}, {-207, 1292, -4674, 19809, 20148, -4719, 1307, -211}},
    {{418, -2538, 6118, 24615, 6298, -2563, 417, 0}, {191, -477, -1847, 18410, 18582, -1784, -505, 196}},
    {{-582, -23, 8740, 16386, 8833, 8, -590, 0}, {-145, -923, 3278, 14107, 14173, 3350, -922, -150}},
};
// Cut-off of each band's filter, as a fraction of the source Nyquist rate.
constexpr double kCutoff[3] = {0.92, 0.72, 0.5};

template <int Taps>
struct Table {
  float rows[kPhases][Taps];
};

// Hann-windowed sinc centred on the middle of each phase's interval, in Q15,
// symmetric: phase p read backwards is phase 127 - p.
template <int Taps>
Table<Taps> Design(double cutoff, const PinnedRows& pinned) {
  Table<Taps> t{};
  const double centre = Taps / 2 - 1;
  for (std::uint32_t p = 0; p < kPhases / 2; ++p) {
    const double f = (p + 0.5) / kPhases;
    double w[Taps];
    double sum = 0;
    for (int k = 0; k < Taps; ++k) {
      const double d = k - centre - f;
      const double x = M_PI * cutoff * d;
      const double sinc = d == 0 ? 1.0 : std::sin(x) / x;
      const double win = 0.5 * (1.0 + std::cos(M_PI * d / (Taps / 2.0)));
      w[k] = sinc * win;
      sum += w[k];
    }
    int q[Taps];
    int total = 0, biggest = 0;
    for (int k = 0; k < Taps; ++k) {
      q[k] = static_cast<int>(std::lround(w[k] / sum * 32768.0));
      total += q[k];
      if (q[k] > q[biggest]) biggest = k;
    }
    q[biggest] += 32768 - total;
    for (int k = 0; k < Taps; ++k) {
      t.rows[p][k] = static_cast<float>(q[k]) / 32768.0f;
      t.rows[kPhases - 1 - p][Taps - 1 - k] = t.rows[p][k];
    }
  }
  for (int k = 0; k < Taps; ++k) {
    t.rows[0][k] = pinned.phase0[k] / 32768.0f;
    t.rows[kPhases - 1][Taps - 1 - k] = t.rows[0][k];
    t.rows[64][k] = pinned.phase64[k] / 32768.0f;
    t.rows[63][Taps - 1 - k] = t.rows[64][k];
  }
  return t;
}

struct Tables {
  Table<4> default_quality[3];
  Table<8> high_quality[3];
  Tables() {
    for (int b = 0; b < 3; ++b) {
      default_quality[b] = Design<4>(kCutoff[b], kPinned4[b]);
      high_quality[b] = Design<8>(kCutoff[b], kPinned8[b]);
    }
  }
};

const Tables& tables() {
  static const Tables t;
  return t;
}

int Band(float ratio) {
  if (ratio <= 1.0f) return 0;
  if (ratio <= std::bit_cast<float>(0x3FAAAA00u)) return 1;
  return 2;
}

std::uint32_t FilterTaps(std::uint8_t quality) { return quality == kQualityHigh ? 8 : 4; }

// Float to s32 as the console converts it: saturating, NaN to 0.
std::int32_t SaturateToS32(float v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483648.0f) return INT32_MAX;
  if (v < -2147483648.0f) return INT32_MIN;
  return static_cast<std::int32_t>(v);
}

std::int16_t SaturateToS16(float v) {
  if (std::isnan(v)) return 0;
  if (v > 32767.0f) return 32767;
  if (v < -32768.0f) return -32768;
  return static_cast<std::int16_t>(v);
}

template <typename T>
T Load(std::uint64_t address, std::uint64_t byte_offset) {
  T v;
  std::memcpy(&v, reinterpret_cast<const std::uint8_t*>(address) + byte_offset, sizeof v);
  return v;
}

// How many samples of one channel the buffer's bytes hold.
std::uint64_t SamplesInBuffer(const WaveBuffer& wb, const DataSourceParameter& p) {
  switch (p.sample_format) {
    case kSampleFormatPcmInt16:
      return p.channel_count ? wb.samples_size / (std::uint64_t{p.channel_count} * 2) : 0;
    case kSampleFormatPcmFloat:
      return p.channel_count ? wb.samples_size / (std::uint64_t{p.channel_count} * 4) : 0;
    case kSampleFormatAdpcm: {
      const std::uint64_t rest = wb.samples_size % 8;
      return wb.samples_size / 8 * 14 + (rest > 1 ? (rest - 1) * 2 : 0);
    }
    default:
      return 0;
  }
}

struct AdpcmDecoder {
  const DataSourceParameter& p;
  VoiceUpdateState& s;
  std::int32_t c0 = 0, c1 = 0;
  std::uint32_t scale = 0;

  std::int32_t Coefficient(std::uint32_t index) const {
    if (p.coefficients == 0 || index >= p.coefficients_size / 2) {
      std::fprintf(stderr, "[audren] Out of bound read for coefficient at index %d\n", static_cast<int>(index));
      return 0;
    }
    return Load<std::int16_t>(p.coefficients, std::uint64_t{index} * 2);
  }
  void SetHeader(std::uint16_t header) {
    s.adpcm_header = header;
    const std::uint32_t predictor = (header >> 4) & 0xF;
    scale = header & 0xF;
    c0 = Coefficient(predictor * 2);
    c1 = Coefficient(predictor * 2 + 1);
  }
  std::int16_t Sample(std::int32_t nibble) {
    const std::int32_t x = (nibble & 8) ? nibble - 16 : nibble;
    const std::int64_t wide = std::int64_t{c0} * s.adpcm_history1 + std::int64_t{c1} * s.adpcm_history2 +
                              (std::int64_t{x} << (scale + 11));
    const auto v = static_cast<std::int32_t>(static_cast<std::uint32_t>(wide));
    const auto r = static_cast<std::int32_t>(static_cast<std::uint32_t>(v) + 1024u) >> 11;
    const auto out = static_cast<std::int16_t>(std::clamp(r, -32768, 32767));
    s.adpcm_history2 = s.adpcm_history1;
    s.adpcm_history1 = out;
    return out;
  }
};

// Decodes min(e - pos, limit) samples from `pos`; negative when pos is past e.
std::int64_t Decode(const WaveBuffer& wb, const DataSourceParameter& p, VoiceUpdateState& s, std::uint64_t pos,
                    std::uint64_t e, std::uint32_t limit, std::int16_t* out) {
  if (p.sample_format != kSampleFormatPcmInt16 && p.sample_format != kSampleFormatPcmFloat &&
      p.sample_format != kSampleFormatAdpcm) {
    std::fprintf(stderr, "[audren] Unsupported sample format %d\n", p.sample_format);
    return -1;
  }
  if (pos > e) return static_cast<std::int64_t>(e) - static_cast<std::int64_t>(pos);
  if (wb.samples == 0 || wb.samples_size == 0 || wb.end < wb.start) return 0;
  const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(e - pos, limit));
  switch (p.sample_format) {
    case kSampleFormatPcmInt16:
      if (p.channel_index >= p.channel_count) return 0;
      for (std::uint32_t k = 0; k < n; ++k)
        out[k] = Load<std::int16_t>(wb.samples, ((pos + k) * p.channel_count + p.channel_index) * 2);
      return n;
    case kSampleFormatPcmFloat:
      if (p.channel_index >= p.channel_count) return 0;
      for (std::uint32_t k = 0; k < n; ++k)
        out[k] = SaturateToS16(Load<float>(wb.samples, ((pos + k) * p.channel_count + p.channel_index) * 4) * 32767.0f);
      return n;
    case kSampleFormatAdpcm: {
      AdpcmDecoder d{p, s};
      if (pos % 14 != 0) d.SetHeader(s.adpcm_header);
      for (std::uint32_t k = 0; k < n; ++k) {
        const std::uint64_t at = pos + k;
        const std::uint64_t frame = at / 14 * 8;
        const std::uint64_t nibble = 2 + at % 14;
        if (at % 14 == 0) d.SetHeader(Load<std::uint8_t>(wb.samples, frame));
        const std::uint8_t byte = Load<std::uint8_t>(wb.samples, frame + nibble / 2);
        out[k] = d.Sample(nibble % 2 == 0 ? byte >> 4 : byte & 0xF);
      }
      s.adpcm_header &= 0xFF;
      return n;
    }
    default:
      return -1;
  }
}

void FinishWaveBuffer(VoiceUpdateState& s, const WaveBuffer& wb, std::uint32_t i, std::uint64_t& played) {
  s.wave_buffer_valid[i] = 0;
  s.loop_count = 0;
  s.wave_buffers_consumed += 1;
  s.wave_buffer_index = (i + 1) % 4;
  if (wb.end_of_stream == 1) played = 0;
}

}  // namespace

const float* ResamplerHelper::Row(float ratio, std::uint8_t quality, std::uint32_t phase) {
  phase = std::min(phase, kPhases - 1);
  const int band = Band(ratio);
  return quality == kQualityHigh ? tables().high_quality[band].rows[phase] : tables().default_quality[band].rows[phase];
}

void ResamplerHelper::Resample(float* output, const std::int16_t* input, float ratio, float& fraction,
                               std::uint32_t count, std::uint8_t quality) {
  if (quality > kQualityLow)
    audren_fatal("ResamplerHelper.Resample: unsupported SampleRateConversionQuality",
                 "runtime/src/services/audren/Server/../Dsp/Command/../ResamplerHelper", 378);
  const std::uint32_t taps = FilterTaps(quality);
  // The reads stay inside the decode scratch even if the phase drifts.
  const std::uint64_t last_index = kMaxDecodeSamples - taps;
  float f = fraction;
  std::uint64_t idx = 0;
  for (std::uint32_t j = 0; j < count; ++j) {
    const std::uint64_t at = std::min(idx, last_index);
    if (quality == kQualityLow) {
      output[j] = static_cast<float>(input[at]);
    } else {
      const auto phase = static_cast<std::uint32_t>(std::max(0, SaturateToS32(f * 128.0f)));
      const float* row = Row(ratio, quality, phase);
      float sum = static_cast<float>(input[at]) * row[0];
      for (std::uint32_t k = 1; k < taps; ++k) sum = sum + static_cast<float>(input[at + k]) * row[k];
      output[j] = std::nearbyint(sum);
    }
    const float t = f + ratio;
    const std::int32_t whole = SaturateToS32(t);
    idx += static_cast<std::uint64_t>(std::max(0, whole));
    f = t - static_cast<float>(whole);
  }
  fraction = f;
}

void DataSourceHelper::DecodeWaveBuffers(std::span<float> output, const DataSourceParameter& p,
                                         std::span<const WaveBuffer, 4> wave_buffers, VoiceUpdateState& s,
                                         std::uint32_t target_rate, std::uint32_t sample_count) {
  if (p.quality > kQualityLow || target_rate == 0) return;
  const float ratio = static_cast<float>(p.source_sample_rate) / static_cast<float>(target_rate) * p.pitch;
  const std::uint32_t taps = FilterTaps(p.quality);
  const std::int32_t need = SaturateToS32(static_cast<float>(sample_count) * ratio + s.fraction);
  if (need < 0 || static_cast<std::uint64_t>(need) + taps > kMaxDecodeSamples) return;

  std::array<std::int16_t, kMaxDecodeSamples> scratch{};
  const bool raw = (p.flags & 2) != 0;
  const std::uint32_t base = raw ? 0 : taps;
  if (!raw) std::copy_n(s.history, taps, scratch.begin());

  std::uint64_t played = s.played_sample_count;
  std::uint32_t decoded = 0;
  while (decoded < static_cast<std::uint32_t>(need)) {
    std::uint32_t i = s.wave_buffer_index;
    if (i >= 4) {
      i = 0;
      s.wave_buffer_index = 0;
      played = 0;
    }
    if (s.wave_buffer_valid[i] != 1) break;
    const WaveBuffer& wb = wave_buffers[i];
    if (s.offset == 0 && p.sample_format == kSampleFormatAdpcm && wb.context != 0 && wb.context_size >= 6) {
      s.adpcm_header = Load<std::uint16_t>(wb.context, 0);
      s.adpcm_history1 = Load<std::int16_t>(wb.context, 2);
      s.adpcm_history2 = Load<std::int16_t>(wb.context, 4);
    }
    std::uint64_t first = wb.start, end = wb.end;
    if (s.loop_count > 0 && wb.loop_start != 0 && wb.loop_start <= wb.loop_end) {
      first = wb.loop_start;
      end = wb.loop_end;
    }
    // The game's loop range is not checked when it queues the buffer: never
    // read past the buffer's samples.
    end = std::min(end, SamplesInBuffer(wb, p));
    const std::uint64_t pos = first + s.offset;
    const std::int64_t n = Decode(wb, p, s, pos, end, static_cast<std::uint32_t>(need) - decoded,
                                  scratch.data() + base + decoded);
    if (n < 0) {
      std::fprintf(stderr, "[audren] Decoding failed, skipping WaveBuffer\n");
      FinishWaveBuffer(s, wb, i, played);
      s.offset = 0;
      continue;
    }
    decoded += static_cast<std::uint32_t>(n);
    played += static_cast<std::uint64_t>(n);
    if (n != 0) {
      s.offset += static_cast<std::uint32_t>(n);
      if (s.offset < end - first) continue;
    }
    const bool nothing = n == 0;
    if (wb.loop == 1) {
      const std::int32_t old = s.loop_count;
      s.loop_count = old + 1;
      if (wb.loop_count >= 0 && (old >= wb.loop_count || nothing)) FinishWaveBuffer(s, wb, i, played);
      s.offset = 0;
      if (nothing) break;
      if (p.flags & 1) played = 0;
    } else {
      FinishWaveBuffer(s, wb, i, played);
      s.offset = 0;
    }
  }

  if (raw) {
    const std::size_t count = std::min<std::size_t>(decoded, output.size());
    for (std::size_t j = 0; j < count; ++j) output[j] = static_cast<float>(scratch[j]);
  } else {
    float fraction = s.fraction;
    if (output.size() >= sample_count) {
      ResamplerHelper::Resample(output.data(), scratch.data(), ratio, fraction, sample_count, p.quality);
    } else {
      // No buffer to write: the voice still advances by a frame.
      std::array<float, kMaxDecodeSamples> sink;
      ResamplerHelper::Resample(sink.data(), scratch.data(), ratio, fraction,
                                std::min<std::uint32_t>(sample_count, kMaxDecodeSamples), p.quality);
    }
    s.fraction = fraction;
    std::copy_n(scratch.begin() + need, taps, s.history);
  }
  s.played_sample_count = played;
}

WaveBuffer ConvertWaveBuffer(WaveBufferInfo& info, int version) {
  WaveBuffer wb;
  wb.samples = info.samples.GetReference(true);
  wb.samples_size = static_cast<std::uint32_t>(info.samples.size);
  if (info.context.address != 0) {
    wb.context = info.context.GetReference(true);
    wb.context_size = static_cast<std::uint32_t>(info.context.size);
  }
  wb.start = info.start;
  wb.end = info.end;
  wb.loop = info.loop;
  wb.end_of_stream = info.end_of_stream;
  if (version == 2) {
    wb.loop_start = info.loop_start;
    wb.loop_end = info.loop_end;
    wb.loop_count = info.loop_count;
  }
  return wb;
}

namespace {

template <typename Command>
void ConvertAll(Command& c, VoiceInfo& voice, int version) {
  for (int w = 0; w < 4; ++w) c.wave_buffers[w] = ConvertWaveBuffer(voice.wave_buffers[w], version);
}

}  // namespace

void RunDataSource(CommandList& list, std::uint16_t output_index, const DataSourceParameter& p,
                   const WaveBuffer* wave_buffers, VoiceUpdateState* state) {
  if (!state) return;
  DataSourceHelper::DecodeWaveBuffers(list.GetBuffer(output_index), p, std::span<const WaveBuffer, 4>(wave_buffers, 4),
                                      *state, list.sample_rate, list.sample_count);
}

void AdpcmDataSourceCommandVersion1::Initialize(CommandBuffer& cb, VoiceInfo& voice, VoiceUpdateState* st,
                                                std::uint16_t m, std::uint32_t node) {
  auto c = std::make_unique<AdpcmDataSourceCommandVersion1>();
  c->enabled = 1;
  c->node_id = node;
  c->output_index = m;
  c->sample_rate = voice.sample_rate;
  c->pitch = voice.pitch;
  ConvertAll(*c, voice, 1);
  c->state = st;
  c->coefficients = voice.data_source_state.GetReference(true);
  c->coefficients_size = voice.data_source_state.size;
  c->flags = voice.flags;
  cb.Append(std::move(c));
}

void AdpcmDataSourceCommandVersion1::Process(CommandList& list) {
  DataSourceParameter p{sample_rate, pitch, coefficients, coefficients_size, 0, 1, flags, kQualityDefault,
                        kSampleFormatAdpcm};
  RunDataSource(list, output_index, p, wave_buffers, state);
}

bool DataSourceVersion2Command::Initialize(CommandBuffer& cb, VoiceInfo& voice, VoiceUpdateState* st,
                                           std::uint16_t m, std::uint16_t channel, std::uint32_t node) {
  std::uint8_t type = 0;
  switch (voice.sample_format) {
    case kSampleFormatPcmInt16: type = 2; break;
    case kSampleFormatPcmFloat: type = 4; break;
    case kSampleFormatAdpcm: type = 6; break;
    default: return false;
  }
  auto c = std::make_unique<DataSourceVersion2Command>();
  c->enabled = 1;
  c->node_id = node;
  c->type = type;
  c->channel_index = channel;
  c->channel_count = voice.channel_count;
  c->sample_format = voice.sample_format;
  c->output_index = static_cast<std::uint16_t>(m + channel);
  c->sample_rate = voice.sample_rate;
  c->pitch = voice.pitch;
  ConvertAll(*c, voice, 2);
  if (voice.sample_format == kSampleFormatAdpcm) {
    c->coefficients = voice.data_source_state.GetReference(true);
    c->coefficients_size = voice.data_source_state.size;
  }
  c->state = st;
  c->flags = voice.flags;
  c->quality = voice.src_quality;
  cb.Append(std::move(c));
  return true;
}

void DataSourceVersion2Command::Process(CommandList& list) {
  DataSourceParameter p{sample_rate, pitch, coefficients, coefficients_size, channel_index, channel_count, flags,
                        quality, sample_format};
  RunDataSource(list, output_index, p, wave_buffers, state);
}

}  // namespace vexa::audren
