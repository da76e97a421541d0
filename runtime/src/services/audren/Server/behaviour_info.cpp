#include "services/audren/Server/behaviour_info.h"

namespace vexa::audren {
namespace {

bool lower_v(std::uint32_t word) { return (word & 0xFFFFFF) == 0x764552; }  // "REv"

}  // namespace

std::int32_t revision_number(std::uint32_t word) {
  const std::uint32_t biased = word + (lower_v(word) ? 0 : 0x200000u) - 0x30764552u;
  return static_cast<std::int32_t>(biased) >> 24;
}

bool revision_supported(std::uint32_t word) { return revision_number(word) <= (lower_v(word) ? 16 : 15); }

}  // namespace vexa::audren

namespace vexa::audren {

void BehaviourInfo::AppendError(const ErrorInfo& error) {
  if (error.code == 0 || error_count >= kMaxErrors) return;
  errors[error_count++] = error;
}

}  // namespace vexa::audren
