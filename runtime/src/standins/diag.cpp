// Stand-ins of the diagnostics not built yet: the frame profiler records
// zones for tests, monitors do not start, the host stack is walked by frame
// pointers and addresses are named through the dynamic linker.
#include <dlfcn.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "diag/frame_profiler.h"
#include "diag/hitch_log.h"
#include "diag/monitors.h"
#include "diag/host_memory.h"
#include "diag/symbol_maps.h"
#include "standins/standin_controls.h"

namespace vexa::standin {
namespace {
std::mutex g_mutex;
std::vector<ProfEvent> g_events;
std::vector<std::string> g_zones;
std::vector<std::string> g_hitch_counters;
std::atomic<std::uint64_t> g_ticks{0};
std::mutex g_intervals_mutex;
std::vector<double> g_intervals;  // oldest first
std::atomic<std::uint64_t (*)()> g_gpu_memory_probe{nullptr};
}  // namespace

std::vector<ProfEvent> prof_events() {
  std::lock_guard lock(g_mutex);
  return g_events;
}
const char* prof_zone_name(std::uint16_t zone) {
  std::lock_guard lock(g_mutex);
  return zone < g_zones.size() ? g_zones[zone].c_str() : nullptr;
}
std::size_t hitch_counter_count() {
  std::lock_guard lock(g_mutex);
  return g_hitch_counters.size();
}
std::uint64_t frame_ticks() { return g_ticks.load(); }
std::uint64_t (*gpu_memory_probe())() { return g_gpu_memory_probe.load(); }
void set_frame_intervals(const std::vector<double>& ms) {
  std::lock_guard lock(g_intervals_mutex);
  g_intervals = ms;
}
}  // namespace vexa::standin

namespace vexa::prof {
std::atomic<bool> trace_on{false};
std::uint64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}
void record_event(std::uint16_t zone, std::uint64_t start_ns, std::uint64_t end_ns, std::uint32_t value) {
  if (!trace_on.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(standin::g_mutex);
  standin::g_events.push_back({zone, start_ns, end_ns, value});
}
std::uint16_t zone_id(const char* name) {
  std::lock_guard lock(standin::g_mutex);
  std::string key = name ? name : "";
  for (std::size_t i = 0; i < standin::g_zones.size(); ++i) {
    if (standin::g_zones[i] == key) return static_cast<std::uint16_t>(i);
  }
  standin::g_zones.push_back(key);
  return static_cast<std::uint16_t>(standin::g_zones.size() - 1);
}
void zone_mark(const char* name, std::uint32_t value) {
  if (!trace_on.load(std::memory_order_relaxed)) return;
  const std::uint64_t now = monotonic_ns();
  record_event(zone_id(name), now, now, value);
}
void start_frame_trace() {}
}  // namespace vexa::prof

namespace vexa::diag {
bool category_timing_on() { return false; }
std::uint64_t now_ticks() { return prof::monotonic_ns(); }
void add_category_time(std::uint32_t, std::uint64_t) {}

void frame_tick() { standin::g_ticks.fetch_add(1); }
std::size_t recent_frame_times(double* out, std::size_t n) {
  std::lock_guard lock(standin::g_intervals_mutex);
  const std::size_t count = std::min(n, standin::g_intervals.size());
  std::copy(standin::g_intervals.end() - static_cast<std::ptrdiff_t>(count), standin::g_intervals.end(), out);
  return count;
}
std::string frame_times_report(double) { return "frame times: no frame was presented yet\n"; }

void track_hitch_counter(const char* name, GaugeFn fn) {
  if (!name || !fn) return;
  std::lock_guard lock(standin::g_mutex);
  if (standin::g_hitch_counters.size() < 32) standin::g_hitch_counters.emplace_back(name);
}
void start_hitch_log() {}
void stop_hitch_log() {}
void note_film_end() {}

void watchdog_start(const WatchdogOptions&) {}
void watchdog_stop() {}
void start_soak_sampler() {}
void stop_soak_sampler() {}
std::string collect_report_sections() { return {}; }
void set_gpu_memory_probe(std::uint64_t (*probe)()) { standin::g_gpu_memory_probe.store(probe); }

std::string describe_host_address(std::uint64_t address) {
  char buf[512];
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(address), &info) && info.dli_fname && info.dli_fbase) {
    const char* name = std::strrchr(info.dli_fname, '/');
    name = name ? name + 1 : info.dli_fname;
    std::snprintf(buf, sizeof(buf), "%s+0x%" PRIx64, name, address - reinterpret_cast<std::uint64_t>(info.dli_fbase));
  } else {
    std::snprintf(buf, sizeof(buf), "0x%" PRIx64, address);
  }
  return buf;
}
std::string describe_guest_function(std::uint64_t guest_address) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "f_%" PRIx64, guest_address);
  return buf;
}
}  // namespace vexa::diag

std::uint64_t load_host_symbols(const char*) { return 0; }
std::uint64_t guest_name_count() { return 0; }
std::string host_symbol_map_path() { return {}; }
void arm_trace_sites() {}
void start_memory_monitor(const MemoryMonitorOptions&) {}
void stop_memory_monitor() {}
void start_sampling_profiler() {}
void stop_sampling_profiler() {}

// Frame-pointer walk: enough for reports from code built with frame pointers.
std::size_t walk_host_stack(const vexa::diag::ThreadContext* context, std::uint64_t* frames, std::size_t max_frames) {
  if (!context || !frames || max_frames == 0) return 0;
#if defined(__x86_64__)
  std::uint64_t ip = static_cast<std::uint64_t>(context->uc_mcontext.gregs[REG_RIP]);
  std::uint64_t fp = static_cast<std::uint64_t>(context->uc_mcontext.gregs[REG_RBP]);
#else
  std::uint64_t ip = 0, fp = 0;
#endif
  if (ip == 0) return 0;
  std::size_t n = 0;
  frames[n++] = ip;
  while (n < max_frames && fp) {
    std::uint64_t next = 0, ret = 0;
    if (!vexa::diag::read_u64(fp, &next) || !vexa::diag::read_u64(fp + 8, &ret) || ret == 0) break;
    frames[n++] = ret;
    if (next <= fp) break;
    fp = next;
  }
  return n;
}

// The thread dump lists the registered threads without stopping them: no
// host context, no call stacks.
#include "diag/thread_dump.h"
#include "diag/thread_registry.h"

namespace vexa::diag {
std::string thread_dump() {
  std::string out;
  const std::uint32_t self = host_thread_id();
  for (const ThreadEntry& e : thread_list()) {
    if (e.host_tid == self) continue;
    appendf(out, "thread %s tid=%lu guest_tid=%llu\n", e.name.c_str(), static_cast<unsigned long>(e.host_tid),
            static_cast<unsigned long long>(e.guest_tid));
  }
  return out;
}
}  // namespace vexa::diag
