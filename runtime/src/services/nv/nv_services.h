#pragma once
// The GPU driver service and the host answers of the guest's platform boot
// functions.

#include "ipc/service.h"

// Installs the host answers of the guest's platform boot functions.
void install_platform_hooks();

namespace vexa::services {
void setup_nvdrv(ipc::Service& service);
void reset_nv_state();
}  // namespace vexa::services
