#include "services/audren/Server/Sink/sink_info.h"

#include <cstring>

#include "services/audren/Server/update_reader.h"

namespace vexa::audren {

SinkRecord read_sink_record(const std::uint8_t* p) {
  SinkRecord r;
  r.type = p[0];
  r.in_use = p[1];
  r.node_id = field_at<std::uint32_t>(p, 4);
  std::memcpy(r.parameter, p + 0x20, sizeof r.parameter);
  return r;
}

std::uint32_t DeviceSink::input_count() const { return field_at<std::uint32_t>(device_parameter.data(), 0x100); }

ErrorInfo DeviceSink::Update(const SinkRecord& r, std::uint8_t*, const PoolMapper&) {
  if (r.in_use != in_use) {
    in_use = r.in_use;
    node_id = r.node_id;
    std::memcpy(device_parameter.data(), r.parameter, device_parameter.size());
  }
  downmix_enabled = r.parameter[0x10B];
  std::memcpy(downmix_coefficients, r.parameter + 0x10C, sizeof downmix_coefficients);
  downmix_coefficients_vector.assign(downmix_coefficients, downmix_coefficients + 4);
  return {};
}

void CircularBufferSink::UpdateForCommandGeneration() {
  if (!in_use) return;
  reported_position = previous_position;
  previous_position = current_position;
  current_position += sample_count * input_count * 2;
  if (size != 0) current_position %= size;
}

ErrorInfo CircularBufferSink::Update(const SinkRecord& r, std::uint8_t* status, const PoolMapper& mapper) {
  ErrorInfo error;
  if (r.in_use != in_use || buffer_unmapped) {
    if (r.in_use != in_use) {
      in_use = r.in_use;
      node_id = r.node_id;
    }
    // A ring left unmapped is attached again on the next update.
    if (r.in_use) {
      bool mapped = false;
      error = mapper.Attach(ring, field_at<std::uint64_t>(r.parameter, 0x00), field_at<std::uint32_t>(r.parameter, 0x08), mapped);
      buffer_unmapped = !mapped;
    }
    const std::uint8_t* p = r.parameter;
    address = field_at<std::uint64_t>(p, 0x00);
    size = field_at<std::uint32_t>(p, 0x08);
    input_count = field_at<std::uint32_t>(p, 0x0C);
    sample_count = field_at<std::uint32_t>(p, 0x10);
    carried[0] = field_at<std::uint32_t>(p, 0x14);
    carried[1] = field_at<std::uint32_t>(p, 0x18);
    std::memcpy(inputs, p + 0x1C, 6);
    std::memcpy(carried_bytes, p + 0x22, 2);
  }
  if (status) std::memcpy(status, &reported_position, 4);
  return error;
}

std::unique_ptr<BaseSink> make_sink(std::uint8_t type) {
  switch (static_cast<SinkType>(type)) {
    case SinkType::kDevice: {
      auto sink = std::make_unique<DeviceSink>();
      sink->CleanUp();
      return sink;
    }
    case SinkType::kCircularBuffer: return std::make_unique<CircularBufferSink>();
    default: return std::make_unique<BaseSink>();
  }
}

void SinkContext::Setup(std::uint32_t sink_count) {
  sinks.clear();
  sinks.resize(sink_count);
  for (auto& s : sinks) s = std::make_unique<BaseSink>();
}

void SinkContext::Reset(std::uint32_t slot, std::uint8_t type) {
  if (slot >= sinks.size()) return;
  if (sinks[slot]) sinks[slot]->CleanUp();
  std::unique_ptr<BaseSink> old = std::move(sinks[slot]);
  sinks[slot] = make_sink(type);
}

}  // namespace vexa::audren
