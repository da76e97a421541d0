#pragma once
// The renderer's record of each effect slot: its parameters, work buffers
// and usage, kept between updates.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "services/audren/Server/Voice/voice_info.h"
#include "services/audren/Server/behaviour_info.h"
#include "services/audren/Server/memory_pool.h"

namespace vexa::audren {

enum class EffectType : std::uint8_t {
  kInvalid = 0,
  kBufferMix = 1,
  kAuxiliaryBuffer = 2,
  kDelay = 3,
  kReverb = 4,
  kReverb3d = 5,
  kBiquadFilter = 6,
  kLimiter = 7,
  kCaptureBuffer = 8,
  kCompressor = 9,
};

enum EffectUsageState : std::uint8_t { kUsageInvalid = 0, kUsageNew = 1, kUsageEnabled = 2, kUsageDisabled = 3 };
enum EffectParameterStatus : std::uint8_t { kParameterInit = 0, kParameterUpdated = 1, kParameterUpdating = 2 };

using EffectResultState = std::array<std::uint8_t, 128>;

// The game's 192-byte effect record.
struct EffectRecord {
  std::uint8_t type = 0;
  std::uint8_t is_new = 0;
  std::uint8_t enabled = 0;
  std::int32_t mix_id = 0;
  std::uint64_t work_buffer_address = 0;
  std::uint64_t work_buffer_size = 0;
  std::int32_t processing_order = 0;
  std::uint8_t parameter[160] = {};
};
EffectRecord read_effect_record(const std::uint8_t* bytes);
// Whether the input and output mix buffers of the channels the record uses
// lie below the renderer's mix buffer count.
bool effect_buffers_in_range(const EffectRecord& record, std::int32_t revision, std::uint32_t mix_buffer_count);

class BaseEffect {
 public:
  virtual ~BaseEffect() = default;
  virtual EffectType GetType() const { return EffectType::kInvalid; }
  // After the frame's commands were made.
  virtual void UpdateForCommandGeneration() {}
  virtual void InitializeResultState(EffectResultState&) {}
  virtual void UpdateResultState(EffectResultState&, const EffectResultState&) {}
  // Records of the version 2 effect section (revision 9 and later).
  virtual ErrorInfo Update(const EffectRecord&, const PoolMapper&) { return {}; }
  virtual ErrorInfo UpdateVersion1(const EffectRecord& record, const PoolMapper& mapper) {
    return Update(record, mapper);
  }
  // The translated address of work buffer `index`, marking its pool used.
  virtual std::uint64_t GetWorkBuffer(std::int32_t index);
  // The parameter copy in the record's layout (version 2 for biquad filters).
  virtual std::span<std::uint8_t> parameter() { return {}; }

  EffectType type = EffectType::kInvalid;
  std::uint8_t enabled = 0;
  std::uint8_t buffer_unmapped = 0;
  std::uint8_t usage_state = kUsageInvalid;
  std::int32_t mix_id = 0x7FFFFFFF;
  std::int32_t processing_order = -1;
  AddressInfo work_buffers[2];

 protected:
  void UpdateCommon(const EffectRecord& record) {
    mix_id = record.mix_id;
    processing_order = record.processing_order;
  }
};

// The effects whose parameter is a copy of the record's first N bytes.
template <EffectType T, std::size_t N>
class ParameterEffect : public BaseEffect {
 public:
  static constexpr std::size_t kParameterSize = N;
  ParameterEffect() { type = T; }
  EffectType GetType() const override { return T; }
  std::span<std::uint8_t> parameter() override { return params; }
  std::array<std::uint8_t, N> params{};
};

class BufferMixEffect final : public ParameterEffect<EffectType::kBufferMix, 148> {
 public:
  void UpdateForCommandGeneration() override;
  ErrorInfo Update(const EffectRecord& record, const PoolMapper& mapper) override;
};

// Auxiliary buffer (send and return rings) and capture buffer (one ring).
class RingEffect : public ParameterEffect<EffectType::kAuxiliaryBuffer, 108> {
 public:
  void UpdateForCommandGeneration() override;
  std::uint64_t GetWorkBuffer(std::int32_t index) override;
  std::uint64_t ring_size_bytes() const;

  // Derived from the rings' translated addresses.
  std::uint64_t send_info = 0;
  std::uint64_t send_samples = 0;
  std::uint64_t return_info = 0;
  std::uint64_t return_samples = 0;
};

class AuxiliaryBufferEffect final : public RingEffect {
 public:
  ErrorInfo Update(const EffectRecord& record, const PoolMapper& mapper) override;
};

class CaptureBufferEffect final : public RingEffect {
 public:
  CaptureBufferEffect() { type = EffectType::kCaptureBuffer; }
  EffectType GetType() const override { return EffectType::kCaptureBuffer; }
  ErrorInfo Update(const EffectRecord& record, const PoolMapper& mapper) override;
};

// Delay, reverb and 3D reverb: a work buffer and a parameter status byte at
// `StatusAt`.
template <EffectType T, std::size_t N, std::size_t StatusAt>
class WorkBufferEffect final : public ParameterEffect<T, N> {
 public:
  void UpdateForCommandGeneration() override;
  ErrorInfo Update(const EffectRecord& record, const PoolMapper& mapper) override;
  std::uint64_t GetWorkBuffer(std::int32_t index) override;
  std::uint8_t& parameter_status() { return this->params[StatusAt]; }
};
using DelayEffect = WorkBufferEffect<EffectType::kDelay, 53, 0x34>;
using ReverbEffect = WorkBufferEffect<EffectType::kReverb, 65, 0x40>;
using Reverb3dEffect = WorkBufferEffect<EffectType::kReverb3d, 73, 0x48>;

// Kept in the version 2 (float) layout; version 1 parameters are converted.
class BiquadFilterEffect final : public ParameterEffect<EffectType::kBiquadFilter, 40> {
 public:
  explicit BiquadFilterEffect(bool float_parameters) : float_parameters_(float_parameters) {}
  void UpdateForCommandGeneration() override;
  ErrorInfo Update(const EffectRecord& record, const PoolMapper& mapper) override;
  std::uint8_t& parameter_status() { return params[0x25]; }
  std::uint8_t channel_count() const { return params[0x24]; }

  std::array<BiquadFilterState, 6> states{};

 private:
  bool float_parameters_;
};

class LimiterEffect final : public ParameterEffect<EffectType::kLimiter, 68> {
 public:
  void UpdateForCommandGeneration() override;
  void InitializeResultState(EffectResultState& state) override;
  void UpdateResultState(EffectResultState& to, const EffectResultState& from) override { to = from; }
  ErrorInfo Update(const EffectRecord& record, const PoolMapper& mapper) override;
  std::uint64_t GetWorkBuffer(std::int32_t index) override;
  std::uint8_t& parameter_status() { return params[0x40]; }
};

class CompressorEffect final : public ParameterEffect<EffectType::kCompressor, 56> {
 public:
  void UpdateForCommandGeneration() override;
  void InitializeResultState(EffectResultState& state) override;
  void UpdateResultState(EffectResultState& to, const EffectResultState& from) override { to = from; }
  ErrorInfo Update(const EffectRecord& record, const PoolMapper& mapper) override;
  // Version 1 records never carry a compressor's parameters.
  ErrorInfo UpdateVersion1(const EffectRecord&, const PoolMapper&) override { return {}; }
  std::uint64_t GetWorkBuffer(std::int32_t index) override;
  std::uint8_t& parameter_status() { return params[0x34]; }
};

// A new effect info of `type` in its initial state; a type without an info
// gives the empty base effect. Biquad filters take float parameters from
// revision 15.
std::unique_ptr<BaseEffect> make_effect(std::uint8_t type, std::int32_t revision);

struct EffectContext {
  std::vector<std::unique_ptr<BaseEffect>> effects;
  // Written by the commands and reported by the updates; one entry per
  // effect from revision 9, none before.
  std::vector<EffectResultState> dsp_result_states;
  std::vector<EffectResultState> result_states;

  void Setup(std::uint32_t effect_count, std::int32_t revision);
};

}  // namespace vexa::audren
