#include "services/audren/Dsp/Command/mix_commands.h"

#include <cmath>
#include <cstring>
#include <memory>

#include "services/audren/Server/command_buffer.h"

namespace vexa::audren {

namespace {

// Ramps from `prev` towards `next` by repeated addition of the step, so the
// last sample of the frame uses prev + (n - 1) steps.
class Ramp {
 public:
  Ramp(float prev, float next, std::uint32_t n) : gain_(prev), step_((next - prev) / static_cast<float>(n)) {}
  float Next() {
    const float g = gain_;
    gain_ += step_;
    return g;
  }

 private:
  float gain_;
  float step_;
};

void SetLastSample(VoiceUpdateState* state, std::int32_t slot, float value) {
  if (state && slot >= 0 && slot < 24) state->last_samples[slot] = value;
}

float MixRamped(const float* in, float* out, std::uint32_t n, float prev, float next) {
  float last = 0.0f;
  Ramp ramp(prev, next, n);
  for (std::uint32_t k = 0; k < n; ++k) {
    last = RoundToIntegral(in[k] * ramp.Next());
    out[k] = out[k] + last;
  }
  return last;
}

void PrepareFilterState(BiquadFilterState* state, BiquadFilterState* saved, bool needs_init, bool first) {
  if (!state) return;
  if (needs_init) {
    *state = BiquadFilterState{};
  } else if (saved) {
    if (first)
      *saved = *state;
    else
      *state = *saved;
  }
}

void FilterAndMix(CommandList& list, std::uint16_t input, std::uint16_t output, const BiquadFilterParameter* params,
                  BiquadFilterState* const* states, int filters, const FilterAndMixTarget& t) {
  const std::uint32_t n = list.sample_count;
  const float* in = list.GetBufferPointer(input);
  float* out = list.GetBufferPointer(output);
  // The filter state is advanced whether or not the input and output share a
  // buffer: the input is read once per sample before the output is written.
  Ramp ramp(t.prev_volume, t.volume, n);
  float last = 0.0f;
  for (std::uint32_t k = 0; k < n; ++k) {
    float y = in[k];
    for (int f = 0; f < filters; ++f) y = BiquadDf1Step(params[f], *states[f], y);
    if (t.has_ramp) {
      last = RoundToIntegral(y * ramp.Next());
      out[k] = out[k] + last;
    } else {
      out[k] = out[k] + RoundToIntegral(y * t.volume);
    }
  }
  if (t.has_ramp) SetLastSample(t.state, t.destination, last);
}

}  // namespace

float RoundToIntegral(float v) { return std::nearbyint(v); }

void ApplyBiquadDf2t(const BiquadFilterParameter& p, BiquadFilterState& s, const float* in, float* out,
                     std::uint32_t count) {
  float s1 = s.state[0];
  float s2 = s.state[1];
  for (std::uint32_t k = 0; k < count; ++k) {
    const float x = in[k];
    const float y = x * p.b[0] + s1;
    s1 = (x * p.b[1] + p.a[0] * y) + s2;
    s2 = x * p.b[2] + p.a[1] * y;
    out[k] = y;
  }
  s.state[0] = s1;
  s.state[1] = s2;
}

float BiquadDf1Step(const BiquadFilterParameter& p, BiquadFilterState& s, float x) {
  float* st = s.state;
  const float y = ((((x * p.b[0]) + (st[0] * p.b[1])) + (st[1] * p.b[2])) + (st[2] * p.a[0])) + (st[3] * p.a[1]);
  st[1] = st[0];
  st[0] = x;
  st[3] = st[2];
  st[2] = y;
  return y;
}

void VolumeRampCommand::Initialize(CommandBuffer& cb, std::uint32_t node, std::uint16_t in, std::uint16_t out,
                                   float prev, float vol) {
  auto c = std::make_unique<VolumeRampCommand>();
  c->enabled = 1;
  c->node_id = node;
  c->input = in;
  c->output = out;
  c->prev_volume = prev;
  c->volume = vol;
  cb.Append(std::move(c));
}

void VolumeRampCommand::Process(CommandList& list) {
  const std::uint32_t n = list.sample_count;
  if (n == 0) return;
  const float* in = list.GetBufferPointer(input);
  float* out = list.GetBufferPointer(output);
  Ramp ramp(prev_volume, volume, n);
  for (std::uint32_t k = 0; k < n; ++k) out[k] = RoundToIntegral(in[k] * ramp.Next());
}

void MixCommand::Initialize(CommandBuffer& cb, std::uint32_t node, std::uint16_t in, std::uint16_t out, float vol) {
  auto c = std::make_unique<MixCommand>();
  c->enabled = 1;
  c->node_id = node;
  c->input = in;
  c->output = out;
  c->volume = vol;
  cb.Append(std::move(c));
}

void MixCommand::Process(CommandList& list) {
  if (input >= list.buffer_count || list.sample_count == 0) return;
  const float* in = list.GetBufferPointer(input);
  float* out = list.GetBufferPointer(output);
  for (std::uint32_t k = 0; k < list.sample_count; ++k) out[k] = out[k] + RoundToIntegral(volume * in[k]);
}

void MixRampCommand::Initialize(CommandBuffer& cb, std::uint32_t node, std::uint16_t in, std::uint16_t out,
                                float prev, float vol, VoiceUpdateState* st, std::int32_t dest) {
  auto c = std::make_unique<MixRampCommand>();
  c->enabled = 1;
  c->node_id = node;
  c->input = in;
  c->output = out;
  c->prev_volume = prev;
  c->volume = vol;
  c->state = st;
  c->destination = dest;
  cb.Append(std::move(c));
}

void MixRampCommand::Process(CommandList& list) {
  float last = 0.0f;
  if (list.sample_count > 0)
    last = MixRamped(list.GetBufferPointer(input), list.GetBufferPointer(output), list.sample_count, prev_volume,
                     volume);
  SetLastSample(state, destination, last);
}

void MixRampGroupedCommand::Initialize(CommandBuffer& cb, std::uint32_t node, std::uint32_t n, std::uint16_t in,
                                       std::uint16_t first_output, const float* prev, const float* vol,
                                       VoiceUpdateState* st) {
  auto c = std::make_unique<MixRampGroupedCommand>();
  c->enabled = 1;
  c->node_id = node;
  c->count = n;
  for (std::uint32_t i = 0; i < n; ++i) {
    c->inputs.push_back(in);
    c->outputs.push_back(static_cast<std::uint16_t>(first_output + i));
    c->prev_volumes.push_back(prev[i]);
    c->volumes.push_back(vol[i]);
  }
  c->state = st;
  cb.Append(std::move(c));
}

void MixRampGroupedCommand::Process(CommandList& list) {
  const std::uint32_t n = list.sample_count;
  for (std::uint32_t i = 0; i < count && i < inputs.size(); ++i) {
    float last = 0.0f;
    if (!(prev_volumes[i] == 0.0f && volumes[i] == 0.0f) && n > 0)
      last = MixRamped(list.GetBufferPointer(inputs[i]), list.GetBufferPointer(outputs[i]), n, prev_volumes[i],
                       volumes[i]);
    SetLastSample(state, static_cast<std::int32_t>(i), last);
  }
}

void BiquadFilterCommand::Initialize(CommandBuffer& cb, std::uint32_t node, std::int16_t offset, std::int8_t channel,
                                     BiquadFilterState* st, const BiquadFilterParameter& p, bool init) {
  auto c = std::make_unique<BiquadFilterCommand>();
  c->enabled = 1;
  c->node_id = node;
  c->input = offset + channel;
  c->output = offset + channel;
  c->state = st;
  c->parameter = p;
  c->needs_init = init ? 1 : 0;
  cb.Append(std::move(c));
}

void BiquadFilterCommand::Process(CommandList& list) {
  if (!state) return;
  if (needs_init) *state = BiquadFilterState{};
  ApplyBiquadDf2t(parameter, *state, list.GetBufferPointer(input), list.GetBufferPointer(output), list.sample_count);
}

void MultiTapBiquadFilterCommand::Initialize(CommandBuffer& cb, std::int16_t offset, const BiquadFilterParameter* p,
                                             std::uint32_t tap_count, BiquadFilterState* st, std::int8_t in_channel,
                                             std::int8_t out_channel, const std::uint8_t* init, std::uint32_t node) {
  auto c = std::make_unique<MultiTapBiquadFilterCommand>();
  c->enabled = 1;
  c->node_id = node;
  c->taps.assign(p, p + tap_count);
  c->states = st;
  c->input = offset + in_channel;
  c->output = offset + out_channel;
  for (std::uint32_t i = 0; i < tap_count; ++i) c->initialised.push_back(init[i] == 1);
  cb.Append(std::move(c));
}

void MultiTapBiquadFilterCommand::Process(CommandList& list) {
  if (taps.empty() || !states) return;
  for (std::size_t j = 0; j < taps.size(); ++j)
    if (j >= initialised.size() || !initialised[j]) states[j] = BiquadFilterState{};
  const std::uint32_t n = list.sample_count;
  const float* in = list.GetBufferPointer(input);
  float* out = list.GetBufferPointer(output);
  if (taps.size() == 1) {
    ApplyBiquadDf2t(taps[0], states[0], in, out, n);
    return;
  }
  for (std::uint32_t k = 0; k < n; ++k) out[k] = BiquadDf1Step(taps[0], states[0], in[k]);
  for (std::size_t j = 1; j < taps.size(); ++j)
    for (std::uint32_t k = 0; k < n; ++k) out[k] = BiquadDf1Step(taps[j], states[j], out[k]);
}

void BiquadFilterAndMixCommand::Initialize(CommandBuffer& cb, std::uint32_t node, std::uint16_t in,
                                           std::uint16_t out, const BiquadFilterParameter& p,
                                           BiquadFilterState* fs, BiquadFilterState* saved,
                                           const FilterAndMixTarget& t, bool init) {
  auto c = std::make_unique<BiquadFilterAndMixCommand>();
  c->enabled = 1;
  c->node_id = node;
  c->input = in;
  c->output = out;
  c->parameter = p;
  c->filter_state = fs;
  c->saved_state = saved;
  c->target = t;
  c->needs_init = init ? 1 : 0;
  cb.Append(std::move(c));
}

void BiquadFilterAndMixCommand::Process(CommandList& list) {
  if (!filter_state) return;
  PrepareFilterState(filter_state, saved_state, needs_init, target.first_destination);
  BiquadFilterState* states[1] = {filter_state};
  FilterAndMix(list, input, output, &parameter, states, 1, target);
}

void MultiTapBiquadFilterAndMixCommand::Initialize(CommandBuffer& cb, std::uint32_t node, std::uint16_t in,
                                                   std::uint16_t out, const BiquadFilterParameter& first,
                                                   const BiquadFilterParameter& second,
                                                   BiquadFilterState* first_state, BiquadFilterState* second_state,
                                                   BiquadFilterState* first_saved, BiquadFilterState* second_saved,
                                                   const FilterAndMixTarget& t, bool first_init, bool second_init) {
  auto c = std::make_unique<MultiTapBiquadFilterAndMixCommand>();
  c->enabled = 1;
  c->node_id = node;
  c->input = in;
  c->output = out;
  c->parameters[0] = first;
  c->parameters[1] = second;
  c->filter_states[0] = first_state;
  c->filter_states[1] = second_state;
  c->saved_states[0] = first_saved;
  c->saved_states[1] = second_saved;
  c->target = t;
  c->needs_init[0] = first_init ? 1 : 0;
  c->needs_init[1] = second_init ? 1 : 0;
  cb.Append(std::move(c));
}

void MultiTapBiquadFilterAndMixCommand::Process(CommandList& list) {
  if (!filter_states[0] || !filter_states[1]) return;
  for (int f = 0; f < 2; ++f)
    PrepareFilterState(filter_states[f], saved_states[f], needs_init[f], target.first_destination);
  FilterAndMix(list, input, output, parameters, filter_states, 2, target);
}

}  // namespace vexa::audren
