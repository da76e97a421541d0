#pragma once
// The background monitors: memory limit, sampling profiler, freeze watchdog,
// soak sampler, and the report sections they contribute.

#include <cstdint>
#include <string>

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
void start_soak_sampler();
void stop_soak_sampler();
// Extra sections the crash and freeze reports append.
std::string collect_report_sections();
// Installs the memory monitor's GPU memory probe (null removes it); the
// monitor subtracts its bytes from the process's private bytes.
void set_gpu_memory_probe(std::uint64_t (*probe)());
}  // namespace vexa::diag
