#include "services/audren/Dsp/command_list.h"

#include <algorithm>

namespace vexa::audren {

CommandList::CommandList(std::uint32_t samples, std::uint32_t rate, float* base, std::uint64_t size,
                         std::uint32_t count)
    : sample_count(samples), sample_rate(rate), buffers(base), buffer_size(size), buffer_count(count) {
  commands.reserve(256);
}

CommandList::~CommandList() {
  for (auto& command : commands) command.reset();
}

float* CommandList::GetBufferPointer(std::int64_t index) {
  if (const auto span = GetBuffer(index); span.data()) return span.data();
  scratch_.assign(sample_count, 0.0f);
  return scratch_.data();
}

std::span<float> CommandList::GetBuffer(std::int64_t index) {
  if (index < 0 || index >= buffer_count || buffers == nullptr) return {};
  const std::uint64_t start = static_cast<std::uint64_t>(index) * sample_count;
  if (start + sample_count > buffer_size) return {};
  return {buffers + start, sample_count};
}

}  // namespace vexa::audren
