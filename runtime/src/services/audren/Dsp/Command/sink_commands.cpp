#include "services/audren/Dsp/Command/sink_commands.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "audio/host_audio_device.h"
#include "services/audren/Server/Sink/sink_info.h"
#include "services/audren/Server/Upsampler/upsampler_manager.h"
#include "services/audren/Server/audio_renderer_manager.h"
#include "services/audren/Server/command_buffer.h"
#include "services/audren/Dsp/Command/mix_commands.h"

namespace vexa::audren {

namespace {
constexpr std::uint32_t kDeviceFrames = 240;
}  // namespace

std::int16_t SinkSample(float v) {
  if (std::isnan(v)) return 0;
  if (v > 32767.0f) return 32767;
  if (v < -32768.0f) return -32768;
  return static_cast<std::int16_t>(v);
}

const std::vector<float>& DefaultDownMixCoefficients() {
  static const std::vector<float> c = {1.0f, 0.707f, 0.251f, 0.707f};
  return c;
}

void CircularBufferSinkCommand::Initialize(CommandBuffer& cb, std::uint32_t buffer_offset, CircularBufferSink& sink,
                                           std::uint32_t node_id) {
  auto cmd = std::make_unique<CircularBufferSinkCommand>();
  cmd->enabled = 1;
  cmd->node_id = node_id;
  cmd->input_count = std::min<std::uint32_t>(sink.input_count, 6);
  for (std::uint32_t i = 0; i < cmd->input_count; ++i)
    cmd->inputs[i] = static_cast<std::uint16_t>(buffer_offset + sink.inputs[i]);
  // The ring lies in a pool the game attached (checked mapped when attached);
  // a ring reaching past its pool gets address 0 and is skipped.
  cmd->ring = sink.ring.pool ? sink.ring.GetReference(true) : sink.ring.forced;
  cmd->ring_size = sink.size;
  cmd->start_position = sink.current_position;
  cb.Append(std::move(cmd));
}

void CircularBufferSinkCommand::Process(CommandList& list) {
  if (ring_size == 0 || input_count == 0 || ring == 0) return;
  auto* out = reinterpret_cast<std::uint8_t*>(ring);
  std::uint64_t position = start_position;
  for (std::uint32_t i = 0; i < input_count && i < inputs.size(); ++i) {
    const float* in = list.GetBufferPointer(inputs[i]);
    const std::uint64_t block = std::uint64_t{list.sample_count} * 2;
    // A block is written up to the ring's end and the rest wraps to its
    // start, so a ring that is no multiple of the block stays in bounds.
    for (std::uint64_t s = 0; s < list.sample_count; ++s) {
      const std::uint64_t at = (position + s * 2) % ring_size;
      if (at + 2 > ring_size) continue;  // an odd ring's last byte
      const std::int16_t v = SinkSample(in[s]);
      std::memcpy(out + at, &v, 2);
    }
    position += block;
    if (position >= ring_size) position %= ring_size;
  }
}

void DownMixSurroundToStereoCommand::Initialize(CommandBuffer& cb, std::uint32_t buffer_offset,
                                                const std::uint8_t* in, const std::uint8_t* out,
                                                std::span<const float> coefficients, std::uint32_t node_id) {
  auto cmd = std::make_unique<DownMixSurroundToStereoCommand>();
  cmd->enabled = 1;
  cmd->node_id = node_id;
  for (int i = 0; i < 6; ++i) {
    cmd->inputs[i] = static_cast<std::uint16_t>(buffer_offset + in[i]);
    cmd->outputs[i] = static_cast<std::uint16_t>(buffer_offset + out[i]);
  }
  cmd->coefficients.assign(coefficients.begin(), coefficients.end());
  cmd->coefficients.resize(std::max<std::size_t>(cmd->coefficients.size(), 4), 0.0f);
  cb.Append(std::move(cmd));
}

void DownMixSurroundToStereoCommand::Process(CommandList& list) {
  const std::uint32_t n = list.sample_count;
  // A missing buffer reads as silence; writes go only to buffers of the list.
  auto read = [&](std::uint16_t index) -> std::span<const float> { return list.GetBuffer(index); };
  const auto fl = read(inputs[0]), fr = read(inputs[1]), c = read(inputs[2]), lfe = read(inputs[3]),
             bl = read(inputs[4]), br = read(inputs[5]);
  const auto left = list.GetBuffer(outputs[0]), right = list.GetBuffer(outputs[1]);
  const float c0 = coefficients[0], c1 = coefficients[1], c2 = coefficients[2], c3 = coefficients[3];
  auto at = [](std::span<const float> b, std::uint32_t i) { return b.empty() ? 0.0f : b[i]; };
  for (std::uint32_t i = 0; i < n; ++i) {
    const float fr_i = at(fr, i);  // read before the left result may overwrite it
    const float l = c0 * at(fl, i) + (c1 * at(c, i) + (c3 * at(bl, i) + c2 * at(lfe, i)));
    if (!left.empty()) left[i] = RoundToIntegral(l);
    const float r = c0 * fr_i + (c1 * at(c, i) + (c3 * at(br, i) + c2 * at(lfe, i)));
    if (!right.empty()) right[i] = RoundToIntegral(r);
  }
  for (int k = 2; k < 6; ++k) {
    const auto b = list.GetBuffer(outputs[k]);
    std::fill(b.begin(), b.end(), 0.0f);
  }
}

void DeviceSinkCommand::Initialize(CommandBuffer& cb, std::uint32_t buffer_offset, const DeviceSink& sink,
                                   std::uint32_t session, std::span<float> mix_buffers, std::uint32_t node_id) {
  auto cmd = std::make_unique<DeviceSinkCommand>();
  cmd->enabled = 1;
  cmd->node_id = node_id;
  cmd->session_id = session;
  cmd->input_count = std::min<std::uint32_t>(sink.input_count(), 6);
  cmd->inputs.resize(cmd->input_count);
  for (std::uint32_t i = 0; i < cmd->input_count; ++i)
    cmd->inputs[i] = static_cast<std::uint16_t>(buffer_offset + sink.inputs()[i]);
  if (sink.upsampler) {
    cmd->source = std::span<float>(sink.upsampler->samples, sink.upsampler->capacity);
    cmd->upsampled = true;
  } else {
    cmd->source = mix_buffers;
  }
  cb.Append(std::move(cmd));
}

void DeviceSinkCommand::Process(CommandList& list) {
  IHardwareDevice* device = list.output_device;
  if (device == nullptr) return;
  if (device->GetSampleRate() != 48000)
    audren_fatal("DeviceSinkCommand: resampling to a device with another sample rate is not implemented",
                 "runtime/src/services/audren/Dsp/Command/DeviceSinkCommand", __LINE__);
  const std::uint32_t c = device->GetChannelCount();
  const std::uint32_t count = std::min(input_count, c);
  const std::uint32_t w = c == 6 ? 6 : count;
  std::vector<std::int16_t> block(std::size_t{w} * kDeviceFrames, 0);
  // Mix buffers hold 240 samples only at 48 kHz; without an upsampler at
  // another rate the frame stays silent rather than reading across buffers.
  const bool readable = upsampled || list.sample_count == kDeviceFrames;
  for (std::uint32_t i = 0; readable && i < count && i < inputs.size(); ++i) {
    const std::uint64_t at = std::uint64_t{upsampled ? i : inputs[i]} * kDeviceFrames;
    if (at + kDeviceFrames > source.size()) continue;
    for (std::uint32_t j = 0; j < kDeviceFrames; ++j) block[std::size_t{j} * w + i] = SinkSample(source[at + j]);
  }
  device->AppendBuffer(block.data(), block.size(), w);
}

}  // namespace vexa::audren
