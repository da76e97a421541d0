#include "kernel/svc.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <sched.h>
#include <tuple>

#include "config/log.h"
#include "config/settings.h"
#include "diag/gauges.h"
#include "kernel/media_signals.h"
#include "test/test_clock.h"
#include "diag/frame_profiler.h"
#include "kernel/kthread.h"
#include "kernel/svc_info.h"
#include "kernel/svc_memory.h"
#include "kernel/guest_modules.h"

namespace vexa::kernel {
namespace {

constexpr std::size_t kSlots = 256;

std::array<std::atomic<SvcHandler>, kSlots> g_table{};
std::array<std::atomic<std::uint64_t>, kSlots> g_calls{};
std::array<std::atomic<std::uint64_t>, kSlots / 64> g_failed_bits{};
std::atomic<PreSvcHook> g_pre_hook{nullptr};

std::mutex g_unknown_mutex;
std::map<std::uint32_t, UnknownSvcRecord> g_unknown;
std::atomic<std::uint64_t> g_unknown_total{0};
std::atomic<std::int64_t> g_unknown_limit{-1};

struct SvcName {
  std::uint32_t number;
  const char* name;
};

constexpr SvcName kNames[] = {
    {0x01, "SetHeapSize"},
    {0x02, "SetMemoryPermission"},
    {0x03, "SetMemoryAttribute"},
    {0x04, "MapMemory"},
    {0x05, "UnmapMemory"},
    {0x06, "QueryMemory"},
    {0x07, "ExitProcess"},
    {0x08, "CreateThread"},
    {0x09, "StartThread"},
    {0x0A, "ExitThread"},
    {0x0B, "SleepThread"},
    {0x0C, "GetThreadPriority"},
    {0x0D, "SetThreadPriority"},
    {0x0E, "GetThreadCoreMask"},
    {0x0F, "SetThreadCoreMask"},
    {0x10, "GetCurrentProcessorNumber"},
    {0x11, "SignalEvent"},
    {0x12, "ClearEvent"},
    {0x13, "MapSharedMemory"},
    {0x14, "UnmapSharedMemory"},
    {0x15, "CreateTransferMemory"},
    {0x16, "CloseHandle"},
    {0x17, "ResetSignal"},
    {0x18, "WaitSynchronization"},
    {0x19, "CancelSynchronization"},
    {0x1A, "ArbitrateLock"},
    {0x1B, "ArbitrateUnlock"},
    {0x1C, "WaitProcessWideKeyAtomic"},
    {0x1D, "SignalProcessWideKey"},
    {0x1E, "GetSystemTick"},
    {0x1F, "ConnectToNamedPort"},
    {0x20, "SendSyncRequestLight"},
    {0x21, "SendSyncRequest"},
    {0x22, "SendSyncRequestWithUserBuffer"},
    {0x23, "SendAsyncRequestWithUserBuffer"},
    {0x24, "GetProcessId"},
    {0x25, "GetThreadId"},
    {0x26, "Break"},
    {0x27, "OutputDebugString"},
    {0x28, "ReturnFromException"},
    {0x29, "GetInfo"},
    {0x2A, "FlushEntireDataCache"},
    {0x2B, "FlushDataCache"},
    {0x2C, "MapPhysicalMemory"},
    {0x2D, "UnmapPhysicalMemory"},
    {0x2E, "GetDebugFutureThreadInfo"},
    {0x2F, "GetLastThreadInfo"},
    {0x30, "GetResourceLimitLimitValue"},
    {0x31, "GetResourceLimitCurrentValue"},
    {0x32, "SetThreadActivity"},
    {0x33, "GetThreadContext3"},
    {0x34, "WaitForAddress"},
    {0x35, "SignalToAddress"},
    {0x36, "SynchronizePreemptionState"},
    {0x37, "GetResourceLimitPeakValue"},
    {0x39, "CreateIoPool"},
    {0x3A, "CreateIoRegion"},
    {0x3C, "KernelDebug"},
    {0x3D, "ChangeKernelTraceState"},
    {0x40, "CreateSession"},
    {0x41, "AcceptSession"},
    {0x42, "ReplyAndReceiveLight"},
    {0x43, "ReplyAndReceive"},
    {0x44, "ReplyAndReceiveWithUserBuffer"},
    {0x45, "CreateEvent"},
    {0x46, "MapIoRegion"},
    {0x47, "UnmapIoRegion"},
    {0x48, "MapPhysicalMemoryUnsafe"},
    {0x49, "UnmapPhysicalMemoryUnsafe"},
    {0x4A, "SetUnsafeLimit"},
    {0x4B, "CreateCodeMemory"},
    {0x4C, "ControlCodeMemory"},
    {0x4D, "SleepSystem"},
    {0x4E, "ReadWriteRegister"},
    {0x4F, "SetProcessActivity"},
    {0x50, "CreateSharedMemory"},
    {0x51, "MapTransferMemory"},
    {0x52, "UnmapTransferMemory"},
    {0x53, "CreateInterruptEvent"},
    {0x54, "QueryPhysicalAddress"},
    {0x55, "QueryMemoryMapping"},
    {0x56, "CreateDeviceAddressSpace"},
    {0x57, "AttachDeviceAddressSpace"},
    {0x58, "DetachDeviceAddressSpace"},
    {0x59, "MapDeviceAddressSpaceByForce"},
    {0x5A, "MapDeviceAddressSpaceAligned"},
    {0x5B, "MapDeviceAddressSpace"},
    {0x5C, "UnmapDeviceAddressSpace"},
    {0x5D, "InvalidateProcessDataCache"},
    {0x5E, "StoreProcessDataCache"},
    {0x5F, "FlushProcessDataCache"},
    {0x60, "DebugActiveProcess"},
    {0x61, "BreakDebugProcess"},
    {0x62, "TerminateDebugProcess"},
    {0x63, "GetDebugEvent"},
    {0x64, "ContinueDebugEvent"},
    {0x65, "GetProcessList"},
    {0x66, "GetThreadList"},
    {0x67, "GetDebugThreadContext"},
    {0x68, "SetDebugThreadContext"},
    {0x69, "QueryDebugProcessMemory"},
    {0x6A, "ReadDebugProcessMemory"},
    {0x6B, "WriteDebugProcessMemory"},
    {0x6C, "SetHardwareBreakPoint"},
    {0x6D, "GetDebugThreadParam"},
    {0x6F, "GetSystemInfo"},
    {0x70, "CreatePort"},
    {0x71, "ManageNamedPort"},
    {0x72, "ConnectToPort"},
    {0x73, "SetProcessMemoryPermission"},
    {0x74, "MapProcessMemory"},
    {0x75, "UnmapProcessMemory"},
    {0x76, "QueryProcessMemory"},
    {0x77, "MapProcessCodeMemory"},
    {0x78, "UnmapProcessCodeMemory"},
    {0x79, "CreateProcess"},
    {0x7A, "StartProcess"},
    {0x7B, "TerminateProcess"},
    {0x7C, "GetProcessInfo"},
    {0x7D, "CreateResourceLimit"},
    {0x7E, "SetResourceLimitLimitValue"},
    {0x7F, "CallSecureMonitor"},
    {0x80, "SetGpuMemoryAttribute"},
    {0x81, "LockGpuSharableMemory"},
    {0x82, "UnlockGpuSharableMemory"},
    {0x90, "MapInsecurePhysicalMemory"},
    {0x91, "UnmapInsecurePhysicalMemory"},
};

std::uint64_t counters_sum() {
  std::uint64_t sum = 0;
  for (const auto& c : g_calls) sum += c.load(std::memory_order_relaxed);
  return sum;
}

struct Gauges {
  Gauges() {
    diag::register_gauge("kernel.svc_calls", [] { return static_cast<std::int64_t>(counters_sum()); });
    diag::register_gauge("kernel.svc_unknown_kinds", [] {
      std::lock_guard lock(g_unknown_mutex);
      return static_cast<std::int64_t>(g_unknown.size());
    });
  }
  ~Gauges() {
    diag::unregister_gauge("kernel.svc_calls");
    diag::unregister_gauge("kernel.svc_unknown_kinds");
  }
};
Gauges g_gauges;

const char* current_thread_name() {
  KThread* thread = current_kthread();
  return thread ? thread->name.c_str() : "?";
}

// SVCs whose non-zero results are ordinary (timeouts, cancelled waits).
bool failure_is_routine(std::uint32_t number) {
  return number == 0x0B || number == 0x18 || number == 0x1C || number == 0x1D;
}

void note_failure(const GuestContext* ctx, std::uint32_t number, std::uint64_t call_site) {
  std::uint32_t result = static_cast<std::uint32_t>(ctx->x[0]);
  if (result == 0 || failure_is_routine(number)) return;
  std::uint64_t bit = std::uint64_t{1} << (number % 64);
  if (g_failed_bits[number / 64].fetch_or(bit, std::memory_order_relaxed) & bit) return;
  log::message(log::kWarn, "svc", "%s (%u) -> 0x%X at %s", svc_name(number), number, result,
               describe_guest_address(call_site).c_str());
}

std::uint16_t svc_zone() {
  static const std::uint16_t zone = prof::zone_id("svc");
  return zone;
}

void record_slow_call(std::uint32_t number, std::uint64_t t0, std::uint64_t t1) {
  if (t1 - t0 >= 100000 && prof::trace_on.load(std::memory_order_relaxed))
    prof::record_event(svc_zone(), t0, t1, number);
}

// ---- wait-site attribution ([diag] wait_sites) ----

bool wait_sites_on() {
  static const bool on = config::get_bool("diag", "wait_sites", false);
  return on;
}

struct SiteKey {
  std::string thread;
  std::uint32_t number;
  std::uint64_t near_site;
  std::uint64_t far_site;
  bool operator<(const SiteKey& o) const {
    return std::tie(thread, number, near_site, far_site) < std::tie(o.thread, o.number, o.near_site, o.far_site);
  }
};

struct SiteValue {
  std::uint64_t calls = 0;
  std::uint64_t total_ns = 0;
  std::uint64_t requested_ns = 0;
};

std::mutex g_site_mutex;
std::map<SiteKey, SiteValue> g_sites;
std::uint64_t g_window_start = 0;

struct MainRange {
  std::uint64_t base = 0;
  std::uint64_t size = 0;
};

// The main module is looked up until it has been loaded, then kept.
std::optional<MainRange> main_module() {
  static std::atomic<std::uint64_t> base{0}, size{0};
  if (size.load(std::memory_order_acquire) == 0) {
    ModuleRange m;
    if (!guest_module_range("main", &m)) return std::nullopt;
    base.store(m.base, std::memory_order_relaxed);
    size.store(m.span, std::memory_order_release);
  }
  return MainRange{base.load(std::memory_order_relaxed), size.load(std::memory_order_relaxed)};
}

void find_sites(const GuestContext* ctx, std::uint64_t* near_site, std::uint64_t* far_site) {
  *near_site = 0;
  *far_site = 0;
  const auto module = main_module();
  if (!module) return;
  auto in_main = [&](std::uint64_t a) { return a >= module->base && a - module->base < module->size; };
  if (in_main(ctx->x[30])) *near_site = ctx->x[30];
  std::uint64_t frame = ctx->x[29];
  for (int depth = 0; depth < 12; ++depth) {
    if (frame < ctx->sp || frame - ctx->sp > 0x40000 || frame == 0 || (frame & 7) != 0) break;
    std::uint64_t ret = *reinterpret_cast<const std::uint64_t*>(frame + 8);
    if (in_main(ret)) {
      if (*near_site == 0) {
        *near_site = ret;
      } else if (ret != *near_site) {
        *far_site = ret;
        break;
      }
    }
    std::uint64_t next = *reinterpret_cast<const std::uint64_t*>(frame);
    if (next <= frame || (next & 7) != 0) break;
    frame = next;
  }
}

void report_sites_locked(std::uint64_t now) {
  double window_s = static_cast<double>(now - g_window_start) / 1e9;
  std::vector<std::pair<SiteKey, SiteValue>> sorted(g_sites.begin(), g_sites.end());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.second.total_ns > b.second.total_ns; });
  log::message(log::kInfo, "svc", "wait sites over %.1f s (svc >= 20 us): the 8 largest, then the guest main thread's 8 largest",
               window_s);
  int lines = 0, main_lines = 0;
  for (const auto& [key, value] : sorted) {
    if (lines >= 8 && main_lines >= 8) break;
    bool is_main = key.thread == "main";
    bool print = lines < 8 || (is_main && main_lines < 8);
    if (!print) continue;
    ++lines;
    if (is_main) ++main_lines;
    double calls = static_cast<double>(value.calls);
    log::message(log::kInfo, "svc", "  %-14s %-26s %6.1f ms/s %7.0f/s avg %6.0f us (req %6.0f us)  %s <- %s",
                 key.thread.c_str(), svc_name(key.number), static_cast<double>(value.total_ns) / 1e6 / window_s,
                 calls / window_s, static_cast<double>(value.total_ns) / 1e3 / calls,
                 static_cast<double>(value.requested_ns) / 1e3 / calls, describe_guest_address(key.near_site).c_str(),
                 describe_guest_address(key.far_site).c_str());
  }
  g_sites.clear();
  g_window_start = now;
}

void run_timed(GuestContext* ctx, SvcHandler handler, std::uint32_t number, std::uint64_t call_site) {
  std::uint64_t requested = 0;
  if (number == 0x0B) requested = ctx->x[0];
  else if (number == 0x18 || number == 0x1C) requested = ctx->x[3];
  std::uint64_t t0 = prof::monotonic_ns();
  handler(ctx);
  note_failure(ctx, number, call_site);
  std::uint64_t t1 = prof::monotonic_ns();
  if (t1 - t0 < 20000) return;
  std::uint64_t near_site = 0, far_site = 0;
  find_sites(ctx, &near_site, &far_site);
  {
    std::lock_guard lock(g_site_mutex);
    SiteValue& v = g_sites[SiteKey{current_thread_name(), number, near_site, far_site}];
    v.calls += 1;
    v.total_ns += t1 - t0;
    v.requested_ns += requested;
    if (g_window_start == 0) g_window_start = t1;
    if (t1 - g_window_start > 9999999999ull) report_sites_locked(t1);
  }
  record_slow_call(number, t0, t1);
}

void run_unknown(GuestContext* ctx, std::uint64_t number64, std::uint64_t call_site) {
  std::uint32_t number = static_cast<std::uint32_t>(number64);
  std::uint64_t count;
  {
    std::lock_guard lock(g_unknown_mutex);
    UnknownSvcRecord& r = g_unknown[number];
    if (r.count == 0) {
      r.number = number;
      std::copy(ctx->x, ctx->x + 8, r.x);
      r.x30 = ctx->x[30];
      r.function = ctx->current_function;
      r.call_site = call_site;
    }
    count = ++r.count;
  }
  g_unknown_total.fetch_add(1, std::memory_order_relaxed);
  std::int64_t limit = g_unknown_limit.load(std::memory_order_relaxed);
  if (limit < 0) {
    limit = config::get_int("svc", "unknown_log_limit", 100);
    if (limit < 0) limit = 0;
    g_unknown_limit.store(limit, std::memory_order_relaxed);
  }
  if (count % 1000 == 0 || count <= static_cast<std::uint64_t>(limit)) {
    log::message(log::kWarn, "svc",
                 "UNKNOWN SVC 0x%02X (%s) #%llu x0=%llx x1=%llx x2=%llx x3=%llx x4=%llx x5=%llx x6=%llx x7=%llx "
                 "caller: lr=%llx pc=%llx in f_%llx thread %s",
                 number, svc_name(number), static_cast<unsigned long long>(count),
                 static_cast<unsigned long long>(ctx->x[0]), static_cast<unsigned long long>(ctx->x[1]),
                 static_cast<unsigned long long>(ctx->x[2]), static_cast<unsigned long long>(ctx->x[3]),
                 static_cast<unsigned long long>(ctx->x[4]), static_cast<unsigned long long>(ctx->x[5]),
                 static_cast<unsigned long long>(ctx->x[6]), static_cast<unsigned long long>(ctx->x[7]),
                 static_cast<unsigned long long>(ctx->x[30]), static_cast<unsigned long long>(call_site),
                 static_cast<unsigned long long>(ctx->current_function), current_thread_name());
  }
  ctx->x[0] = kResultUnknownSvc;
}

}  // namespace

void svc_dispatch(GuestContext* ctx, std::uint64_t number, std::uint64_t call_site) {
  const bool timing = diag::category_timing_on();
  const std::uint64_t start = timing ? diag::now_ticks() : 0;

  if (auto deliver = media_signal_delivery()) deliver(ctx);
  if (KThread* thread = current_kthread()) thread->last_processor.store(sched_getcpu(), std::memory_order_relaxed);
  if (PreSvcHook hook = g_pre_hook.load(std::memory_order_acquire)) hook();
  tt::svc_hook(ctx);

  SvcHandler handler = nullptr;
  if (number < kSlots) {
    g_calls[number].fetch_add(1, std::memory_order_relaxed);
    handler = g_table[number].load(std::memory_order_acquire);
  }
  std::uint32_t n = static_cast<std::uint32_t>(number);
  if (handler) {
    if (wait_sites_on()) {
      run_timed(ctx, handler, n, call_site);
    } else if (prof::trace_on.load(std::memory_order_relaxed)) {
      std::uint64_t t0 = prof::monotonic_ns();
      handler(ctx);
      record_slow_call(n, t0, prof::monotonic_ns());
      note_failure(ctx, n, call_site);
    } else {
      handler(ctx);
      note_failure(ctx, n, call_site);
    }
  } else {
    run_unknown(ctx, number, call_site);
  }

  if (timing) {
    std::uint64_t ticks = diag::now_ticks() - start;
    diag::add_category_time(16, ticks);
    if (number >= 0x21 && number <= 0x23) diag::add_category_time(17, ticks);
    else if (number == 0x0B || number == 0x18 || number == 0x1A || number == 0x1C || number == 0x34)
      diag::add_category_time(18, ticks);
  }
}

void register_svc(std::uint32_t number, SvcHandler handler) {
  if (number >= kSlots) return;
  g_table[number].store(handler, std::memory_order_release);
}

namespace {
std::vector<void (*)()>& registrars() {
  static std::vector<void (*)()> list;
  return list;
}
}  // namespace

SvcHandler svc_handler(std::uint32_t number) {
  if (number >= kSlots) return nullptr;
  return g_table[number].load(std::memory_order_acquire);
}

void add_svc_registrar(void (*registrar)()) {
  if (registrar) registrars().push_back(registrar);
}

void init_svcs() {
  static std::once_flag once;
  std::call_once(once, [] {
    register_memory_svcs();
    register_info_svcs();
    register_thread_svcs();
    for (auto registrar : registrars()) registrar();
    std::size_t filled = 0;
    for (const auto& slot : g_table)
      if (slot.load(std::memory_order_relaxed)) ++filled;
    log::message(log::kInfo, "svc", "%zu SVC handlers registered", filled);
  });
}

void set_pre_svc_hook(PreSvcHook hook) { g_pre_hook.store(hook, std::memory_order_release); }

const char* svc_name(std::uint32_t number) {
  auto it = std::lower_bound(std::begin(kNames), std::end(kNames), number,
                             [](const SvcName& e, std::uint32_t n) { return e.number < n; });
  if (it != std::end(kNames) && it->number == number) return it->name;
  return "?";
}

std::uint64_t svc_call_count(std::uint32_t number) {
  if (number >= kSlots) return 0;
  return g_calls[number].load(std::memory_order_relaxed);
}

std::uint64_t svc_unknown_total() { return g_unknown_total.load(std::memory_order_relaxed); }

std::vector<UnknownSvcRecord> svc_unknown_records() {
  std::lock_guard lock(g_unknown_mutex);
  std::vector<UnknownSvcRecord> out;
  out.reserve(g_unknown.size());
  for (const auto& [number, record] : g_unknown) out.push_back(record);
  return out;
}

void svc_reset_stats() {
  {
    std::lock_guard lock(g_unknown_mutex);
    g_unknown.clear();
    g_unknown_total.store(0, std::memory_order_relaxed);
  }
  g_unknown_limit.store(-1, std::memory_order_relaxed);
  for (auto& c : g_calls) c.store(0, std::memory_order_relaxed);
}

std::string svc_stats_report() {
  std::uint64_t total = 0;
  std::size_t distinct = 0;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> counted;
  for (std::uint32_t i = 0; i < kSlots; ++i) {
    std::uint64_t c = g_calls[i].load(std::memory_order_relaxed);
    if (!c) continue;
    total += c;
    ++distinct;
    counted.emplace_back(c, i);
  }
  char buf[160];
  std::snprintf(buf, sizeof buf, "svc: %llu calls, %zu distinct, %llu unknown", static_cast<unsigned long long>(total),
                distinct, static_cast<unsigned long long>(svc_unknown_total()));
  std::string text = buf;
  if (!counted.empty()) {
    std::stable_sort(counted.begin(), counted.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    text += " (most:";
    for (std::size_t i = 0; i < counted.size() && i < 3; ++i) {
      std::snprintf(buf, sizeof buf, " %s x%llu", svc_name(counted[i].second),
                    static_cast<unsigned long long>(counted[i].first));
      text += buf;
    }
    text += ")";
  }
  for (const auto& r : svc_unknown_records()) {
    std::snprintf(buf, sizeof buf, " [0x%02X %s x%llu]", r.number, svc_name(r.number),
                  static_cast<unsigned long long>(r.count));
    text += buf;
  }
  return text;
}

}  // namespace vexa::kernel
