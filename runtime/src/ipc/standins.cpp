// TEMPORARY: see standins.h.

#include "ipc/standins.h"

#include <ctime>

#include "ipc/service.h"
#include "startup/title_config.h"

namespace vexa::services {
void register_fs() {}
void reset_fs() {}
void register_logfault() {}
void reset_logfault() {}
void register_hid() {}
void reset_hid() {}
void register_network() {}
void reset_network() {}
void register_misc() {}
void reset_misc() {}
void register_audio() {}
void reset_audio() {}
}  // namespace vexa::services

namespace vexa::tt {
std::uint64_t system_time_filetime() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return 116444736000000000ull + static_cast<std::uint64_t>(now.tv_sec) * 10000000ull +
         static_cast<std::uint64_t>(now.tv_nsec) / 100;
}
}  // namespace vexa::tt

namespace vexa::media {
bool decoder_active() { return false; }
}  // namespace vexa::media

