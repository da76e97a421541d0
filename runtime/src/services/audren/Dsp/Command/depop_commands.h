#pragma once
// Commands that frame a frame's DSP work: clearing the mix buffers, fading
// out what stopped voices left behind (depop), and timing nodes.

#include <cstdint>
#include <span>

#include "services/audren/Dsp/command_list.h"
#include "services/audren/Server/Voice/voice_info.h"

namespace vexa::audren {

class CommandBuffer;

class ClearMixBufferCommand final : public ICommand {
 public:
  static void Initialize(CommandBuffer& cb);
  std::uint8_t GetType() const override { return 25; }
  void Process(CommandList& list) override;
};

class DepopPrepareCommand final : public ICommand {
 public:
  static void Initialize(CommandBuffer& cb, VoiceUpdateState* state, std::span<float> depop_buffer,
                         std::uint32_t destination_count, std::uint32_t buffer_offset, std::uint32_t node_id,
                         bool depop_requested);
  std::uint8_t GetType() const override { return 14; }
  void Process(CommandList& list) override;

  std::uint32_t destination_count = 0;
  std::uint16_t destinations[24] = {};
  VoiceUpdateState* state = nullptr;
  std::span<float> depop_buffer;
};

// The decay per sample of a mix's depop value at the mix's sample rate.
float DepopDecay(std::uint32_t sample_rate);

class DepopForMixBuffersCommand final : public ICommand {
 public:
  static void Initialize(CommandBuffer& cb, std::uint32_t node_id, std::uint32_t buffer_offset,
                         std::uint32_t buffer_count, std::uint32_t sample_rate, std::span<float> depop_buffer);
  std::uint8_t GetType() const override { return 15; }
  void Process(CommandList& list) override;

  std::uint32_t buffer_offset = 0;
  std::uint32_t buffer_count = 0;
  float decay = 0;
  std::span<float> depop_buffer;
};

// Where one node's time stamps go in the performance area.
struct PerformanceEntryAddresses {
  std::uint32_t* base = nullptr;
  std::uint64_t word_count = 0;
  std::uint32_t start_time_offset = 0;
  std::uint32_t count_offset = 0;
  std::uint32_t processing_time_offset = 0;
};

class PerformanceCommand final : public ICommand {
 public:
  enum State : std::uint32_t { Start = 1, End = 2 };
  static void Initialize(CommandBuffer& cb, std::uint32_t node_id, const PerformanceEntryAddresses& entry,
                         State state);
  std::uint8_t GetType() const override { return 24; }
  void Process(CommandList& list) override;

  PerformanceEntryAddresses entry;
  std::uint32_t state = 0;
};

}  // namespace vexa::audren
