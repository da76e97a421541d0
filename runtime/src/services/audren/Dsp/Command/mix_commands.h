#pragma once
// Gain, gain ramp and biquad filter commands between the frame's mix buffers.
// Every gain stage rounds its contribution to an integral float so that mix
// buffers stay integral; the filters themselves do not round.

#include <cstdint>
#include <vector>

#include "services/audren/Dsp/command_list.h"
#include "services/audren/Server/Voice/voice_info.h"

namespace vexa::audren {

class CommandBuffer;

// Round to the nearest integral float, ties to even.
float RoundToIntegral(float v);

// Direct form II transposed; uses state elements 0 and 1.
void ApplyBiquadDf2t(const BiquadFilterParameter& p, BiquadFilterState& s, const float* in, float* out,
                     std::uint32_t count);
// Direct form I; uses state elements 0 to 3.
float BiquadDf1Step(const BiquadFilterParameter& p, BiquadFilterState& s, float x);

class VolumeRampCommand final : public ICommand {
 public:
  static void Initialize(CommandBuffer& cb, std::uint32_t node_id, std::uint16_t input, std::uint16_t output,
                         float prev_volume, float volume);
  std::uint8_t GetType() const override { return 8; }
  void Process(CommandList& list) override;

  std::uint16_t input = 0;
  std::uint16_t output = 0;
  float prev_volume = 0;
  float volume = 0;
};

class MixCommand final : public ICommand {
 public:
  static void Initialize(CommandBuffer& cb, std::uint32_t node_id, std::uint16_t input, std::uint16_t output,
                         float volume);
  std::uint8_t GetType() const override { return 11; }
  void Process(CommandList& list) override;

  std::uint16_t input = 0;
  std::uint16_t output = 0;
  float volume = 0;
};

class MixRampCommand final : public ICommand {
 public:
  static void Initialize(CommandBuffer& cb, std::uint32_t node_id, std::uint16_t input, std::uint16_t output,
                         float prev_volume, float volume, VoiceUpdateState* state, std::int32_t destination);
  std::uint8_t GetType() const override { return 12; }
  void Process(CommandList& list) override;

  std::uint16_t input = 0;
  std::uint16_t output = 0;
  float prev_volume = 0;
  float volume = 0;
  VoiceUpdateState* state = nullptr;
  std::int32_t destination = 0;
};

class MixRampGroupedCommand final : public ICommand {
 public:
  static void Initialize(CommandBuffer& cb, std::uint32_t node_id, std::uint32_t count, std::uint16_t input,
                         std::uint16_t first_output, const float* prev_volumes, const float* volumes,
                         VoiceUpdateState* state);
  std::uint8_t GetType() const override { return 13; }
  void Process(CommandList& list) override;

  std::uint32_t count = 0;
  std::vector<std::uint16_t> inputs;
  std::vector<std::uint16_t> outputs;
  std::vector<float> prev_volumes;
  std::vector<float> volumes;
  VoiceUpdateState* state = nullptr;
};

class BiquadFilterCommand final : public ICommand {
 public:
  static void Initialize(CommandBuffer& cb, std::uint32_t node_id, std::int16_t buffer_offset, std::int8_t channel,
                         BiquadFilterState* state, const BiquadFilterParameter& parameter, bool needs_init);
  std::uint8_t GetType() const override { return 9; }
  void Process(CommandList& list) override;

  BiquadFilterState* state = nullptr;
  std::int32_t input = 0;
  std::int32_t output = 0;
  std::uint8_t needs_init = 0;
  BiquadFilterParameter parameter;
};

class MultiTapBiquadFilterCommand final : public ICommand {
 public:
  static void Initialize(CommandBuffer& cb, std::int16_t buffer_offset, const BiquadFilterParameter* taps,
                         std::uint32_t tap_count, BiquadFilterState* states, std::int8_t input_channel,
                         std::int8_t output_channel, const std::uint8_t* initialised, std::uint32_t node_id);
  std::uint8_t GetType() const override { return 29; }
  void Process(CommandList& list) override;

  std::vector<BiquadFilterParameter> taps;
  BiquadFilterState* states = nullptr;
  std::int32_t input = 0;
  std::int32_t output = 0;
  std::vector<bool> initialised;
};

// Filter state handling shared by the filter-and-mix commands.
struct FilterAndMixTarget {
  VoiceUpdateState* state = nullptr;
  std::int32_t destination = 0;
  float prev_volume = 0;
  float volume = 0;
  std::uint8_t has_ramp = 0;
  std::uint8_t first_destination = 0;
};

class BiquadFilterAndMixCommand final : public ICommand {
 public:
  static void Initialize(CommandBuffer& cb, std::uint32_t node_id, std::uint16_t input, std::uint16_t output,
                         const BiquadFilterParameter& parameter, BiquadFilterState* filter_state,
                         BiquadFilterState* saved_state, const FilterAndMixTarget& target, bool needs_init);
  std::uint8_t GetType() const override { return 33; }
  void Process(CommandList& list) override;

  std::uint16_t input = 0;
  std::uint16_t output = 0;
  BiquadFilterParameter parameter;
  BiquadFilterState* filter_state = nullptr;
  BiquadFilterState* saved_state = nullptr;
  FilterAndMixTarget target;
  std::uint8_t needs_init = 0;
};

class MultiTapBiquadFilterAndMixCommand final : public ICommand {
 public:
  static void Initialize(CommandBuffer& cb, std::uint32_t node_id, std::uint16_t input, std::uint16_t output,
                         const BiquadFilterParameter& first, const BiquadFilterParameter& second,
                         BiquadFilterState* first_state, BiquadFilterState* second_state,
                         BiquadFilterState* first_saved, BiquadFilterState* second_saved,
                         const FilterAndMixTarget& target, bool first_needs_init, bool second_needs_init);
  std::uint8_t GetType() const override { return 35; }
  void Process(CommandList& list) override;

  std::uint16_t input = 0;
  std::uint16_t output = 0;
  BiquadFilterParameter parameters[2];
  BiquadFilterState* filter_states[2] = {};
  BiquadFilterState* saved_states[2] = {};
  FilterAndMixTarget target;
  std::uint8_t needs_init[2] = {};
};

}  // namespace vexa::audren
