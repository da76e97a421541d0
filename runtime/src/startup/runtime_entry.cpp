// Runtime entry. For now it brings up the runtime's process-wide services;
// the guest side of the start-up sequence is not wired in yet.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/log.h"
#include "startup/runtime_init.h"
#include "vexa/runtime.h"

namespace {
const LiftedModuleEntry* g_module_table = nullptr;
int g_module_count = 0;

[[noreturn]] void startup_fatal(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::fflush(stderr);
  vexa::log::flush();
  std::exit(2);
}
}  // namespace

VEXA_EXPORT void zm4_rt_set_modules(const LiftedModuleEntry* table, int count) {
  g_module_table = table;
  g_module_count = count;
}

VEXA_EXPORT int zm4_rt_main(int argc, char** argv) {
  const char* log_path = "zm4_boot.log";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--log") == 0 && i + 1 < argc) log_path = argv[++i];
  }
  vexa::RuntimeInitOptions init;
  init.settings_path = nullptr;
  init.log_file = log_path;
  if (!vexa::runtime_init(init)) startup_fatal("runtime start-up failed (address-space layout)");
  vexa::log::message(vexa::log::kInfo, "runtime", "module table: %d modules", g_module_count);
  vexa::log::flush();
  return 0;
}
