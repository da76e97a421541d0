#include "services/audren/Server/Effect/effect_info.h"

#include <algorithm>
#include <cstring>

#include "services/audren/Server/audio_renderer_manager.h"
#include "services/audren/Server/update_reader.h"

namespace vexa::audren {
namespace {


bool valid_channel_count(std::uint16_t n) { return n == 1 || n == 2 || n == 4 || n == 6; }

void put_f32(EffectResultState& s, std::size_t offset, float v) { std::memcpy(s.data() + offset, &v, 4); }

void set_usage_by_enabled(BaseEffect& e) { e.usage_state = e.enabled ? kUsageEnabled : kUsageDisabled; }

}  // namespace

EffectRecord read_effect_record(const std::uint8_t* p) {
  EffectRecord r;
  r.type = p[0];
  r.is_new = p[1];
  r.enabled = p[2];
  r.mix_id = field_at<std::int32_t>(p, 0x04);
  r.work_buffer_address = field_at<std::uint64_t>(p, 0x08);
  r.work_buffer_size = field_at<std::uint64_t>(p, 0x10);
  r.processing_order = field_at<std::int32_t>(p, 0x18);
  std::memcpy(r.parameter, p + 0x20, sizeof r.parameter);
  return r;
}

bool effect_buffers_in_range(const EffectRecord& r, std::int32_t revision, std::uint32_t mix_buffer_count) {
  const std::uint8_t* p = r.parameter;
  std::uint32_t channels = 0, output_at = 0, limit = 6;
  switch (static_cast<EffectType>(r.type)) {
    case EffectType::kBufferMix:
      channels = field_at<std::uint32_t>(p, 0x90), output_at = 0x18, limit = 24;
      break;
    case EffectType::kAuxiliaryBuffer:
    case EffectType::kCaptureBuffer:
      channels = field_at<std::uint32_t>(p, 0x30), output_at = 0x18, limit = 24;
      break;
    case EffectType::kDelay:
    case EffectType::kReverb:
    case EffectType::kReverb3d:
    case EffectType::kLimiter:
    case EffectType::kCompressor:
      channels = field_at<std::uint16_t>(p, 0x0E), output_at = 6;
      break;
    case EffectType::kBiquadFilter:
      channels = revision >= 15 ? p[0x24] : p[0x16], output_at = 6;
      break;
    default: return true;
  }
  // Entries past the table's size make no command: only the used ones count.
  channels = std::min(channels, limit);
  for (std::uint32_t c = 0; c < channels; ++c)
    if (p[c] >= mix_buffer_count || p[output_at + c] >= mix_buffer_count) return false;
  return true;
}

std::uint64_t BaseEffect::GetWorkBuffer(std::int32_t) {
  audren_fatal("GetWorkBuffer is not implemented for this effect", "runtime/src/services/audren/Server/Effect/BaseEffect",
               __LINE__);
}

void BufferMixEffect::UpdateForCommandGeneration() { set_usage_by_enabled(*this); }

ErrorInfo BufferMixEffect::Update(const EffectRecord& r, const PoolMapper&) {
  UpdateCommon(r);
  std::memcpy(params.data(), r.parameter, params.size());
  enabled = r.enabled;
  return {};
}

void RingEffect::UpdateForCommandGeneration() { set_usage_by_enabled(*this); }

std::uint64_t RingEffect::GetWorkBuffer(std::int32_t index) {
  if (index < 0 || index > 1) return 0;
  return work_buffers[index].GetReference(true);
}

std::uint64_t RingEffect::ring_size_bytes() const { return 128 + 4ull * field_at<std::uint32_t>(params.data(), 0x38); }

ErrorInfo AuxiliaryBufferEffect::Update(const EffectRecord& r, const PoolMapper& mapper) {
  UpdateCommon(r);
  std::memcpy(params.data(), r.parameter, params.size());
  enabled = r.enabled;
  if (!buffer_unmapped && !r.is_new) return {};
  const std::uint64_t size = ring_size_bytes();
  bool send_mapped = false, return_mapped = false;
  mapper.Attach(work_buffers[0], field_at<std::uint64_t>(params.data(), 0x40), size, send_mapped);
  const ErrorInfo error = mapper.Attach(work_buffers[1], field_at<std::uint64_t>(params.data(), 0x50), size, return_mapped);
  buffer_unmapped = !send_mapped && !return_mapped;
  if (buffer_unmapped) return error;
  const std::uint64_t s = work_buffers[0].GetReference(false), ret = work_buffers[1].GetReference(false);
  send_info = s ? s + 64 : 0;
  send_samples = s ? s + 128 : 0;
  return_info = ret ? ret + 64 : 0;
  return_samples = ret ? ret + 128 : 0;
  return error;
}

ErrorInfo CaptureBufferEffect::Update(const EffectRecord& r, const PoolMapper& mapper) {
  UpdateCommon(r);
  std::memcpy(params.data(), r.parameter, params.size());
  enabled = r.enabled;
  if (!buffer_unmapped && !r.is_new) return {};
  bool mapped = false;
  const ErrorInfo error = mapper.Attach(work_buffers[0], field_at<std::uint64_t>(params.data(), 0x40), ring_size_bytes(), mapped);
  buffer_unmapped = !mapped;
  if (buffer_unmapped) return error;
  const std::uint64_t c = work_buffers[0].GetReference(false);
  send_info = c;
  send_samples = c ? c + 128 : 0;
  return_info = return_samples = 0;
  return error;
}

template <EffectType T, std::size_t N, std::size_t StatusAt>
void WorkBufferEffect<T, N, StatusAt>::UpdateForCommandGeneration() {
  set_usage_by_enabled(*this);
  parameter_status() = kParameterUpdating;
}

template <EffectType T, std::size_t N, std::size_t StatusAt>
ErrorInfo WorkBufferEffect<T, N, StatusAt>::Update(const EffectRecord& r, const PoolMapper& mapper) {
  if (!valid_channel_count(field_at<std::uint16_t>(r.parameter, 0x0C))) return {};
  this->UpdateCommon(r);
  const std::uint8_t stored = parameter_status();
  std::memcpy(this->params.data(), r.parameter, N);
  if (!valid_channel_count(field_at<std::uint16_t>(r.parameter, 0x0E))) return {};
  this->enabled = r.enabled;
  // The game's status counts only once the state was built.
  if (stored != kParameterUpdating) parameter_status() = stored;
  if (!this->buffer_unmapped && !r.is_new) return {};
  this->usage_state = kUsageNew;
  parameter_status() = kParameterInit;
  bool mapped = false;
  const ErrorInfo error = mapper.Attach(this->work_buffers[0], r.work_buffer_address, r.work_buffer_size, mapped);
  this->buffer_unmapped = !mapped;
  return error;
}

template <EffectType T, std::size_t N, std::size_t StatusAt>
std::uint64_t WorkBufferEffect<T, N, StatusAt>::GetWorkBuffer(std::int32_t) {
  return this->enabled == 1 ? this->work_buffers[0].GetReference(true) : 0;
}

template class WorkBufferEffect<EffectType::kDelay, 53, 0x34>;
template class WorkBufferEffect<EffectType::kReverb, 65, 0x40>;
template class WorkBufferEffect<EffectType::kReverb3d, 73, 0x48>;

void BiquadFilterEffect::UpdateForCommandGeneration() {
  set_usage_by_enabled(*this);
  parameter_status() = kParameterUpdating;
}

ErrorInfo BiquadFilterEffect::Update(const EffectRecord& r, const PoolMapper&) {
  UpdateCommon(r);
  if (float_parameters_) {
    std::memcpy(params.data(), r.parameter, params.size());
  } else {
    params.fill(0);
    std::memcpy(params.data(), r.parameter, 12);
    for (int i = 0; i < 5; ++i) {
      const float c = static_cast<float>(field_at<std::int16_t>(r.parameter, 0x0C + 2 * i)) * (1.0f / 16384.0f);
      std::memcpy(params.data() + 0x10 + 4 * i, &c, 4);
    }
    params[0x24] = r.parameter[0x16];
    params[0x25] = r.parameter[0x17];
  }
  enabled = r.enabled;
  return {};
}

void LimiterEffect::UpdateForCommandGeneration() {
  set_usage_by_enabled(*this);
  parameter_status() = kParameterUpdating;
  params[0x42] = 0;  // statistics reset
}

void LimiterEffect::InitializeResultState(EffectResultState& s) {
  for (int c = 0; c < 6; ++c) {
    put_f32(s, 4 * c, 0.0f);
    put_f32(s, 24 + 4 * c, 1.0f);
  }
}

ErrorInfo LimiterEffect::Update(const EffectRecord& r, const PoolMapper& mapper) {
  UpdateCommon(r);
  std::memcpy(params.data(), r.parameter, params.size());
  enabled = r.enabled;
  if (!buffer_unmapped && !r.is_new) return {};
  usage_state = kUsageNew;
  parameter_status() = kParameterInit;
  bool mapped = false;
  const ErrorInfo error = mapper.Attach(work_buffers[0], r.work_buffer_address, r.work_buffer_size, mapped);
  buffer_unmapped = !mapped;
  return error;
}

std::uint64_t LimiterEffect::GetWorkBuffer(std::int32_t) { return enabled == 1 ? work_buffers[0].GetReference(true) : 0; }

void CompressorEffect::UpdateForCommandGeneration() {
  set_usage_by_enabled(*this);
  parameter_status() = kParameterUpdating;
  params[0x37] = 0;  // statistics reset
}

void CompressorEffect::InitializeResultState(EffectResultState& s) {
  put_f32(s, 0x00, 0.0f);
  put_f32(s, 0x04, 1.0f);
  // The statistics hold six last samples: a larger channel count clears six.
  const std::uint16_t channels = std::min<std::uint16_t>(field_at<std::uint16_t>(params.data(), 0x0E), 6);
  for (std::uint16_t c = 0; c < channels; ++c) put_f32(s, 0x08 + 4 * c, 0.0f);
}

ErrorInfo CompressorEffect::Update(const EffectRecord& r, const PoolMapper&) {
  UpdateCommon(r);
  std::memcpy(params.data(), r.parameter, params.size());
  enabled = r.enabled;
  return {};
}

std::uint64_t CompressorEffect::GetWorkBuffer(std::int32_t) {
  return enabled == 1 ? work_buffers[0].GetReference(true) : 0;
}

std::unique_ptr<BaseEffect> make_effect(std::uint8_t type, std::int32_t revision) {
  switch (static_cast<EffectType>(type)) {
    case EffectType::kBufferMix: return std::make_unique<BufferMixEffect>();
    case EffectType::kAuxiliaryBuffer: return std::make_unique<AuxiliaryBufferEffect>();
    case EffectType::kDelay: return std::make_unique<DelayEffect>();
    case EffectType::kReverb: return std::make_unique<ReverbEffect>();
    case EffectType::kReverb3d: return std::make_unique<Reverb3dEffect>();
    case EffectType::kBiquadFilter: return std::make_unique<BiquadFilterEffect>(revision >= 15);
    case EffectType::kLimiter: return std::make_unique<LimiterEffect>();
    case EffectType::kCaptureBuffer: return std::make_unique<CaptureBufferEffect>();
    case EffectType::kCompressor: return std::make_unique<CompressorEffect>();
    default: return std::make_unique<BaseEffect>();
  }
}

void EffectContext::Setup(std::uint32_t effect_count, std::int32_t revision) {
  effects.clear();
  effects.resize(effect_count);
  for (auto& e : effects) e = std::make_unique<BaseEffect>();
  const std::size_t states = revision >= 9 ? effect_count : 0;
  dsp_result_states.assign(states, EffectResultState{});
  result_states.assign(states, EffectResultState{});
}

}  // namespace vexa::audren
