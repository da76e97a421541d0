#pragma once
// The generator's appender of one frame's commands: prices each command with
// the renderer's estimator and sums the frame's estimated cost.

#include <cstdint>
#include <memory>

#include "services/audren/Dsp/command_list.h"

namespace vexa::audren {

// The renderer's cost model: the processing time of one command.
class ICommandProcessingTimeEstimator {
 public:
  virtual ~ICommandProcessingTimeEstimator() = default;
  virtual std::uint32_t Estimate(const ICommand& command) const = 0;
};

class CommandBuffer {
 public:
  CommandBuffer(CommandList& list, const ICommandProcessingTimeEstimator& estimator)
      : list_(list), estimator_(estimator) {}
  // The list owns the command afterwards; on an allocation failure the
  // command is destroyed and the failure propagates.
  void Append(std::unique_ptr<ICommand> command);
  std::uint32_t total_estimated_time() const { return total_; }
  CommandList& list() { return list_; }

 private:
  std::uint32_t total_ = 0;
  CommandList& list_;
  const ICommandProcessingTimeEstimator& estimator_;
};

}  // namespace vexa::audren
