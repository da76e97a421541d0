// Supervisor calls that end the process or talk to the developer: exit,
// break, debug text and the unsupported return from a guest exception.

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/log.h"
#include "kernel/guest_pointer.h"
#include "kernel/kthread.h"
#include "kernel/svc_thread_handlers.h"
#include "diag/host_exception.h"
#include "kernel/svc.h"

namespace vexa::kernel {
namespace {
std::atomic<std::string (*)()> g_state_report{nullptr};
}  // namespace

void set_state_report(std::string (*report)()) { g_state_report.store(report, std::memory_order_release); }

namespace svc {
namespace {

std::string state_report() {
  auto report = g_state_report.load(std::memory_order_acquire);
  return report ? report() : std::string();
}

constexpr std::uint64_t kResultNotAccessible = 0xE601;

// The crash handler takes the raised exception; should control come back,
// the run still ends.
[[noreturn]] void raise_fatal() {
  diag::raise_host_exception(diag::kGuestBreak);
  std::_Exit(2);
}

std::string caller_chain(const GuestContext* ctx) {
  char part[40];
  std::snprintf(part, sizeof part, "lr=0x%llx", static_cast<unsigned long long>(ctx->x[30]));
  std::string text = part;
  std::uint64_t record = ctx->x[29];
  for (int i = 0; i < 24 && record && mem::guest_range_ok(record, 16); ++i) {
    std::uint64_t next = 0, ret = 0;
    std::memcpy(&next, reinterpret_cast<const void*>(record), 8);
    std::memcpy(&ret, reinterpret_cast<const void*>(record + 8), 8);
    if (ret) {
      std::snprintf(part, sizeof part, " <- 0x%llx", static_cast<unsigned long long>(ret));
      text += part;
    }
    if (next <= record) break;
    record = next;
  }
  return text;
}

}  // namespace

void exit_process(GuestContext* ctx) {
  const KThread* self = current_kthread();
  log::message(log::kInfo, "svc", "svcExitProcess from thread %s",
               self && !self->name.empty() ? self->name.c_str() : "?");
  log::message(log::kInfo, "svc", "svcExitProcess caller chain: %s", caller_chain(ctx).c_str());
  log::message(log::kInfo, "runtime", "state at svcExitProcess:\n%s", state_report().c_str());
  log::flush();
  // Other guest threads still run: static destructors must not.
  std::_Exit(0);
}

void break_(GuestContext* ctx) {
  const auto reason = static_cast<std::uint32_t>(ctx->x[0]);
  const std::uint64_t address = ctx->x[1], size = ctx->x[2];
  char argument[96] = "";
  if (size == 4 && address != 0 && mem::guest_range_ok(address, 4)) {
    std::uint32_t value;
    std::memcpy(&value, reinterpret_cast<const void*>(address), 4);
    std::snprintf(argument, sizeof argument, " (4-byte argument 0x%x: as a Result module %u, description %u)", value,
                  value & 0x1FF, (value >> 9) & 0x1FFF);
  }
  log::message(log::kError, "svc", "svcBreak reason 0x%x arg 0x%llx size 0x%llx%s lr=0x%llx in f_%llx", reason,
               static_cast<unsigned long long>(address), static_cast<unsigned long long>(size), argument,
               static_cast<unsigned long long>(ctx->x[30]), static_cast<unsigned long long>(ctx->current_function));
  if (reason & 0x80000000u) return;
  log::message(log::kInfo, "runtime", "state at svcBreak:\n%s", state_report().c_str());
  log::flush();
  raise_fatal();
}

void output_debug_string(GuestContext* ctx) {
  const std::uint64_t length = ctx->x[1];
  if (length == 0) {
    log::message(log::kInfo, "guest", "%s", "");
    ctx->x[0] = 0;
    return;
  }
  const std::uint64_t n = std::min<std::uint64_t>(length, 1024);
  if (!mem::guest_range_ok(ctx->x[0], n)) {
    ctx->x[0] = kResultNotAccessible;
    return;
  }
  std::string text(reinterpret_cast<const char*>(ctx->x[0]), n);
  while (!text.empty() && (text.back() == '\0' || text.back() == '\n' || text.back() == '\r')) text.pop_back();
  log::message(log::kInfo, "guest", "%s", text.c_str());
  ctx->x[0] = 0;
}

void return_from_exception(GuestContext* ctx) {
  log::message(log::kError, "svc", "svcReturnFromException(0x%llx): guest exception handlers are not supported",
               static_cast<unsigned long long>(ctx->x[0]));
  log::flush();
  raise_fatal();
}

}  // namespace svc
}  // namespace vexa::kernel
