#pragma once
// TEMPORARY: declarations of the neighbouring areas' entry points that start-up
// and the crash handler call, until the kernel, services, diagnostics, guest,
// loader, media, audio, play and test areas provide them. Removed when the
// real ones land.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "plexon/ctx.h"
#include "startup/host_exception.h"

struct LiftedModuleDescriptor;

// Kernel: real now.
#include "kernel/guest_spin.h"
#include "kernel/kthread.h"

// Applet and display services
void install_platform_hooks();

// Audio
namespace vexa::audio {
std::string sink_summary();
}

// Media
void install_movie_hooks();
void install_codec_hooks();
void install_movie_decoder();

// Play mode and guest time step
namespace vexa::timestep {
void install();
void log_end_of_run();
}  // namespace vexa::timestep

// Diagnostics
std::uint64_t load_host_symbols(const char* map_path);
std::uint64_t guest_name_count();
std::string host_symbol_map_path();
void arm_trace_sites();

struct MemoryMonitorOptions {
  std::uint64_t limit_bytes = 0;  // 0: [memory] limit_gb
  int poll_ms = 0;                // 0: [memory] poll_ms
  void (*callback)(const char* report, void* user) = nullptr;
  void* user = nullptr;
};
void start_memory_monitor(const MemoryMonitorOptions& options);
void stop_memory_monitor();
void start_sampling_profiler();
void stop_sampling_profiler();
std::size_t walk_host_stack(const vexa::diag::ThreadContext* context, std::uint64_t* frames, std::size_t max_frames);

namespace vexa::diag {
struct WatchdogOptions {
  double threshold_s = 0;  // 0: [diag] watchdog_seconds, negative: off
  const char* report_path = nullptr;
  void (*callback)(const char* text, void* user) = nullptr;
  void* user = nullptr;
  int poll_ms = 0;
};
void watchdog_start(const WatchdogOptions& options);
void watchdog_stop();
void start_hitch_log();
void stop_hitch_log();
void start_soak_sampler();
void stop_soak_sampler();
std::string describe_host_address(std::uint64_t address);
std::string describe_guest_function(std::uint64_t guest_address);
std::string frame_times_report(double window_s);
std::string collect_report_sections();
}  // namespace vexa::diag

namespace vexa::prof {
void start_frame_trace();
}

// Test automation
void test_harness_init();
namespace vexa::tt {
void finish_at_exit();
}

namespace vexa::eh {
std::array<std::uint64_t, 8> counters();
}

// Module registry (import_call_count: the guest area's stand-in serves until
// the registry lands)
namespace vexa::core {
std::vector<const LiftedModuleDescriptor*> lifted_modules();
std::uint64_t import_call_count();
}  // namespace vexa::core

