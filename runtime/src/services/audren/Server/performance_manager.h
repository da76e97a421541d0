#pragma once
// Per-frame performance entries and details of one renderer, recorded by the
// performance commands into the current frame and copied into the game's
// performance buffer through a ring of history frames.

#include <cstdint>
#include <memory>

#include "services/audren/Dsp/Command/depop_commands.h"

namespace vexa::audren {

class PerformanceManager {
 public:
  virtual ~PerformanceManager() = default;
  // Bytes of history written to the game's buffer.
  virtual std::uint32_t CopyHistories(std::uint8_t* out, std::uint64_t size) = 0;
  virtual void SetDetailTarget(std::uint32_t node_id) = 0;
  virtual bool IsDetailTarget(std::uint32_t node_id) const = 0;
  virtual bool GetNextDetail(PerformanceEntryAddresses& out, std::uint8_t detail_type, std::uint8_t entry_type,
                             std::uint32_t node_id) = 0;
  virtual bool GetNextEntry(PerformanceEntryAddresses& out, std::uint8_t entry_type, std::uint32_t node_id) = 0;
  virtual void TapFrame(bool missed_frame, std::uint32_t dropped_voices, std::uint64_t frame_end_time) = 0;
};

// Record layouts: version 1 below revision number 5, version 2 from 5 on.
struct PerformanceLayout {
  std::uint32_t header_size;
  std::uint32_t record_size;
};
inline constexpr std::uint32_t kPerformanceDetailCount = 100;
PerformanceLayout performance_layout(std::uint32_t revision_number);

// A manager over `area` (zeroed, `area_size` bytes, at least two frames);
// null when the area cannot hold the current frame and one history frame.
std::unique_ptr<PerformanceManager> make_performance_manager(std::uint32_t revision_number,
                                                             std::uint32_t max_entries, std::uint8_t* area,
                                                             std::uint64_t area_size);

}  // namespace vexa::audren
