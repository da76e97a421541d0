// The service manager "sm:": it keeps no table of its own and hands every
// name to the service registry, so each non-empty name yields a session.

#include <cstring>
#include <string>

#include "config/log.h"
#include "ipc/service.h"

namespace vexa::ipc {
namespace {

constexpr std::uint32_t kResultNotSupported = 0xBCBD5;
constexpr std::uint32_t kResultInvalidName = 0xC15;

std::uint32_t register_client(Request& request, Response&) {
  if (log::enabled(log::kDebug))
    log::message(log::kDebug, "sm", "RegisterClient(pid %llx)", static_cast<unsigned long long>(request.pid));
  return 0;
}

std::uint32_t get_service_handle(Request& request, Response& response) {
  // An 8-character name has no terminating zero in the message.
  const std::size_t limit = request.data ? static_cast<std::size_t>(std::min<std::uint64_t>(request.size, 8)) : 0;
  const auto* bytes = reinterpret_cast<const char*>(request.data);
  const std::size_t length = limit ? strnlen(bytes, limit) : 0;
  if (length == 0) return kResultInvalidName;
  const std::string name(bytes, length);
  log::message(log::kInfo, "sm", "sm: GetServiceHandle(%s)", name.c_str());
  response.objects.push_back(create_service(name));
  return 0;
}

std::uint32_t register_service_cmd(Request&, Response&) {
  log::message(log::kWarn, "sm", "sm: RegisterService: guest-provided services are not supported");
  return kResultNotSupported;
}

std::uint32_t unregister_service_cmd(Request&, Response&) {
  log::message(log::kWarn, "sm", "sm: UnregisterService: guest-provided services are not supported");
  return kResultNotSupported;
}

std::uint32_t detach_client(Request&, Response&) { return 0; }

}  // namespace

std::shared_ptr<Service> make_sm() {
  return make_service("sm:", [](Service& s) {
    s.add_command(0, "RegisterClient", register_client);
    s.add_command(1, "GetServiceHandle", get_service_handle);
    s.add_command(2, "RegisterService", register_service_cmd);
    s.add_command(3, "UnregisterService", unregister_service_cmd);
    s.add_command(4, "DetachClient", detach_client);
  });
}

}  // namespace vexa::ipc
