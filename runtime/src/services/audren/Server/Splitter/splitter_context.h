#pragma once
// Splitters: one source sent to several destination mixes, each with its
// own volumes. The tables live in the render system's work buffer.

#include <cstdint>
#include <span>

#include "services/audren/Server/Voice/voice_info.h"
#include "services/audren/Server/update_reader.h"

namespace vexa::audren {

inline constexpr std::int32_t kNoMixId = 0x7FFFFFFF;

struct SplitterInfo {
  std::int32_t id = 0;
  std::uint32_t sample_rate = 0;
  std::int32_t destination_count = 0;
  std::uint8_t has_new_connection = 0;
  std::int32_t first = -1;  // index of the first destination, -1 for none
};
static_assert(sizeof(SplitterInfo) <= 32);

struct SplitterDestination {
  std::int32_t id = 0;
  std::int32_t mix_id = kNoMixId;
  std::uint8_t in_use = 0;
  std::uint8_t mixed_once = 0;  // set by the command generator
  float mix_volumes[24] = {};
  float previous_mix_volumes[24] = {};
  std::int32_t next = -1;  // index of the next destination of the same splitter
};
static_assert(sizeof(SplitterDestination) <= 224);

// From revision 12 every destination carries two filters.
struct SplitterDestinationV2 : SplitterDestination {
  BiquadFilterParameter biquad[2];
};
static_assert(sizeof(SplitterDestinationV2) <= 296);

struct SplitterContext {
  std::uint32_t destination_version = 0;
  std::uint8_t unlimited_destinations = 0;
  std::uint8_t reset_previous_volumes = 0;
  std::uint8_t float_filters = 0;
  std::span<std::uint8_t> infos;            // 32-byte records
  std::span<std::uint8_t> destinations_v1;  // 224-byte records
  std::span<std::uint8_t> destinations_v2;  // 296-byte records
  std::span<std::uint8_t> filter_states;    // 32-byte entries

  std::uint32_t info_count() const { return static_cast<std::uint32_t>(infos.size() / 32); }
  std::uint32_t destination_count() const;
  // Null for an id outside the tables.
  SplitterInfo* info(std::int64_t id) const;
  SplitterDestination* destination(std::int64_t id) const;
  // The filters of a version 2 destination; null for version 1.
  BiquadFilterParameter* destination_filters(std::int64_t id) const;
  // The d-th destination on the info's list; null when the list is shorter.
  SplitterDestination* GetDestination(const SplitterInfo& info, std::int32_t d) const;

  // Constructs the tables over the carved blocks: ids are the indices.
  void Construct();
};

// The splitter section at the reader's position. False when its head is
// missing (the position is then back at the head) or the input ends inside a
// record.
bool update_splitters(SplitterContext& context, UpdateReader& input);

}  // namespace vexa::audren
