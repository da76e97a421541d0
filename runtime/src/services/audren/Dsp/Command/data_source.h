#pragma once
// Turning a voice channel's queued wave buffers into one frame of samples:
// PCM16, float and ADPCM decoding, loops, and the polyphase resampler.

#include <cstdint>
#include <memory>
#include <span>

#include "services/audren/Dsp/command_list.h"
#include "services/audren/Server/Voice/voice_info.h"
#include "services/audren/Server/command_buffer.h"

namespace vexa::audren {


enum SampleFormat : std::uint8_t { kSampleFormatPcmInt16 = 2, kSampleFormatPcmFloat = 5, kSampleFormatAdpcm = 6 };
enum SampleRateConversionQuality : std::uint8_t { kQualityDefault = 0, kQualityHigh = 1, kQualityLow = 2 };

// The command's copy of one wave buffer; addresses are host addresses.
struct WaveBuffer {
  std::uint64_t samples = 0;
  std::uint64_t context = 0;
  std::uint32_t samples_size = 0;
  std::uint32_t context_size = 0;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::uint32_t loop_start = 0;
  std::uint32_t loop_end = 0;
  std::int32_t loop_count = -1;
  std::uint8_t loop = 0;
  std::uint8_t end_of_stream = 0;
};

struct DataSourceParameter {
  std::uint32_t source_sample_rate = 0;
  float pitch = 1.0f;
  std::uint64_t coefficients = 0;
  std::uint64_t coefficients_size = 0;
  std::uint32_t channel_index = 0;
  std::uint32_t channel_count = 1;
  std::uint16_t flags = 0;
  std::uint8_t quality = kQualityDefault;
  std::uint8_t sample_format = kSampleFormatPcmInt16;
};

inline constexpr std::uint32_t kMaxDecodeSamples = 16128;

struct ResamplerHelper {
  // `input` holds the filter history followed by the frame's samples.
  static void Resample(float* output, const std::int16_t* input, float ratio, float& fraction, std::uint32_t count,
                       std::uint8_t quality);
  // The filter row for a ratio, quality (0 or 1) and phase; 4 or 8 taps.
  static const float* Row(float ratio, std::uint8_t quality, std::uint32_t phase);
};

struct DataSourceHelper {
  static void DecodeWaveBuffers(std::span<float> output, const DataSourceParameter& parameter,
                                std::span<const WaveBuffer, 4> wave_buffers, VoiceUpdateState& state,
                                std::uint32_t target_rate, std::uint32_t sample_count);
};

// Converts a voice's wave buffer for a command: version 1 drops the loop range.
WaveBuffer ConvertWaveBuffer(WaveBufferInfo& info, int version);

// Runs one data source command's decode into the list's buffer `output_index`.
void RunDataSource(CommandList& list, std::uint16_t output_index, const DataSourceParameter& parameter,
                   const WaveBuffer* wave_buffers, VoiceUpdateState* state);

// The two version-1 PCM commands differ only in type number and sample format.
template <typename Self, std::uint8_t Type, std::uint8_t Format>
class PcmDataSourceVersion1 : public ICommand {
 public:
  static void Initialize(CommandBuffer& cb, VoiceInfo& voice, VoiceUpdateState* state, std::uint16_t mix_buffer_count,
                         std::uint16_t channel, std::uint32_t node_id) {
    auto c = std::make_unique<Self>();
    c->enabled = 1;
    c->node_id = node_id;
    c->output_index = static_cast<std::uint16_t>(mix_buffer_count + channel);
    c->sample_rate = voice.sample_rate;
    c->channel_count = voice.channel_count;
    c->pitch = voice.pitch;
    c->channel_index = channel;
    for (int w = 0; w < 4; ++w) c->wave_buffers[w] = ConvertWaveBuffer(voice.wave_buffers[w], 1);
    c->state = state;
    c->flags = voice.flags;
    cb.Append(std::move(c));
  }
  std::uint8_t GetType() const override { return Type; }
  void Process(CommandList& list) override {
    const DataSourceParameter p{sample_rate, pitch, 0, 0, channel_index, channel_count, flags, kQualityDefault, Format};
    RunDataSource(list, output_index, p, wave_buffers, state);
  }

  std::uint16_t output_index = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t channel_index = 0;
  std::uint32_t channel_count = 0;
  float pitch = 0;
  WaveBuffer wave_buffers[4];
  VoiceUpdateState* state = nullptr;
  std::uint16_t flags = 0;
};

class PcmInt16DataSourceCommandVersion1 final
    : public PcmDataSourceVersion1<PcmInt16DataSourceCommandVersion1, 1, kSampleFormatPcmInt16> {};
class PcmFloatDataSourceCommandVersion1 final
    : public PcmDataSourceVersion1<PcmFloatDataSourceCommandVersion1, 3, kSampleFormatPcmFloat> {};

class AdpcmDataSourceCommandVersion1 final : public ICommand {
 public:
  static void Initialize(CommandBuffer& cb, VoiceInfo& voice, VoiceUpdateState* state, std::uint16_t mix_buffer_count,
                         std::uint32_t node_id);
  std::uint8_t GetType() const override { return 5; }
  void Process(CommandList& list) override;

  std::uint16_t output_index = 0;
  std::uint32_t sample_rate = 0;
  float pitch = 0;
  WaveBuffer wave_buffers[4];
  VoiceUpdateState* state = nullptr;
  std::uint64_t coefficients = 0;
  std::uint64_t coefficients_size = 0;
  std::uint16_t flags = 0;
};

class DataSourceVersion2Command final : public ICommand {
 public:
  // Returns false (and appends nothing) for a sample format without a command.
  static bool Initialize(CommandBuffer& cb, VoiceInfo& voice, VoiceUpdateState* state, std::uint16_t mix_buffer_count,
                         std::uint16_t channel, std::uint32_t node_id);
  std::uint8_t GetType() const override { return type; }
  void Process(CommandList& list) override;

  std::uint8_t type = 2;
  std::uint16_t output_index = 0;
  std::uint32_t sample_rate = 0;
  float pitch = 0;
  WaveBuffer wave_buffers[4];
  VoiceUpdateState* state = nullptr;
  std::uint64_t coefficients = 0;
  std::uint64_t coefficients_size = 0;
  std::uint32_t channel_index = 0;
  std::uint32_t channel_count = 0;
  std::uint16_t flags = 0;
  std::uint8_t sample_format = 0;
  std::uint8_t quality = 0;
};

}  // namespace vexa::audren
