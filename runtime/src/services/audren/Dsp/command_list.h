#pragma once
// One frame's DSP commands with the view of the frame's mix buffers, and the
// interface every command implements.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace vexa::audren {

class IHardwareDevice;
class CommandList;

// Node id of commands that belong to no node of the game's graph.
inline constexpr std::uint32_t kSystemNodeId = 0xF0000000u;

class ICommand {
 public:
  virtual ~ICommand() = default;
  virtual std::uint32_t GetNodeId() const { return node_id; }
  virtual std::uint8_t GetType() const = 0;
  virtual std::uint32_t GetEstimatedTime() const { return estimated_time; }
  virtual void Process(CommandList& list) = 0;

  std::uint8_t enabled = 0;  // 1: the processor runs the command
  std::uint32_t node_id = 0;
  std::uint32_t estimated_time = 0;
};

class CommandList {
 public:
  // `buffers` holds `buffer_count` buffers of `sample_count` floats.
  CommandList(std::uint32_t sample_count, std::uint32_t sample_rate, float* buffers, std::uint64_t buffer_size,
              std::uint32_t buffer_count);
  ~CommandList();
  CommandList(const CommandList&) = delete;
  CommandList& operator=(const CommandList&) = delete;

  // Buffer `index`; an index outside the list (the game's effect records can
  // name one) gets a silent scratch buffer of sample count floats, so the
  // command writes nowhere that matters.
  float* GetBufferPointer(std::int64_t index);
  // The quiet form: null and 0 for an index outside the list.
  std::span<float> GetBuffer(std::int64_t index);

  std::uint64_t processing_start_time = 0;
  std::uint64_t processing_end_time = 0;
  std::uint32_t sample_count;
  std::uint32_t sample_rate;
  float* buffers;
  std::uint64_t buffer_size;
  std::uint32_t buffer_count;
  std::vector<std::unique_ptr<ICommand>> commands;
  IHardwareDevice* output_device = nullptr;

 private:
  std::vector<float> scratch_;
};

}  // namespace vexa::audren
