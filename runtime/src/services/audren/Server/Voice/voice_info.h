#pragma once
// The renderer's record of each voice, its channel resources and the
// per-channel DSP state, and how the game's voice records are applied.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "services/audren/Server/behaviour_info.h"
#include "services/audren/Server/memory_pool.h"

namespace vexa::audren {

struct BiquadFilterParameter {
  std::uint8_t enable = 0;
  std::uint8_t reserved[3] = {};
  float b[3] = {};
  float a[2] = {};
};
static_assert(sizeof(BiquadFilterParameter) == 24);

// A filter in the 12-byte fixed form (enable, pad, b0-b2 and a1-a2 in Q14).
BiquadFilterParameter fixed_filter(const std::uint8_t* record);

struct BiquadFilterState {
  float state[8] = {};
};

// One voice channel's DSP state; entry r belongs to channel resource id r.
struct VoiceUpdateState {
  BiquadFilterState biquad[2];
  std::uint64_t played_sample_count = 0;
  std::uint32_t offset = 0;
  std::uint32_t wave_buffer_index = 0;
  std::uint8_t wave_buffer_valid[4] = {};
  std::uint32_t wave_buffers_consumed = 0;
  std::int16_t history[8] = {};
  float fraction = 0;
  std::uint16_t adpcm_header = 0;
  std::int16_t adpcm_history1 = 0;
  std::int16_t adpcm_history2 = 0;
  float last_samples[24] = {};
  std::int32_t loop_count = 0;
};
static_assert(sizeof(VoiceUpdateState) <= 216);

struct VoiceChannelResource {
  float mix_volumes[24] = {};
  float previous_mix_volumes[24] = {};
  std::int32_t id = 0;
  std::uint8_t in_use = 0;
};
static_assert(sizeof(VoiceChannelResource) <= 208);

struct WaveBufferInfo {
  AddressInfo samples;
  AddressInfo context;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::uint8_t loop = 0;
  std::uint8_t end_of_stream = 0;
  std::uint8_t sent_to_dsp = 1;
  std::uint32_t loop_start = 0;
  std::uint32_t loop_end = 0;
  std::int32_t loop_count = 0;
};

enum PlayState : std::uint32_t { kPlayStarted = 0, kPlayStopped = 1, kPlayStopRequested = 2, kPlayPaused = 3 };

// The game's wave buffer record (56 bytes).
struct WaveBufferRecord {
  std::uint64_t address;
  std::uint64_t size;
  std::uint32_t start;
  std::uint32_t end;
  std::uint8_t loop;
  std::uint8_t end_of_stream;
  std::uint8_t sent_to_server;
  std::uint8_t reserved;
  std::int32_t loop_count;
  std::uint64_t context_address;
  std::uint64_t context_size;
  std::uint32_t loop_start;
  std::uint32_t loop_end;
};
static_assert(sizeof(WaveBufferRecord) == 56);

// One voice record, decoded from either record size.
struct VoiceRecord {
  std::uint32_t id = 0;
  std::uint32_t node_id = 0;
  std::uint8_t is_new = 0;
  std::uint8_t in_use = 0;
  std::uint8_t play_state = 0;
  std::uint8_t sample_format = 0;
  std::uint32_t sample_rate = 0;
  std::int32_t priority = 0;
  std::int32_t sorting_order = 0;
  std::uint32_t channel_count = 0;
  float pitch = 0;
  float volume = 0;
  BiquadFilterParameter biquad[2];
  std::uint32_t wave_buffer_count = 0;
  std::uint32_t wave_buffer_index = 0;
  std::uint64_t state_address = 0;
  std::uint64_t state_size = 0;
  std::int32_t mix_id = 0;
  std::int32_t splitter_id = 0;
  WaveBufferRecord wave_buffers[4] = {};
  std::int32_t channel_resource_ids[6] = {};
  std::uint8_t clear_dropped = 0;
  std::uint8_t flush_count = 0;
  std::uint16_t flags = 0;
  std::uint8_t src_quality = 0;
};

// Record size of the revision: 392 bytes from revision 15, else 368.
std::uint64_t voice_record_size(std::int32_t revision);
// `bytes` holds voice_record_size(revision) bytes.
VoiceRecord read_voice_record(const std::uint8_t* bytes, std::int32_t revision);

struct VoiceInfo {
  std::uint8_t in_use = 0;
  std::uint8_t is_new = 0;
  std::uint8_t was_playing = 0;
  std::uint8_t sample_format = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t channel_count = 0;
  std::int32_t id = 0;
  std::int32_t node_id = 0;
  std::int32_t mix_id = 0x7FFFFFFF;
  std::uint32_t play_state = kPlayStopped;
  std::uint32_t previous_play_state = kPlayStopped;
  std::int32_t priority = 255;
  std::int32_t sorting_order = 0;
  float pitch = 0;
  float volume = 0;
  float previous_volume = 0;
  BiquadFilterParameter biquad[2];
  std::uint32_t wave_buffer_count = 0;
  std::uint32_t wave_buffer_index = 0;
  std::uint16_t flags = 0;
  AddressInfo data_source_state;
  WaveBufferInfo wave_buffers[4];
  std::int32_t channel_resource_ids[6] = {};
  std::int32_t splitter_id = -1;
  std::uint8_t src_quality = 0;
  std::uint8_t voice_dropped = 0;
  std::uint8_t data_source_state_unmapped = 0;
  std::uint8_t wave_buffer_unmapped = 0;
  std::uint8_t flush_count = 0;
  std::uint8_t biquad_was_enabled[2] = {};

  void Reset();
  ErrorInfo UpdateParameters(const VoiceRecord& record, const PoolMapper& mapper, const BehaviourInfo& behaviour);
  // Appends the four wave buffers' errors to `errors` (cleared first).
  void UpdateWaveBuffers(const VoiceRecord& record, bool is_new, std::span<VoiceUpdateState* const> states,
                         const PoolMapper& mapper, const BehaviourInfo& behaviour, std::vector<ErrorInfo>& errors);
  // Appends the samples' and the loop context's errors to `errors`.
  void UpdateWaveBuffer(WaveBufferInfo& info, const WaveBufferRecord& record, std::uint8_t sample_format,
                        bool dsp_valid, const PoolMapper& mapper, const BehaviourInfo& behaviour,
                        std::vector<ErrorInfo>& errors);
  static bool IsSampleOffsetValid(const WaveBufferRecord& record, std::uint8_t sample_format);
};
static_assert(sizeof(VoiceInfo) <= 536);

// Bytes of ADPCM data that hold `samples` samples (8-byte frames of 14).
std::uint32_t adpcm_bytes(std::int32_t samples);

}  // namespace vexa::audren
