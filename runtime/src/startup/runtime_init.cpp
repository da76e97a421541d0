// Runtime initialisation: the one place that fixes the order in which the
// runtime's process-wide services come up.
#include "startup/runtime_init.h"

#include <cstdlib>
#include <mutex>

#include "config/log.h"
#include "config/settings.h"
#include "guest/eh_unwind.h"
#include "guest/thread_sdk_hooks.h"
#include "ipc/service.h"
#include "ipc/svc_ipc.h"
#include "services/service_list.h"
#include "kernel/address_space.h"
#include "kernel/svc.h"
#include "startup/crash_handler.h"
#include "diag/frame_profiler.h"
#include "diag/hitch_log.h"
#include "diag/monitors.h"
#include "diag/symbol_maps.h"
#include "test/test_clock.h"
#include "media/media_hooks.h"
#include "play/timestep.h"
#include "services/nv/nv_services.h"
#include "kernel/guest_spin.h"

namespace vexa {
namespace {

std::mutex g_init_mutex;
bool g_initialised = false;

std::string settings_file(const char* settings_path) {
  const char* chosen = settings_path;
  if (!chosen) chosen = std::getenv("VEXA_INI");
  return chosen && *chosen ? chosen : "vexa.ini";
}

void log_symbols() {
  const std::uint64_t host = load_host_symbols(nullptr);
  const std::uint64_t guest = guest_name_count();
  if (host == 0) {
    log::message(log::kInfo, "runtime",
                 "host symbols: no map next to the exe or in its PDB's folder: host frames show module+offset only");
  } else if (guest > 0) {
    log::message(log::kInfo, "runtime", "host symbols: %zu from the linker map %s; %zu guest names",
                 static_cast<std::size_t>(host), host_symbol_map_path().c_str(), static_cast<std::size_t>(guest));
  } else {
    log::message(log::kInfo, "runtime",
                 "host symbols: %zu from the linker map %s; no guest names next to it (lifted frames stay f_<VA>; "
                 "tools/build/guest-symbols writes them)",
                 static_cast<std::size_t>(host), host_symbol_map_path().c_str());
  }
}

}  // namespace

bool runtime_init(const RuntimeInitOptions& options) {
  std::lock_guard lock(g_init_mutex);
  if (g_initialised) return true;
  bool result = true;

  const std::string ini = settings_file(options.settings_path);
  config::load(ini.c_str());

  log::Options log_options;
  log_options.path = options.log_file;
  log_options.level = log::kInfo;
  log_options.echo_stderr = true;
  log_options.echo_all = false;
  log_options.keep_previous = true;
  log::init(log_options);

  log::message(log::kInfo, "runtime", "vexa starting (ABI %s)", kernel::context_abi_text());
  log::message(log::kInfo, "config", "file: '%s'", config::ini_path().c_str());
  {
    const std::string language = config::get_string("system", "language", "<none>");
    const char* raw = std::getenv("VEXA_SYSTEM_LANGUAGE");
    log::message(log::kInfo, "config", "[system] language = '%s', VEXA_SYSTEM_LANGUAGE = '%s'", language.c_str(),
                 raw ? raw : "<unset>");
  }

  if (options.symbols) log_symbols();

  // Before the address space, so that everything from there on is reported.
  if (options.crash_handler) {
    diag::CrashHandlerOptions crash;
    crash.report_path = nullptr;
    crash.terminate = true;
    crash.exit_code = 4;
    diag::install_crash_handler(crash);
  }

  if (options.address_space) {
    mem::InitOptions mem_options;
    mem_options.heap_bytes = 0;
    mem_options.reserve_regions = true;
    if (!mem::init(mem_options)) {
      log::message(log::kError, "runtime", "address-space layout could not be reserved");
      result = false;
    }
  }

  kernel::add_svc_registrar(ipc::register_ipc_svcs);
  kernel::init_svcs();
  kernel::set_state_report(build_run_summary);
  install_spin_yield();
  start_starvation_guard();

  if (options.services) {
    services::register_all();
    install_sched_hooks();
    install_movie_hooks();
    install_codec_hooks();
    install_movie_decoder();
    install_console_hooks();
    eh::install_eh_replacements();
    arm_trace_sites();
  }

  if (options.memory_monitor) {
    MemoryMonitorOptions monitor;
    start_memory_monitor(monitor);
  }

  if (options.watchdog) {
    diag::WatchdogOptions watchdog;
    watchdog.threshold_s = 0;
    watchdog.report_path = nullptr;
    watchdog.poll_ms = 250;
    diag::watchdog_start(watchdog);
  }

  config::dump();
  diag::start_hitch_log();
  diag::start_soak_sampler();
  start_sampling_profiler();
  prof::start_frame_trace();
  test_harness_init();
  timestep_start();

  g_initialised = result;
  return result;
}

bool runtime_initialised() {
  std::lock_guard lock(g_init_mutex);
  return g_initialised;
}

void log_run_summary() {
  std::lock_guard lock(g_init_mutex);
  if (!g_initialised) return;
  const std::string summary = build_run_summary();
  log::message(log::kInfo, "runtime", "end-of-run summary:\n%s", summary.c_str());
  timestep_finish();
  tt::finish_at_exit();
  stop_sampling_profiler();
  diag::stop_soak_sampler();
  diag::stop_hitch_log();
  diag::watchdog_stop();
  stop_starvation_guard();
  stop_memory_monitor();
  log::flush();
  g_initialised = false;
}

}  // namespace vexa
