#pragma once
// The service families and their start-up list. Each family defines its own
// registrar and reset; register_all runs them in the order that decides which
// family owns a name two of them register. The file-system service's pair is
// in fs/fsp_service.h.

namespace vexa::services {
void register_all();
void reset_all();

void register_settings();
void reset_settings();
void register_time();
void reset_time();
void register_power();
void reset_power();
void register_logfault();
void reset_logfault();
void register_am();
void reset_am();
void register_acc();
void reset_acc();
void register_hid();
void reset_hid();
void register_pl();
void reset_pl();
void register_network();
void reset_network();
void register_misc();
void reset_misc();
void register_audio();
void reset_audio();
void register_vi_nv();
void reset_vi_nv();
}  // namespace vexa::services
