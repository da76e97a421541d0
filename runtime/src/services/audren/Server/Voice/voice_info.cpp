#include "services/audren/Server/Voice/voice_info.h"

#include <cstring>

#include "services/audren/Server/update_reader.h"

namespace vexa::audren {

BiquadFilterParameter fixed_filter(const std::uint8_t* p) {
  BiquadFilterParameter f;
  f.enable = p[0];
  const float q14 = 1.0f / 16384.0f;
  for (int i = 0; i < 3; ++i) f.b[i] = static_cast<float>(field_at<std::int16_t>(p, 2 + 2 * i)) * q14;
  for (int i = 0; i < 2; ++i) f.a[i] = static_cast<float>(field_at<std::int16_t>(p, 8 + 2 * i)) * q14;
  return f;
}

std::uint64_t voice_record_size(std::int32_t revision) { return revision >= 15 ? 392 : 368; }

VoiceRecord read_voice_record(const std::uint8_t* p, std::int32_t revision) {
  VoiceRecord r;
  const bool wide = revision >= 15;
  const std::size_t shift = wide ? 24 : 0;
  r.id = field_at<std::uint32_t>(p, 0x00);
  r.node_id = field_at<std::uint32_t>(p, 0x04);
  r.is_new = p[0x08];
  r.in_use = p[0x09];
  r.play_state = p[0x0A];
  r.sample_format = p[0x0B];
  r.sample_rate = field_at<std::uint32_t>(p, 0x0C);
  r.priority = field_at<std::int32_t>(p, 0x10);
  r.sorting_order = field_at<std::int32_t>(p, 0x14);
  r.channel_count = field_at<std::uint32_t>(p, 0x18);
  r.pitch = field_at<float>(p, 0x1C);
  r.volume = field_at<float>(p, 0x20);
  if (wide) {
    std::memcpy(&r.biquad[0], p + 0x24, 24);
    std::memcpy(&r.biquad[1], p + 0x3C, 24);
  } else {
    r.biquad[0] = fixed_filter(p + 0x24);
    r.biquad[1] = fixed_filter(p + 0x30);
  }
  r.wave_buffer_count = field_at<std::uint32_t>(p, 0x3C + shift);
  r.wave_buffer_index = field_at<std::uint32_t>(p, 0x40 + shift);
  r.state_address = field_at<std::uint64_t>(p, 0x48 + shift);
  r.state_size = field_at<std::uint64_t>(p, 0x50 + shift);
  r.mix_id = field_at<std::int32_t>(p, 0x58 + shift);
  r.splitter_id = field_at<std::int32_t>(p, 0x5C + shift);
  std::memcpy(r.wave_buffers, p + 0x60 + shift, sizeof r.wave_buffers);
  std::memcpy(r.channel_resource_ids, p + 0x140 + shift, sizeof r.channel_resource_ids);
  r.clear_dropped = p[0x158 + shift];
  r.flush_count = p[0x159 + shift];
  r.flags = field_at<std::uint16_t>(p, 0x15C + shift);
  r.src_quality = p[0x15E + shift];
  return r;
}

std::uint32_t adpcm_bytes(std::int32_t n) {
  const std::int32_t q = n / 14, r = n % 14;
  const std::int64_t bytes = r == 0 ? 8ll * q : 8ll * q + r / 2 + r % 2 + 1;
  return static_cast<std::uint32_t>(bytes);
}

void VoiceInfo::Reset() {
  is_new = 0;
  voice_dropped = data_source_state_unmapped = wave_buffer_unmapped = flush_count = 0;
  priority = 255;
  sample_format = 0;
  sample_rate = channel_count = 0;
  id = node_id = 0;
  mix_id = 0x7FFFFFFF;
  play_state = kPlayStopped;
  pitch = volume = previous_volume = 0;
  biquad[0] = biquad[1] = BiquadFilterParameter{};
  wave_buffer_count = wave_buffer_index = 0;
  data_source_state = AddressInfo{};
  splitter_id = -1;
  for (auto& w : wave_buffers) w = WaveBufferInfo{};
}

ErrorInfo VoiceInfo::UpdateParameters(const VoiceRecord& r, const PoolMapper& mapper, const BehaviourInfo& behaviour) {
  const std::int32_t rev = behaviour.revision_number();
  in_use = 1;
  id = static_cast<std::int32_t>(r.id);
  node_id = static_cast<std::int32_t>(r.node_id);
  previous_play_state = play_state;
  switch (r.play_state) {
    case 0: play_state = kPlayStarted; break;
    case 2: play_state = kPlayPaused; break;
    case 1:
      if (play_state != kPlayStopped) play_state = kPlayStopRequested;
      break;
    default: break;  // no rule for it: the voice keeps its state
  }
  src_quality = r.src_quality;
  priority = r.priority;
  sorting_order = r.sorting_order;
  sample_rate = r.sample_rate;
  sample_format = r.sample_format;
  channel_count = r.channel_count;
  pitch = r.pitch;
  volume = r.volume;
  biquad[0] = r.biquad[0];
  biquad[1] = r.biquad[1];
  wave_buffer_count = r.wave_buffer_count;
  wave_buffer_index = r.wave_buffer_index;
  if (rev >= 5) flush_count = static_cast<std::uint8_t>(flush_count + r.flush_count);
  mix_id = r.mix_id;
  splitter_id = rev >= 2 ? r.splitter_id : -1;
  std::memcpy(channel_resource_ids, r.channel_resource_ids, sizeof channel_resource_ids);
  flags = rev >= 5 ? r.flags : 0;
  if (r.clear_dropped == 1) voice_dropped = 0;
  if (r.state_address == data_source_state.address && r.state_size == data_source_state.size) return {};
  bool mapped = false;
  const ErrorInfo error = mapper.Attach(data_source_state, r.state_address, r.state_size, mapped);
  data_source_state_unmapped = mapped ? 0 : 1;
  return error;
}

void VoiceInfo::UpdateWaveBuffers(const VoiceRecord& r, bool is_new_voice, std::span<VoiceUpdateState* const> states,
                                  const PoolMapper& mapper, const BehaviourInfo& behaviour,
                                  std::vector<ErrorInfo>& errors) {
  errors.clear();
  if (is_new_voice) {
    for (auto& w : wave_buffers) w = WaveBufferInfo{};
    for (VoiceUpdateState* s : states) std::memset(s->wave_buffer_valid, 0, sizeof s->wave_buffer_valid);
  }
  for (int w = 0; w < 4; ++w) {
    const bool valid = !states.empty() && states[0]->wave_buffer_valid[w] != 0;
    UpdateWaveBuffer(wave_buffers[w], r.wave_buffers[w], sample_format, valid, mapper, behaviour, errors);
  }
}

bool VoiceInfo::IsSampleOffsetValid(const WaveBufferRecord& r, std::uint8_t format) {
  switch (format) {
    case 2: return std::uint64_t{r.start} * 2 <= r.size && std::uint64_t{r.end} * 2 <= r.size;
    case 5: return std::uint64_t{r.start} * 4 <= r.size && std::uint64_t{r.end} * 4 <= r.size;
    case 6:
      return adpcm_bytes(static_cast<std::int32_t>(r.start)) <= r.size &&
             adpcm_bytes(static_cast<std::int32_t>(r.end)) <= r.size;
    default: return false;  // no decoder for it: the buffer is refused
  }
}

void VoiceInfo::UpdateWaveBuffer(WaveBufferInfo& info, const WaveBufferRecord& r, std::uint8_t format, bool dsp_valid,
                                 const PoolMapper& mapper, const BehaviourInfo& behaviour,
                                 std::vector<ErrorInfo>& errors) {
  if (!dsp_valid && info.sent_to_dsp && info.samples.address != 0) info.samples = AddressInfo{};
  if (r.sent_to_server == 1 && wave_buffer_unmapped == 0) return;
  if (!IsSampleOffsetValid(r, format)) {
    errors.push_back({kResultUnmappedAddress, 0, r.address});
    return;
  }
  info.sent_to_dsp = 0;
  info.start = r.start;
  info.end = r.end;
  info.loop = r.loop;
  info.end_of_stream = r.end_of_stream;
  info.loop_start = r.loop_start;
  info.loop_end = r.loop_end;
  info.loop_count = r.loop_count;
  bool mapped = false;
  const ErrorInfo samples = mapper.Attach(info.samples, r.address, r.size, mapped);
  if (samples.code != 0) errors.push_back(samples);
  wave_buffer_unmapped = mapped ? 0 : 1;
  if (format == 6 && behaviour.revision_number() >= 2 && r.context_address != 0) {
    bool context_mapped = false;
    const ErrorInfo context = mapper.Attach(info.context, r.context_address, r.context_size, context_mapped);
    if (context.code != 0) {
      errors.push_back(context);
      if (!behaviour.force_mapping()) wave_buffer_unmapped = 1;
    }
  } else {
    info.context = AddressInfo{};
  }
}

}  // namespace vexa::audren
