// Stand-ins of the service families not built yet. Until a family lands its
// names are served by the stub service, which logs every command the game
// sends them.
#include "guest/fibers.h"
#include "services/hid/hid.h"
#include "services/nv/nv_services.h"
#include "services/service_list.h"

namespace vexa::services {
void setup_nvdrv(ipc::Service&) {}
void reset_nv_state() {}

}  // namespace vexa::services

// Of the platform's boot hooks only the fibers and the pad-state answer exist
// yet.
void install_platform_hooks() {
  install_fiber_replacements();
  vexa::services::install_npad_states_hle();
}
