#pragma once
// The last commands of a frame: the game's circular-buffer rings, the
// surround-to-stereo fold and the hand-over to the host output device.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "services/audren/Dsp/command_list.h"

namespace vexa::audren {

class CommandBuffer;
class CircularBufferSink;
class DeviceSink;

// Saturating float to 16-bit conversion, truncating toward zero; NaN is 0.
std::int16_t SinkSample(float v);

// Front, center, LFE, back.
const std::vector<float>& DefaultDownMixCoefficients();

class CircularBufferSinkCommand final : public ICommand {
 public:
  static void Initialize(CommandBuffer& cb, std::uint32_t buffer_offset, CircularBufferSink& sink,
                         std::uint32_t node_id);
  std::uint8_t GetType() const override { return 21; }
  void Process(CommandList& list) override;

  std::vector<std::uint16_t> inputs = std::vector<std::uint16_t>(6, 0);
  std::uint32_t input_count = 0;
  std::uint64_t ring = 0;
  std::uint64_t ring_size = 0;
  std::uint64_t start_position = 0;
};

class DownMixSurroundToStereoCommand final : public ICommand {
 public:
  static void Initialize(CommandBuffer& cb, std::uint32_t buffer_offset, const std::uint8_t* inputs,
                         const std::uint8_t* outputs, std::span<const float> coefficients, std::uint32_t node_id);
  std::uint8_t GetType() const override { return 18; }
  void Process(CommandList& list) override;

  std::uint16_t inputs[6] = {};
  std::uint16_t outputs[6] = {};
  std::vector<float> coefficients;
};

class DeviceSinkCommand final : public ICommand {
 public:
  static void Initialize(CommandBuffer& cb, std::uint32_t buffer_offset, const DeviceSink& sink,
                         std::uint32_t session_id, std::span<float> mix_buffers, std::uint32_t node_id);
  std::uint8_t GetType() const override { return 20; }
  void Process(CommandList& list) override;

  std::string name;
  std::uint32_t session_id = 0;
  std::uint32_t input_count = 0;
  std::vector<std::uint16_t> inputs;
  std::span<float> source;
  // The upsampler's output lies by input position, not by mix buffer index.
  bool upsampled = false;
};

}  // namespace vexa::audren
