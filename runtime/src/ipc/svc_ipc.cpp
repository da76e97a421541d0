// The IPC supervisor calls: they check the guest's pointers and hand the
// request to the session layer.

#include <chrono>
#include <cstring>

#include "config/log.h"
#include "config/settings.h"
#include "ipc/session.h"
#include "kernel/guest_pointer.h"
#include "ipc/svc_ipc.h"
#include "kernel/svc.h"

namespace vexa::ipc {
using kernel::register_svc;
namespace {

constexpr std::uint64_t kTlsMessageSize = 0x100;
constexpr std::size_t kPortNameMax = 12;

bool ipc_log_on() {
  static const bool on = config::get_bool("kernel", "ipc_log", false);
  return on;
}

void ipc_log(const char* what, std::uint32_t handle, std::uint64_t message, std::uint32_t result, long long ms) {
  std::uint32_t first = 0, third = ~0u;
  if (mem::guest_range_ok(message, 16)) {
    std::memcpy(&first, reinterpret_cast<const void*>(message), 4);
    std::memcpy(&third, reinterpret_cast<const void*>(message + 8), 4);
  }
  log::message(log::kInfo, "ipc", "%s session %x thread %u type %u cmd %u rc 0x%x after %lld ms", what, handle, 0u,
               first, third, result, ms);
}

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void connect_to_named_port(GuestContext* ctx) {
  const std::uint64_t address = ctx->x[1];
  char name[kPortNameMax + 1] = {};
  std::uint32_t handle = 0;
  std::uint32_t result;
  if (address == 0) {
    result = ipc::ConnectToNamedPort(nullptr, &handle);
  } else {
    // Byte by byte: a short name may end right before an unmapped page.
    result = 0;
    for (std::size_t i = 0; i < kPortNameMax; ++i) {
      if (!mem::guest_range_ok(address + i, 1)) {
        result = ipc::kResultInvalidAddress;
        break;
      }
      name[i] = *reinterpret_cast<const char*>(address + i);
      if (name[i] == 0) break;
    }
    if (result == 0) result = ipc::ConnectToNamedPort(name, &handle);
  }
  ctx->x[1] = result == 0 ? handle : 0;
  ctx->x[0] = result;
}

std::uint32_t send(GuestContext* ctx, std::uint32_t handle, std::uint64_t message, std::uint64_t size) {
  const bool logging = ipc_log_on();
  long long start = 0;
  if (logging) {
    start = now_ms();
    ipc_log("send", handle, message, 0, 0);
  }
  std::uint32_t result;
  // The reply overwrites the request: the buffer must take writes too.
  if (message != 0 && !mem::guest_range_writable(message, std::min<std::uint64_t>(size, 4096)))
    result = ipc::kResultInvalidAddress;
  else
    result = ipc::SendSyncRequest(ctx, handle, message, size);
  if (logging) ipc_log("done", handle, message, result, now_ms() - start);
  return result;
}

void send_sync_request(GuestContext* ctx) {
  ctx->x[0] = send(ctx, static_cast<std::uint32_t>(ctx->x[0]), ctx->tpidrro, kTlsMessageSize);
}

void send_sync_request_with_user_buffer(GuestContext* ctx) {
  ctx->x[0] = send(ctx, static_cast<std::uint32_t>(ctx->x[2]), ctx->x[0], ctx->x[1]);
}

}  // namespace

void register_ipc_svcs() {
  register_svc(0x1F, connect_to_named_port);
  register_svc(0x21, send_sync_request);
  register_svc(0x22, send_sync_request_with_user_buffer);
}

}  // namespace vexa::ipc
