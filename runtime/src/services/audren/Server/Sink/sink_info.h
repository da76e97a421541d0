#pragma once
// The renderer's record of each sink slot: where the final mix goes (the
// output device or a ring in guest memory) and its parameters between
// updates.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "services/audren/Server/behaviour_info.h"
#include "services/audren/Server/memory_pool.h"

namespace vexa::audren {

enum class SinkType : std::uint8_t { kInvalid = 0, kDevice = 1, kCircularBuffer = 2 };

// The game's 320-byte sink record.
struct SinkRecord {
  std::uint8_t type = 0;
  std::uint8_t in_use = 0;
  std::uint32_t node_id = 0;
  std::uint8_t parameter[288] = {};
};
inline constexpr std::uint64_t kSinkRecordSize = 320;
SinkRecord read_sink_record(const std::uint8_t* bytes);

class BaseSink {
 public:
  virtual ~BaseSink() = default;
  void CleanUp() {
    CleanUpOwn();
    type = GetType();
    in_use = 0;
    buffer_unmapped = 0;
  }
  virtual SinkType GetType() const { return SinkType::kInvalid; }
  // After the frame's commands were made.
  virtual void UpdateForCommandGeneration() {}
  // `status` is the sink's 32 output bytes.
  virtual ErrorInfo Update(const SinkRecord&, std::uint8_t* /*status*/, const PoolMapper&) { return {}; }

  SinkType type = SinkType::kInvalid;
  std::uint8_t in_use = 0;
  std::uint8_t buffer_unmapped = 0;
  std::uint32_t node_id = 0;

 protected:
  virtual void CleanUpOwn() {}
};

// The upsampler slot a device sink holds; its deleter gives the slot back
// to the upsampler manager.
struct UpsamplerInfo;
using UpsamplerHandle = std::unique_ptr<UpsamplerInfo, std::function<void(UpsamplerInfo*)>>;

class DeviceSink final : public BaseSink {
 public:
  DeviceSink() { type = SinkType::kDevice; }
  SinkType GetType() const override { return SinkType::kDevice; }
  ErrorInfo Update(const SinkRecord& record, std::uint8_t* status, const PoolMapper& mapper) override;

  std::uint32_t input_count() const;
  const std::uint8_t* inputs() const { return device_parameter.data() + 0x104; }

  std::vector<float> downmix_coefficients_vector = std::vector<float>(4, 0.0f);
  std::array<std::uint8_t, 267> device_parameter{};  // name, input count, inputs
  std::uint8_t downmix_enabled = 0;
  float downmix_coefficients[4] = {};
  UpsamplerHandle upsampler{nullptr, [](UpsamplerInfo*) {}};

 protected:
  void CleanUpOwn() override { upsampler.reset(); }
};

class CircularBufferSink final : public BaseSink {
 public:
  CircularBufferSink() { type = SinkType::kCircularBuffer; }
  SinkType GetType() const override { return SinkType::kCircularBuffer; }
  void UpdateForCommandGeneration() override;
  ErrorInfo Update(const SinkRecord& record, std::uint8_t* status, const PoolMapper& mapper) override;

  std::uint64_t address = 0;
  std::uint32_t size = 0;
  std::uint32_t input_count = 0;
  std::uint32_t sample_count = 0;
  std::uint32_t carried[2] = {};
  std::uint8_t inputs[6] = {};
  std::uint8_t carried_bytes[2] = {};
  std::uint32_t current_position = 0;
  AddressInfo ring;
  std::uint32_t reported_position = 0;
  std::uint32_t previous_position = 0;

 protected:
  void CleanUpOwn() override {
    current_position = reported_position = previous_position = 0;
    ring = AddressInfo{};
  }
};

// A new sink of `type` in its initial state; a type without a sink gives
// the empty base sink.
std::unique_ptr<BaseSink> make_sink(std::uint8_t type);

struct SinkContext {
  std::vector<std::unique_ptr<BaseSink>> sinks;

  void Setup(std::uint32_t sink_count);
  // Cleans the slot's sink up and puts a new one of the record's type in.
  void Reset(std::uint32_t slot, std::uint8_t type);
};

}  // namespace vexa::audren
