// TEMPORARY: see standins.h.

#include "services/am/standins.h"

namespace vexa::services {

std::uint32_t make_library_applet_creator(ipc::Request&, ipc::Response& response) {
  response.objects.push_back(ipc::make_service("ILibraryAppletCreator", [](ipc::Service&) {}));
  return 0;
}

std::shared_ptr<ipc::Service> make_application_functions() {
  return ipc::make_service("IApplicationFunctions", [](ipc::Service&) {});
}

void setup_nvdrv(ipc::Service&) {}

void reset_nv_state() {}

}  // namespace vexa::services
