#pragma once
// Brings a renderer's 40, 80 or 160 samples per frame to the 240 the device
// sink delivers at 48 kHz, with a 20-tap windowed-sinc polyphase filter.

#include <cstdint>
#include <span>

#include "services/audren/Dsp/command_list.h"
#include "services/audren/Server/Upsampler/upsampler_manager.h"

namespace vexa::audren {

class CommandBuffer;

namespace UpsamplerHelper {
// The coefficient table for fractional position `index`/6, index 1 to 5.
const float* Coefficients(std::uint32_t index);
// True for the source sample counts the filter knows (40, 80, 160).
bool SupportedInputCount(std::uint32_t input_sample_count);
// Writes `output_count` samples; an unknown input count writes silence.
void Upsample(std::span<float> output, std::span<const float> input, std::uint32_t output_count,
              std::uint32_t input_sample_count, UpsamplerState& state);
}  // namespace UpsamplerHelper

class UpsampleCommand final : public ICommand {
 public:
  static void Initialize(CommandBuffer& cb, std::uint32_t buffer_offset, UpsamplerInfo* info,
                         std::uint32_t input_count, const std::uint8_t* inputs, std::uint32_t buffer_count,
                         std::uint32_t sample_count, std::uint32_t sample_rate, std::uint32_t node_id);
  std::uint8_t GetType() const override { return 17; }
  void Process(CommandList& list) override;

  std::uint32_t buffer_count_limit = 0;
  std::uint32_t reserved = 0;
  std::uint32_t source_sample_count = 0;
  std::uint32_t source_sample_rate = 0;
  UpsamplerInfo* info = nullptr;
  float* samples = nullptr;
  std::uint64_t capacity = 0;
};

}  // namespace vexa::audren
