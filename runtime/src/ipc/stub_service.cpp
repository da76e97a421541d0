// The stub that answers for a service nobody implemented: one warning per
// command and service name, describing the request in full.

#include <algorithm>
#include <string>

#include "config/log.h"
#include "ipc/service.h"

namespace vexa::ipc {

std::uint32_t StubService::handle_request(Request& request, Response&) {
  const std::uint32_t result = stub_result();
  if (count_unhandled(request.command) != 1) return result;
  static const char kHex[] = "0123456789abcdef";
  std::string dump;
  const std::size_t shown = request.data ? std::min<std::uint64_t>(request.size, 32) : 0;
  for (std::size_t i = 0; i < shown; ++i) {
    dump += kHex[request.data[i] >> 4];
    dump += kHex[request.data[i] & 0xF];
  }
  log::message(log::kWarn, "ipc",
               "STUB SERVICE %s cmd %u (in %zu bytes [%s], %zu copy, %zu move handles, buffers a%zu b%zu x%zu c%zu "
               "w%zu) -> 0x%x",
               name().c_str(), request.command, static_cast<std::size_t>(request.size), dump.c_str(),
               request.copy_handles.size(), request.move_handles.size(), request.a_buffers.size(),
               request.b_buffers.size(), request.x_buffers.size(), request.c_buffers.size(), request.w_buffers.size(),
               result);
  return result;
}

}  // namespace vexa::ipc
