// The end-of-run summary. Each source guards itself, so no lock is taken
// here and the summary can be built on any thread while others still run.
#include <cstdint>
#include <string>

#include "ipc/session.h"
#include "abi/dispatch.h"
#include "guest/eh_unwind.h"
#include "abi/hooks.h"
#include "guest/module_registry.h"
#include "kernel/handle_table.h"
#include "kernel/kthread.h"
#include "kernel/svc.h"
#include "loader/module.h"
#include "startup/runtime_init.h"
#include "audio/sink.h"

namespace vexa {

std::string format_run_summary(const RunSummarySources& s) {
  auto n = [](std::uint64_t v) { return std::to_string(v); };
  std::string out;
  out += s.svc_stats + "\n";
  out += s.ipc_stats + "\n";
  out += "audio: " + s.audio + "\n";
  std::uint64_t stubs = 0, called = 0;
  for (const auto& h : s.hle) {
    if (!h.unbound) continue;
    ++stubs;
    if (h.calls == 0) continue;
    ++called;
    out += "hle stub called " + n(h.calls) + "x: " + h.name + "\n";
  }
  out += "hle: " + n(s.hle_thunks) + " thunks, " + n(stubs) + " logging stubs (" + n(called) + " called)\n";
  out += "lifted modules: " + n(s.lifted_modules) + ", imports through the registry: " + n(s.registry_imports) +
         ", site hooks: " + n(s.site_hooks) + " (calls: inline " + n(s.inline_calls) + ", mid " + n(s.mid_calls) +
         ", entry " + n(s.entry_calls) + ")\n";
  out += "c++ exceptions: " + n(s.eh[0]) + " raised, " + n(s.eh[1]) + " resumed, " + n(s.eh[2]) + " caught, " +
         n(s.eh[3]) + " cleanup landings, " + n(s.eh[4]) + " uncaught, " + n(s.eh[5]) + " frames walked\n";
  out += "lifted functions: " + n(s.lifted_functions) + ", modules: " + n(s.loaded_modules) +
         ", live threads: " + n(s.live_threads) + ", handles open: " + n(s.open_handles) + "\n";
  return out;
}

std::string build_run_summary() {
  RunSummarySources s;
  s.svc_stats = vexa::kernel::svc_stats_report();
  s.ipc_stats = vexa::ipc::stats_summary();
  s.audio = vexa::audio::sink_summary();
  for (auto& h : vexa::dispatch::hle_stats()) s.hle.push_back({std::move(h.name), h.calls, h.unbound});
  s.hle_thunks = vexa::dispatch::hle_count();
  s.lifted_modules = vexa::core::lifted_modules().size();
  s.registry_imports = vexa::core::import_call_count();
  s.site_hooks = vexa::hooks::hook_count();
  s.inline_calls = vexa::hooks::site_calls(0);
  s.mid_calls = vexa::hooks::site_calls(1);
  s.entry_calls = vexa::hooks::site_calls(2);
  const auto eh = vexa::eh::counters();
  for (int i = 0; i < 6; ++i) s.eh[i] = eh[static_cast<std::size_t>(i)];
  s.lifted_functions = vexa::dispatch::function_count();
  s.loaded_modules = vexa::loader::modules().size();
  s.live_threads = vexa::kernel::live_thread_count();
  s.open_handles = vexa::kernel::handle_count();
  return format_run_summary(s);
}

}  // namespace vexa
