#include "services/audren/Dsp/Command/upsample_command.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>

#include "services/audren/Server/command_buffer.h"

namespace vexa::audren {

namespace {

using Table = std::array<float, 20>;

Table make_table(float f) {
  Table t{};
  for (int k = 0; k < 20; ++k) {
    const float x = static_cast<float>(9 - k) + f;
    const float px = 3.1415927f * x;
    const float sinc = x == 0.0f ? 1.0f : std::sin(px) / px;
    const float u = x / 20.0f + 0.5f;
    const float window = 0.09f * std::cos(12.566371f * u) + (-0.5f * std::cos(6.2831855f * u) + 0.41f);
    t[k] = sinc * window;
  }
  return t;
}

const std::array<Table, 6>& tables() {
  static const std::array<Table, 6> t = {Table{},
                                         make_table(1.0f / 6.0f),
                                         make_table(1.0f / 3.0f),
                                         make_table(1.0f / 2.0f),
                                         make_table(2.0f / 3.0f),
                                         make_table(5.0f / 6.0f)};
  return t;
}

float filter_at(const Table& t, const float* h) {
  float acc = 0.0f;
  for (int k = 0; k < 20; ++k) acc += t[k] * h[k];
  return acc;
}

}  // namespace

namespace UpsamplerHelper {

const float* Coefficients(std::uint32_t index) { return index >= 1 && index <= 5 ? tables()[index].data() : nullptr; }

bool SupportedInputCount(std::uint32_t n) { return n == 40 || n == 80 || n == 160; }

void Upsample(std::span<float> output, std::span<const float> input, std::uint32_t output_count,
              std::uint32_t input_sample_count, UpsamplerState& state) {
  output_count = static_cast<std::uint32_t>(std::min<std::uint64_t>(output_count, output.size()));
  if (!state.initialized) {
    if (!SupportedInputCount(input_sample_count)) {
      // Unknown rates are refused before generation; stay silent if one slips by.
      std::fill_n(output.data(), output_count, 0.0f);
      return;
    }
    state.Scale = input_sample_count == 40 ? 6.0f : input_sample_count == 80 ? 3.0f : 1.5f;
    state.initialized = 1;
  }
  const auto& t = tables();
  std::size_t next = 0;
  auto push = [&] {
    std::memmove(state.history, state.history + 1, 19 * sizeof(float));
    state.history[19] = next < input.size() ? input[next] : 0.0f;
    ++next;
  };
  for (std::uint32_t n = 0; n < output_count; ++n) {
    float out = 0.0f;
    if (state.Scale == 6.0f) {
      if (state.phase == 0) {
        push();
        out = state.history[9];
      } else {
        out = filter_at(t[state.phase], state.history);
      }
      state.phase = (state.phase + 1) % 6;
    } else if (state.Scale == 3.0f) {
      if (state.phase == 0) {
        push();
        out = state.history[9];
      } else {
        out = filter_at(t[state.phase * 2], state.history);
      }
      state.phase = (state.phase + 1) % 3;
    } else if (state.Scale == 1.5f) {
      if (state.phase == 0) {
        push();
        out = state.history[9];
      } else if (state.phase == 1) {
        out = filter_at(t[4], state.history);
      } else {
        push();
        out = filter_at(t[2], state.history);
      }
      state.phase = (state.phase + 1) % 3;
    } else {
      state.phase = 0;  // a state from elsewhere: silence, never a stray read
    }
    output[n] = out;
  }
}

}  // namespace UpsamplerHelper

void UpsampleCommand::Initialize(CommandBuffer& cb, std::uint32_t buffer_offset, UpsamplerInfo* info,
                                 std::uint32_t input_count, const std::uint8_t* inputs, std::uint32_t buffer_count,
                                 std::uint32_t sample_count, std::uint32_t sample_rate, std::uint32_t node_id) {
  if (info == nullptr) return;
  auto cmd = std::make_unique<UpsampleCommand>();
  cmd->enabled = 1;
  cmd->node_id = node_id;
  cmd->buffer_count_limit = buffer_count;
  cmd->source_sample_count = sample_count;
  cmd->source_sample_rate = sample_rate;
  cmd->info = info;
  cmd->samples = info->samples;
  cmd->capacity = info->capacity;
  // The slot holds six channels: a device sink never has more inputs.
  input_count = std::min(input_count, kUpsamplerChannels);
  info->input_count = input_count;
  info->inputs.resize(input_count);
  for (std::uint32_t i = 0; i < input_count; ++i) info->inputs[i] = static_cast<std::uint16_t>(buffer_offset + inputs[i]);
  info->states.resize(input_count);
  cb.Append(std::move(cmd));
}

void UpsampleCommand::Process(CommandList& list) {
  if (info == nullptr || samples == nullptr) return;
  const std::uint32_t n = std::min({info->input_count, buffer_count_limit, kUpsamplerChannels,
                                    static_cast<std::uint32_t>(info->inputs.size()),
                                    static_cast<std::uint32_t>(info->states.size())});
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::span<float> in = list.GetBuffer(info->inputs[i]);
    if (in.data() == nullptr) continue;
    // Output by input position: the device sink reads channel i at i x 240,
    // and a mix buffer index of 6 or more stays inside the slot.
    float* out = samples + std::uint64_t{i} * info->sample_count;
    UpsamplerHelper::Upsample(std::span<float>(out, info->sample_count),
                              in.first(std::min<std::size_t>(in.size(), source_sample_count)), info->sample_count,
                              source_sample_count, info->states[i]);
  }
}

}  // namespace vexa::audren
