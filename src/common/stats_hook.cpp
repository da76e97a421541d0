#include "common/stats_hook.h"

namespace Common {

bool StatsEnabled = false;

void StatsHook(std::uint32_t, std::uint64_t, std::uint64_t, std::uint64_t) {}

} // namespace Common
