// The service start-up list: the order decides which family owns a name that
// two families register.

#include "services/service_list.h"

#include "fs/fsp_service.h"
#include "services/cheats/cheats.h"
#include "title/title_config.h"

namespace vexa::services {

void register_all() {
  cheats::install();
  register_fs();
  register_settings();
  register_time();
  register_power();
  register_logfault();
  register_am();
  register_acc();
  register_hid();
  register_pl();
  register_network();
  register_misc();
  register_audio();
  register_vi_nv();
}

void reset_all() {
  reset_fs();
  reset_settings();
  reset_time();
  reset_power();
  reset_logfault();
  reset_am();
  reset_acc();
  reset_hid();
  reset_pl();
  reset_network();
  reset_misc();
  reset_audio();
  reset_vi_nv();
  title::reload_config();
}

}  // namespace vexa::services
