#pragma once
// Sub mixes and the final mix: their records, the connections between them
// and the order in which the command generator processes them.

#include <cstdint>
#include <memory>
#include <span>

#include "services/audren/Server/Effect/effect_info.h"
#include "services/audren/Server/Splitter/splitter_context.h"
#include "services/audren/Server/update_reader.h"

namespace vexa::audren {

inline constexpr std::int32_t kNoDistance = static_cast<std::int32_t>(0x80000000u);
inline constexpr std::uint32_t kMaxMixBuffersPerMix = 24;

// The game's 2352-byte mix record.
struct MixRecord {
  float volume = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t buffer_count = 0;
  std::uint8_t in_use = 0;
  std::int32_t mix_id = 0;
  std::int32_t node_id = 0;
  float mix_volumes[24][24] = {};
  std::int32_t destination_mix_id = kNoMixId;
  std::int32_t destination_splitter_id = -1;
};
inline constexpr std::uint64_t kMixRecordSize = 2352;
// `revision` decides whether the destination splitter id is read.
MixRecord read_mix_record(const std::uint8_t* bytes, std::int32_t revision);

// n × n bits over the work buffer: bit (i × n + j) when mix i sends into j.
class ConnectionMatrix {
 public:
  void Setup(std::span<std::uint8_t> bits, std::uint32_t n) {
    bits_ = bits;
    n_ = n;
  }
  bool valid() const { return !bits_.empty(); }
  std::uint32_t size() const { return n_; }
  bool Connected(std::uint32_t from, std::uint32_t to) const;
  void Connect(std::uint32_t from, std::uint32_t to);
  void ClearRow(std::uint32_t from);
  void Clear();

 private:
  std::span<std::uint8_t> bits_;
  std::uint32_t n_ = 0;
};

// Depth-first topological sort state over its own work-buffer block.
class TopologicalOrder {
 public:
  // False when `buffer` cannot hold the state for n mixes.
  bool Setup(std::span<std::uint8_t> buffer, std::uint32_t n);
  // The result lists every mix after all the mixes it sends into; false on a
  // cycle, with the result cleared.
  bool Sort(const ConnectionMatrix& matrix);
  std::span<const std::int32_t> result() const { return {result_, count_}; }

 private:
  void Reset();
  std::uint32_t n_ = 0;
  std::uint8_t* discovered_ = nullptr;
  std::uint8_t* finished_ = nullptr;
  std::int32_t* stack_ = nullptr;
  std::uint64_t stack_capacity_ = 0;
  std::int32_t* result_ = nullptr;
  std::uint32_t count_ = 0;
};

struct MixInfo {
  float volume = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t buffer_count = 0;
  std::uint8_t in_use = 0;
  std::int32_t mix_id = kNoMixId;
  std::int32_t node_id = 0;
  std::int32_t buffer_offset = 0;
  std::int32_t distance = kNoDistance;
  std::uint32_t effect_count = 0;
  std::int32_t destination_mix_id = kNoMixId;
  std::int32_t destination_splitter_id = -1;
  std::uint8_t long_pre_delay = 0;
  float mix_volumes[24][24] = {};
  // The effect index at each processing position, -1 for none; empty when
  // the renderer has no room for the per-mix effect order.
  std::int32_t* effect_order = nullptr;

  std::span<std::int32_t> effect_processing_order() const {
    return {effect_order, effect_order ? effect_count : 0};
  }
  void ClearEffectProcessingOrder();
};
static_assert(sizeof(MixInfo) <= 2368);

class MixContext {
 public:
  // Constructs the mixes over their table (the first is the final mix) and
  // fills the processing order with 0, 1, 2, ...
  void Setup(std::span<std::uint8_t> infos, std::uint32_t count, std::span<std::uint8_t> effect_order,
             std::uint32_t effect_count, bool long_pre_delay, std::span<std::uint8_t> order,
             std::span<std::uint8_t> topological_order, std::span<std::uint8_t> matrix);

  std::uint32_t count() const { return count_; }
  MixInfo& info(std::uint32_t index) const { return infos_[index]; }
  // Null for an id outside the table.
  MixInfo* find(std::int64_t id) const { return id >= 0 && id < count_ ? &infos_[id] : nullptr; }
  std::span<const std::int32_t> processing_order() const { return order_; }
  const ConnectionMatrix& matrix() const { return matrix_; }

  // The mix section at the reader's position: 0, kResultInvalidUpdate or
  // kResultMixOrder.
  std::uint32_t Update(UpdateReader& input, std::uint32_t header_size, std::int32_t revision,
                       std::uint32_t mix_buffer_count, std::span<const std::unique_ptr<BaseEffect>> effects,
                       const SplitterContext& splitters);

  void SortByDistance();
  void UpdateBufferOffsets();

 private:
  bool UpdateMix(MixInfo& mix, const MixRecord& record, std::int32_t revision,
                 std::span<const std::unique_ptr<BaseEffect>> effects, const SplitterContext& splitters);
  bool UpdateConnection(MixInfo& mix, const MixRecord& record, const SplitterContext& splitters);

  std::span<MixInfo> infos_;
  std::uint32_t count_ = 0;
  std::span<std::int32_t> order_;
  ConnectionMatrix matrix_;
  TopologicalOrder sort_;
  bool sort_ready_ = false;
};

}  // namespace vexa::audren
