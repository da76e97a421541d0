#pragma once
// Brings the runtime's process-wide services up once, in a fixed order, and
// takes the background ones down again at the end of the run.

#include <cstdint>
#include <string>
#include <vector>

namespace vexa {

struct RuntimeInitOptions {
  const char* settings_path = nullptr;  // null: VEXA_INI, else "vexa.ini"
  const char* log_file = nullptr;
  bool crash_handler = true;
  bool watchdog = true;
  bool memory_monitor = true;
  bool address_space = true;
  bool symbols = true;
  bool services = true;
};

// True when every step succeeded now or in an earlier call.
bool runtime_init(const RuntimeInitOptions& options);
bool runtime_initialised();

// The statistics of the run, one row a line; callable from any thread.
std::string build_run_summary();
// When initialised: logs the summary once, stops the background services and
// returns to the uninitialised state.
void log_run_summary();

// What the summary is made of, read from each owner at the moment of its row.
struct RunSummarySources {
  std::string svc_stats;
  std::string ipc_stats;
  std::string audio;
  struct Hle {
    std::string name;
    std::uint64_t calls = 0;
    bool unbound = false;
  };
  std::vector<Hle> hle;
  std::uint64_t hle_thunks = 0;
  std::uint64_t lifted_modules = 0, registry_imports = 0;
  std::uint64_t site_hooks = 0, inline_calls = 0, mid_calls = 0, entry_calls = 0;
  std::uint64_t eh[6] = {};
  std::uint64_t lifted_functions = 0, loaded_modules = 0, live_threads = 0, open_handles = 0;
};
std::string format_run_summary(const RunSummarySources& sources);

}  // namespace vexa
