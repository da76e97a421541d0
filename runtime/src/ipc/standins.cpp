// TEMPORARY: see standins.h.

#include "ipc/standins.h"

#include "ipc/service.h"

namespace vexa::services {
void register_fs() {}
void reset_fs() {}
void register_settings() {}
void reset_settings() {}
void register_time() {}
void reset_time() {}
void register_power() {}
void reset_power() {}
void register_logfault() {}
void reset_logfault() {}
void register_acc() {}
void reset_acc() {}
void register_hid() {}
void reset_hid() {}
void register_pl() {}
void reset_pl() {}
void register_network() {}
void reset_network() {}
void register_misc() {}
void reset_misc() {}
void register_audio() {}
void reset_audio() {}
}  // namespace vexa::services


namespace vexa::media {
bool decoder_active() { return false; }
}  // namespace vexa::media

