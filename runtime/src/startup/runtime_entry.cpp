// Runtime entry. For now it brings up the settings store and the log only;
// the guest side of the start-up sequence is not wired in yet.
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/log.h"
#include "config/settings.h"
#include "vexa/runtime.h"

namespace {
const LiftedModuleEntry* g_module_table = nullptr;
int g_module_count = 0;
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
  const char* ini = std::getenv("VEXA_INI");
  std::string path = ini && *ini ? ini : "vexa.ini";
  bool loaded = vexa::config::load(path.c_str());

  vexa::log::Options options;
  options.path = log_path;
  vexa::log::init(options);
  vexa::log::message(vexa::log::kInfo, "runtime", "settings file %s%s", path.c_str(),
                     loaded ? "" : " (not found: defaults in use)");
  vexa::log::message(vexa::log::kInfo, "runtime", "module table: %d modules", g_module_count);
  vexa::config::dump();
  vexa::log::flush();
  return 0;
}
