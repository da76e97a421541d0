#include "services/audren/Dsp/Command/depop_commands.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>

#include "audio/audio_clock.h"
#include "services/audren/Server/command_buffer.h"

namespace vexa::audren {

namespace {

// The field at byte `offset`, or null when it lies outside the area.
std::uint32_t* Field(const PerformanceEntryAddresses& e, std::uint32_t offset) {
  if (!e.base || offset % 4 != 0 || offset / 4 >= e.word_count) return nullptr;
  return e.base + offset / 4;
}

}  // namespace

void ClearMixBufferCommand::Initialize(CommandBuffer& cb) {
  auto c = std::make_unique<ClearMixBufferCommand>();
  c->enabled = 1;
  c->node_id = kSystemNodeId;
  cb.Append(std::move(c));
}

void ClearMixBufferCommand::Process(CommandList& list) {
  if (!list.buffers) return;
  const std::uint64_t floats =
      std::min<std::uint64_t>(std::uint64_t{list.buffer_count} * list.sample_count, list.buffer_size);
  std::fill_n(list.buffers, floats, 0.0f);
}

void DepopPrepareCommand::Initialize(CommandBuffer& cb, VoiceUpdateState* st, std::span<float> depop,
                                     std::uint32_t count, std::uint32_t offset, std::uint32_t node, bool requested) {
  auto c = std::make_unique<DepopPrepareCommand>();
  c->enabled = requested ? 1 : 0;
  c->node_id = node;
  c->destination_count = count;
  for (std::uint32_t i = 0; i < 24; ++i) c->destinations[i] = static_cast<std::uint16_t>(offset + i);
  c->state = st;
  c->depop_buffer = depop;
  cb.Append(std::move(c));
}

void DepopPrepareCommand::Process(CommandList&) {
  if (!state) return;
  const std::uint32_t count = std::min<std::uint32_t>(destination_count, 24);
  for (std::uint32_t i = 0; i < count; ++i) {
    const float x = state->last_samples[i];
    if (x == 0.0f) continue;
    // A destination outside the depop buffer keeps its slot for later.
    if (destinations[i] >= depop_buffer.size()) continue;
    depop_buffer[destinations[i]] += x;
    state->last_samples[i] = 0.0f;
  }
}

float DepopDecay(std::uint32_t sample_rate) {
  return sample_rate == 48000 ? std::bit_cast<float>(0x3F765205u) : std::bit_cast<float>(0x3F7195FFu);
}

void DepopForMixBuffersCommand::Initialize(CommandBuffer& cb, std::uint32_t node, std::uint32_t offset,
                                           std::uint32_t count, std::uint32_t sample_rate, std::span<float> depop) {
  auto c = std::make_unique<DepopForMixBuffersCommand>();
  c->enabled = 1;
  c->node_id = node;
  c->buffer_offset = offset;
  c->buffer_count = count;
  c->decay = DepopDecay(sample_rate);
  c->depop_buffer = depop;
  cb.Append(std::move(c));
}

void DepopForMixBuffersCommand::Process(CommandList& list) {
  const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{buffer_offset} + buffer_count,
                                                    std::min<std::uint64_t>(list.buffer_count, depop_buffer.size()));
  for (std::uint64_t k = buffer_offset; k < end; ++k) {
    const float d = depop_buffer[k];
    if (d == 0.0f) continue;
    float* b = list.GetBufferPointer(static_cast<std::int64_t>(k));
    const float s = d < 0.0f ? -1.0f : 1.0f;
    float m = std::fabs(d);
    for (std::uint32_t j = 0; j < list.sample_count; ++j) {
      m = std::nearbyint(m * decay);
      b[j] = b[j] + s * m;
    }
    depop_buffer[k] = s * m;
  }
}

void PerformanceCommand::Initialize(CommandBuffer& cb, std::uint32_t node, const PerformanceEntryAddresses& e,
                                    State st) {
  auto c = std::make_unique<PerformanceCommand>();
  c->enabled = 1;
  c->node_id = node;
  c->entry = e;
  c->state = st;
  cb.Append(std::move(c));
}

void PerformanceCommand::Process(CommandList& list) {
  const auto now = static_cast<std::uint64_t>(audio::steady_ns());
  const auto elapsed = static_cast<std::uint32_t>((now - list.processing_start_time) / 1000);
  std::uint32_t* start = Field(entry, entry.start_time_offset);
  if (state == Start) {
    if (start) *start = elapsed;
  } else if (state == End) {
    std::uint32_t* time = Field(entry, entry.processing_time_offset);
    std::uint32_t* count = Field(entry, entry.count_offset);
    if (time && start) *time = elapsed - *start;
    if (count) *count += 1;
  }
}

}  // namespace vexa::audren
