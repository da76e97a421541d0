// A small program that crashes in the way its first argument names, with the
// crash handler installed as the runtime installs it. The tests run copies of
// it and read the report it leaves beside itself.
#include <pthread.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "config/log.h"
#include "diag/thread_registry.h"
#include "startup/crash_handler.h"
#include "startup/fatal_signals.h"
#include "abi/dispatch.h"
#include "guest/exports.h"
#include "kernel/address_space.h"
#include "kernel/kthread.h"
#include "platform/host_thread.h"

namespace {

alignas(16) GuestContext g_context;
constexpr std::uint64_t kGuestEntry = 0x71'0000'4000;

void fill_context(GuestContext& ctx) {
  std::memset(&ctx, 0, sizeof(ctx));
  for (int i = 0; i < 31; ++i) ctx.x[i] = 0x1000 + static_cast<std::uint64_t>(i);
  ctx.sp = 0x7C00FF0000;
  ctx.tpidr = 0x7E00001000;
  ctx.tpidrro = 0x7E00002000;
}

__attribute__((noinline, no_sanitize("undefined", "address"))) void write_null() {
  volatile int* volatile p = nullptr;
  *p = 1;
}

__attribute__((noinline, no_sanitize("address"))) int recurse(int depth) {
  volatile char pad[1024];
  pad[0] = static_cast<char>(depth);
  if (depth == -1) return 0;
  return recurse(depth + 1) + pad[0];
}

void null_write_callback(const char*, void*) { write_null(); }

void hang_callback(const char*, void*) {
  for (;;) pause();
}

void crash_in_sink(int, const char* line, void*) {
  if (std::strstr(line, "boom")) write_null();
}

vexa::diag::CrashHandlerOptions runtime_options() {
  vexa::diag::CrashHandlerOptions o;
  o.report_path = nullptr;
  o.terminate = true;
  o.exit_code = 4;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  const std::string what = argv[1];
  vexa::log::Options log_options;
  log_options.path = "probe.log";
  vexa::log::init(log_options);
  vexa::diag::CrashHandlerOptions options = runtime_options();
  fill_context(g_context);

  if (what == "trap-main") {
    vexa::diag::register_thread("main", &g_context, 1);
    vexa::diag::install_crash_handler(options);
    guest_trap("probe trap", 0x42);
  } else if (what == "trap-unregistered") {
    vexa::diag::install_crash_handler(options);
    guest_trap("probe trap", 0x42);
  } else if (what == "unimpl") {
    vexa::diag::register_thread("main", &g_context, 1);
    vexa::diag::install_crash_handler(options);
    guest_unimpl(0x7100001234, 0xD4200000, "brk #0");
  } else if (what == "illegal") {
    vexa::diag::install_crash_handler(options);
    __builtin_trap();
  } else if (what == "null-write") {
    vexa::diag::install_crash_handler(options);
    write_null();
  } else if (what == "overflow") {
    // A thread started the way the runtime starts its threads.
    vexa::diag::install_crash_handler(options);
    std::thread guest = vexa::platform::start_thread([] {
      vexa::diag::register_thread("guest-7", &g_context, 7);
      recurse(0);
    });
    guest.join();
  } else if (what == "overflow-kthread") {
    // A guest thread the kernel made; reserves the fixed guest addresses.
    vexa::diag::install_crash_handler(options);
    if (!vexa::mem::init(vexa::mem::InitOptions{})) return 66;
    vexa::dispatch::register_function(kGuestEntry, [](GuestContext*) -> std::uint64_t { return recurse(0); });
    vexa::kernel::ThreadCreateInfo info;
    info.entry = kGuestEntry;
    info.stack_top = 0x7C'0010'0000;
    info.name = "guest-kt";
    const std::uint32_t handle = vexa::kernel::create_thread(info);
    if (handle == 0 || vexa::kernel::start_host_thread(handle) != 0) return 67;
    vexa::kernel::wait_thread_exit(handle, 60000);
  } else if (what == "fault-in-report" || what == "fault-in-report-noterm") {
    options.callback = null_write_callback;
    options.terminate = what == "fault-in-report";
    vexa::diag::install_crash_handler(options);
    guest_trap("probe trap", 0x42);
  } else if (what == "log-lock-held") {
    vexa::diag::install_crash_handler(options);
    vexa::log::set_sink(crash_in_sink, nullptr);
    vexa::log::message(vexa::log::kInfo, "probe", "boom");
  } else if (what == "report-hangs") {
    options.callback = hang_callback;
    vexa::diag::install_crash_handler(options);
    std::thread second([] {
      usleep(300 * 1000);
      write_null();
    });
    second.detach();
    guest_trap("probe trap", 0x42);
  } else if (what == "terminate-off") {
    options.terminate = false;
    vexa::diag::install_crash_handler(options);
    guest_trap("probe trap", 0x42);
  } else if (what == "uninstalled") {
    vexa::diag::install_crash_handler(options);
    vexa::diag::uninstall_crash_handler();
    write_null();
  }
  return 65;  // the crash did not happen
}
