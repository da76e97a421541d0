#pragma once
// Library applets and the application functions of the applet manager.

#include <cstdint>
#include <memory>

#include "ipc/service.h"

namespace vexa::services {
std::uint32_t make_library_applet_creator(ipc::Request& request, ipc::Response& response);
std::shared_ptr<ipc::Service> make_application_functions();
}  // namespace vexa::services
