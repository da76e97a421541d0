#include "services/audren/Server/command_buffer.h"

namespace vexa::audren {

void CommandBuffer::Append(std::unique_ptr<ICommand> command) {
  if (!command) return;
  command->estimated_time = estimator_.Estimate(*command);
  const std::uint32_t estimate = command->estimated_time;
  list_.commands.push_back(std::move(command));
  total_ += estimate;
}

}  // namespace vexa::audren
