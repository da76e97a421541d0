#pragma once
// The upsampler slots of a renderer that does not run at 48 kHz: each slot
// holds 6 channels x 240 output samples and the filter states of its inputs.

#include <cstdint>
#include <mutex>
#include <vector>

#include "services/audren/Server/Sink/sink_info.h"

namespace vexa::audren {

class UpsamplerManager;

struct UpsamplerState {
  float Scale = 0.0f;
  float history[20] = {};  // oldest first
  std::uint8_t initialized = 0;
  std::int32_t phase = 0;
};

inline constexpr std::uint32_t kUpsamplerChannels = 6;
inline constexpr std::uint32_t kUpsamplerSampleCount = 240;
inline constexpr std::uint64_t kUpsamplerSlotFloats = kUpsamplerChannels * kUpsamplerSampleCount;

struct UpsamplerInfo {
  float* samples = nullptr;
  std::uint64_t capacity = kUpsamplerSlotFloats;
  std::uint32_t sample_count = kUpsamplerSampleCount;
  std::uint32_t input_count = 0;
  std::vector<std::uint16_t> inputs;
  std::vector<UpsamplerState> states;
  std::uint32_t index = 0;
  UpsamplerManager* manager = nullptr;
};

class UpsamplerManager {
 public:
  // `area` holds `slot_count` x 1440 floats and outlives the manager.
  UpsamplerManager(float* area, std::uint32_t slot_count);
  ~UpsamplerManager();
  UpsamplerManager(const UpsamplerManager&) = delete;
  UpsamplerManager& operator=(const UpsamplerManager&) = delete;

  // The lowest free slot, returned to the manager when the handle goes;
  // null when every slot is taken. Handles must not outlive the manager.
  UpsamplerHandle Allocate();

 private:
  void Free(UpsamplerInfo* info);

  float* area_;
  std::mutex mutex_;
  std::vector<UpsamplerInfo*> slots_;
  std::uint32_t slot_count_;
};

}  // namespace vexa::audren
