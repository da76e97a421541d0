#pragma once
// TEMPORARY stand-ins with the final names and signatures for the library
// applets, the application functions and the GPU driver service, which other
// work items own. Each goes when its owner lands; until then the objects
// have no commands, so every command the game sends them takes the
// not-implemented path of the service object (a warning and the stub result).

#include <cstdint>
#include <memory>

#include "ipc/service.h"

namespace vexa::services {

// The application proxy's GetLibraryAppletCreator handler: one out object.
std::uint32_t make_library_applet_creator(ipc::Request& request, ipc::Response& response);
std::shared_ptr<ipc::Service> make_application_functions();
// The set-up of "nns::nvdrv::INvDrvServices".
void setup_nvdrv(ipc::Service& service);
// Puts the GPU driver state back to its start values.
void reset_nv_state();

}  // namespace vexa::services
