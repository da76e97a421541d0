#pragma once
// The per-revision cost models that price every command of a frame in the
// units of the frame's time budget.

#include <cstdint>
#include <memory>

#include "services/audren/Server/command_buffer.h"

namespace vexa::audren {

// What an estimate reads of a command, gathered once per command so that
// every command class reaches its model through one slot number.
struct EstimateInput {
  std::uint32_t channels = 0;        // effect parameter copies
  std::uint8_t statistics = 0;       // limiter v2, compressor
  std::uint8_t effect_enabled = 0;   // limiters
  std::uint8_t has_ramp = 0;         // filtered mixes
  std::uint32_t input_count = 0;     // device and circular-buffer sinks
  std::uint32_t buffer_count = 0;    // depop for mix buffers
  std::uint32_t nonzero_entries = 0; // grouped mix ramp
  float pitch = 0.0f;                // data sources
  std::uint32_t source_rate = 0;
  std::uint8_t sample_format = 0;
  std::uint8_t quality = 0;
};

// Slot numbers of the command classes.
enum EstimateSlot : std::uint32_t {
  kSlotNone = 1,
  kSlotMultiTapBiquadFilterAndMix,
  kSlotBiquadFilterAndMix,
  kSlotCompressor,
  kSlotCaptureBuffer,
  kSlotMultiTapBiquadFilter,
  kSlotLimiterVersion2,
  kSlotLimiterVersion1,
  kSlotUpsample,
  kSlotDownMixSurroundToStereo,
  kSlotDeviceSink,
  kSlotCircularBufferSink,
  kSlotDataSourceVersion2,
  kSlotAdpcmDataSourceVersion1,
  kSlotPcmFloatDataSourceVersion1,
  kSlotPcmInt16DataSourceVersion1,
  kSlotVolumeRamp,
  kSlotVolume,
  kSlotPerformance,
  kSlotCopyMixBuffer,
  kSlotMixRampGrouped,
  kSlotMixRamp,
  kSlotMix,
  kSlotDepopForMixBuffers,
  kSlotDepopPrepare,
  kSlotReverb,
  kSlotReverb3d,
  kSlotDelay,
  kSlotClearMixBuffer,
  kSlotBiquadFilter,
  kSlotAuxiliaryBuffer,
};

class CommandProcessingTimeEstimatorVersion1 : public ICommandProcessingTimeEstimator {
 public:
  CommandProcessingTimeEstimatorVersion1(std::uint32_t sample_count, std::uint32_t mix_buffer_count)
      : S(sample_count), M(mix_buffer_count) {}
  std::uint32_t Estimate(const ICommand& command) const override;
  // The model of one slot; 0 for a slot the version does not price.
  virtual std::uint32_t EstimateSlot(std::uint32_t slot, const EstimateInput& in) const;

 protected:
  std::uint32_t S;
  std::uint32_t M;
};

class CommandProcessingTimeEstimatorVersion2 : public CommandProcessingTimeEstimatorVersion1 {
 public:
  using CommandProcessingTimeEstimatorVersion1::CommandProcessingTimeEstimatorVersion1;
  std::uint32_t EstimateSlot(std::uint32_t slot, const EstimateInput& in) const override;
};

class CommandProcessingTimeEstimatorVersion3 : public CommandProcessingTimeEstimatorVersion1 {
 public:
  using CommandProcessingTimeEstimatorVersion1::CommandProcessingTimeEstimatorVersion1;
  std::uint32_t EstimateSlot(std::uint32_t slot, const EstimateInput& in) const override;
};

class CommandProcessingTimeEstimatorVersion4 : public CommandProcessingTimeEstimatorVersion3 {
 public:
  using CommandProcessingTimeEstimatorVersion3::CommandProcessingTimeEstimatorVersion3;
  std::uint32_t EstimateSlot(std::uint32_t slot, const EstimateInput& in) const override;
};

class CommandProcessingTimeEstimatorVersion5 : public CommandProcessingTimeEstimatorVersion4 {
 public:
  using CommandProcessingTimeEstimatorVersion4::CommandProcessingTimeEstimatorVersion4;
  std::uint32_t EstimateSlot(std::uint32_t slot, const EstimateInput& in) const override;
};

// The model of a renderer revision number.
std::unique_ptr<CommandProcessingTimeEstimatorVersion1> make_command_processing_time_estimator(
    std::int32_t revision_number, std::uint32_t sample_count, std::uint32_t mix_buffer_count);

}  // namespace vexa::audren
