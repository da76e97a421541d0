// "lm": one logger session per OpenLogger, each with its own message state.
#include "config/log.h"
#include "services/logfault/logfault.h"

namespace vexa::services {

namespace {

constexpr const char* kTag = "guestlog";
constexpr std::uint64_t kMaxPacket = 1048576;

std::uint32_t log_command(const std::shared_ptr<LoggerState>& state, ipc::Request& request) {
  const ipc::Buffer* buffer = nullptr;
  if (!request.a_buffers.empty() && request.a_buffers[0].address != 0)
    buffer = &request.a_buffers[0];
  else if (!request.x_buffers.empty())
    buffer = &request.x_buffers[0];
  if (!buffer || buffer->address == 0 || buffer->size == 0) {
    log::message(log::kWarn, kTag, "Log: no message buffer");
    return 0;
  }
  if (buffer->size > kMaxPacket) {
    log::message(log::kWarn, kTag, "Log: message buffer of 0x%llx bytes refused",
                 static_cast<unsigned long long>(buffer->size));
    return 0;
  }
  handle_log_packet(*state, reinterpret_cast<const std::uint8_t*>(buffer->address), buffer->size);
  return 0;
}

}  // namespace

std::shared_ptr<ipc::Service> make_logger() {
  auto state = std::make_shared<LoggerState>();
  return ipc::make_service("lm:ILogger", [state](ipc::Service& s) {
    s.add_command(0, "Log", [state](ipc::Request& request, ipc::Response&) { return log_command(state, request); });
    s.add_command(1, "SetDestination", [](ipc::Request& request, ipc::Response&) -> std::uint32_t {
      log::message(log::kDebug, "lm", "SetDestination 0x%x", request.u32(0));
      return 0;
    });
  });
}

std::shared_ptr<ipc::Service> make_lm() {
  return ipc::make_service("lm", [](ipc::Service& s) {
    s.add_command(0, "OpenLogger", [](ipc::Request& request, ipc::Response& response) -> std::uint32_t {
      const std::uint64_t given = request.size >= 8 ? request.u64(0) : 0;
      log::message(log::kInfo, "lm", "OpenLogger for pid %llu",
                   static_cast<unsigned long long>(given != 0 ? given : request.pid));
      response.objects.push_back(make_logger());
      return 0;
    });
  });
}

}  // namespace vexa::services
