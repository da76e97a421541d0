#pragma once
// The renderer's revision word ("REV" and one character naming the
// behaviour the game expects), the behaviour flags of the current update and
// the update's error list.

#include <array>
#include <cstdint>

namespace vexa::audren {

// The number the word carries ('0' + N gives N), signed: a word below "REV0"
// gives a negative number. "REv" words count too.
std::int32_t revision_number(std::uint32_t word);
// Numbers up to 15 are supported (16 for an "REv" word).
bool revision_supported(std::uint32_t word);

// Update result codes.
inline constexpr std::uint32_t kResultInvalidUpdate = 0x5299;
inline constexpr std::uint32_t kResultUnmappedAddress = 0x5499;
inline constexpr std::uint32_t kResultMixOrder = 0x5699;

struct ErrorInfo {
  std::uint32_t code = 0;
  std::uint32_t reserved = 0;
  std::uint64_t extra = 0;
};
static_assert(sizeof(ErrorInfo) == 16);

struct BehaviourInfo {
  static constexpr std::uint32_t kMaxErrors = 10;
  std::uint32_t revision = 0;
  std::uint64_t flags = 0;
  std::array<ErrorInfo, kMaxErrors> errors{};
  std::uint32_t error_count = 0;

  std::int32_t revision_number() const { return audren::revision_number(revision); }
  bool force_mapping() const { return (flags & 1) != 0; }
  // Stored in the next free slot; dropped when ten are stored or the code is 0.
  void AppendError(const ErrorInfo& error);
};

}  // namespace vexa::audren
