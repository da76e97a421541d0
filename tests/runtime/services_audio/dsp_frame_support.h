#pragma once
// A frame of mix buffers and a command buffer on it, for running DSP
// commands directly.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "services/audren/Server/command_buffer.h"

namespace vexa::audren::test {

struct UnitEstimator final : ICommandProcessingTimeEstimator {
  std::uint32_t Estimate(const ICommand&) const override { return 1; }
};

// `count` buffers of `n` samples.
struct Frame {
  Frame(std::uint32_t n, std::uint32_t count, std::uint32_t rate = 48000)
      : data(std::size_t{n} * count), list(n, rate, data.data(), data.size(), count), cb(list, estimator) {}
  float* buf(std::uint32_t k) { return data.data() + std::size_t{k} * list.sample_count; }
  void Run() {
    for (auto& c : list.commands)
      if (c->enabled) c->Process(list);
    list.commands.clear();
  }
  std::vector<float> data;
  CommandList list;
  UnitEstimator estimator;
  CommandBuffer cb;
};

}  // namespace vexa::audren::test
