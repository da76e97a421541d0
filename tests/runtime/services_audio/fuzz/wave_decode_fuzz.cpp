// libFuzzer target for the game's wave data: the bytes become PCM16, float or
// ADPCM samples, an ADPCM coefficient table and loop context, and a queue of
// wave buffers with the game's offsets, loop ranges and counts, pitch and
// conversion quality; a few frames are decoded and resampled.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "services/audren/Dsp/Command/data_source.h"
#include "services/audren/Server/audio_renderer_manager.h"

// The decoder admits no quality the resampler refuses: reaching this is a find.
[[noreturn]] void vexa::audren::audren_fatal(const char*, const char*, int) { __builtin_trap(); }

namespace {

struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  template <typename T>
  T Get() {
    T v{};
    if (at < size) std::memcpy(&v, data + at, std::min(sizeof v, size - at));
    at += sizeof v;
    return v;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vexa::audren;
  Reader r{data, size};
  DataSourceParameter p;
  p.source_sample_rate = r.Get<std::uint16_t>() * 4u;
  p.pitch = r.Get<float>();
  p.channel_count = r.Get<std::uint8_t>() % 8;
  p.channel_index = r.Get<std::uint8_t>() % 8;
  p.flags = r.Get<std::uint16_t>();
  p.quality = r.Get<std::uint8_t>() % 3;
  const std::uint8_t formats[4] = {kSampleFormatPcmInt16, kSampleFormatPcmFloat, kSampleFormatAdpcm, 7};
  p.sample_format = formats[r.Get<std::uint8_t>() % 4];
  std::vector<std::int16_t> coef(r.Get<std::uint8_t>() % 20);
  for (auto& c : coef) c = r.Get<std::int16_t>();
  p.coefficients = coef.empty() ? 0 : reinterpret_cast<std::uint64_t>(coef.data());
  p.coefficients_size = coef.size() * 2;
  std::uint8_t context[6];
  for (auto& c : context) c = r.Get<std::uint8_t>();

  VoiceUpdateState state;
  state.wave_buffer_index = r.Get<std::uint8_t>() % 6;
  state.fraction = r.Get<float>();
  state.offset = r.Get<std::uint16_t>();
  state.loop_count = r.Get<std::int8_t>();
  WaveBuffer wb[4];
  for (auto& w : wb) {
    w.start = r.Get<std::uint16_t>();
    w.end = r.Get<std::uint16_t>();
    w.loop_start = r.Get<std::uint16_t>();
    w.loop_end = r.Get<std::uint16_t>();
    w.loop_count = r.Get<std::int8_t>();
    w.loop = r.Get<std::uint8_t>() % 2;
    w.end_of_stream = r.Get<std::uint8_t>() % 2;
    if (r.Get<std::uint8_t>() % 2) {
      w.context = reinterpret_cast<std::uint64_t>(context);
      w.context_size = 6;
    }
  }
  for (auto& v : state.wave_buffer_valid) v = r.Get<std::uint8_t>() % 2;
  // The rest of the input is the sample data every buffer points into.
  std::vector<std::uint8_t> samples(data + std::min(r.at, size), data + size);
  for (auto& w : wb) {
    w.samples = samples.empty() ? 0 : reinterpret_cast<std::uint64_t>(samples.data());
    w.samples_size = static_cast<std::uint32_t>(samples.size());
  }
  std::vector<float> out(240);
  for (int frame = 0; frame < 3; ++frame)
    DataSourceHelper::DecodeWaveBuffers(out, p, wb, state, 48000, static_cast<std::uint32_t>(out.size()));
  return 0;
}
