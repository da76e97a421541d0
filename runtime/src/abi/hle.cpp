// HLE thunks: guest addresses in the window at 0x74_0000_0000, one per symbol
// name, where host replacements of guest functions live. A thunk is only an
// address; nothing is mapped there.
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/log.h"
#include "config/settings.h"
#include "diag/immortal.h"
#include "abi/dispatch.h"
#include "abi/dispatch_internal.h"
#include "diag/frame_profiler.h"

namespace vexa::dispatch {

struct HleRecord {
  HleRecord(std::string n, HostFunction f) : name(std::move(n)), fn(f) {}
  // Only for the vector's requirements: the array is reserved in full and
  // never moves a record.
  HleRecord(HleRecord&& o) noexcept
      : name(std::move(o.name)), fn(o.fn.load()), calls(o.calls.load()), zone(o.zone.load()) {}

  std::string name;
  std::atomic<HostFunction> fn;
  std::atomic<std::uint64_t> calls{0};
  std::atomic<std::int32_t> zone{-1};  // profiler zone, taken on the first timed call
};

namespace {

constexpr std::uint64_t kSlowCallNs = 100'000;

struct FastSlot {
  std::atomic<HostFunction> fn;
  std::atomic<const char*> name;
};

// Zeroed by static initialisation; written under the HLE mutex.
FastSlot g_fast[kMaxThunks];
std::atomic<std::uint64_t> g_thunk_count{0};
std::atomic<HleRecord*> g_records{nullptr};
std::atomic<HostFunction> g_shell_stub{nullptr};

struct HleState {
  std::mutex mutex;
  std::vector<HleRecord> records;
  std::unordered_map<std::string, std::uint32_t> index;
};

HleState& hle() {
  static diag::Immortal<HleState> s;
  return s.value;
}

__thread const char* t_hle_name __attribute__((tls_model("initial-exec"))) = nullptr;
__thread std::uint32_t t_call_flags __attribute__((tls_model("initial-exec"))) = 0;

// Trace settings, fixed on the first thunk call.
std::once_flag g_trace_once;
std::atomic<bool> g_trace_ready{false};
bool g_tracing = false;
std::string g_trace_text;
std::int64_t g_trace_limit = 20000;
std::atomic<std::int64_t> g_traced{0};

void read_trace_settings() {
  std::call_once(g_trace_once, [] {
    g_trace_text = config::get_string("hle", "trace", "");
    g_trace_limit = config::get_int("hle", "trace_limit", 20000);
    g_tracing = !g_trace_text.empty();
    g_trace_ready.store(true, std::memory_order_release);
  });
}

inline std::uint64_t thunk_address(std::size_t index) { return kThunkBase + kThunkStride * index; }

// Index of the thunk an address names, or -1 outside the window or beyond
// the thunks handed out.
inline std::int64_t thunk_index(std::uint64_t address) {
  if ((address >> 24) != (kThunkBase >> 24)) return -1;
  const std::uint64_t i = (address - kThunkBase) >> 4;
  return i < g_thunk_count.load(std::memory_order_acquire) ? static_cast<std::int64_t>(i) : -1;
}

void set_fast_slot(std::size_t index, HostFunction fn, const char* name) {
  g_fast[index].name.store(name, std::memory_order_relaxed);
  g_fast[index].fn.store(fn, std::memory_order_release);
}

// Under the HLE mutex. A known name is rebound only when asked to.
std::uint64_t bind_locked(HleState& s, const char* name, HostFunction fn, bool rebind) {
  if (s.records.capacity() == 0) {
    s.records.reserve(kMaxThunks);
    g_records.store(s.records.data(), std::memory_order_release);
  }
  if (auto it = s.index.find(name); it != s.index.end()) {
    if (rebind) {
      HleRecord& r = s.records[it->second];
      r.fn.store(fn, std::memory_order_release);
      set_fast_slot(it->second, fn, r.name.c_str());
    }
    return thunk_address(it->second);
  }
  if (s.records.size() >= kMaxThunks) {
    log::message(log::kError, "dispatch", "out of HLE thunks (%zu)", kMaxThunks);
    return 0;
  }
  const std::size_t index = s.records.size();
  s.records.emplace_back(name, fn);
  s.index.emplace(name, static_cast<std::uint32_t>(index));
  g_thunk_count.store(index + 1, std::memory_order_release);
  set_fast_slot(index, fn, s.records[index].name.c_str());
  return thunk_address(index);
}

__attribute__((noinline)) std::uint64_t call_thunk_slow(GuestContext* ctx, std::uint64_t address) {
  const std::int64_t index = thunk_index(address);
  if (index < 0) raise_guest_trap(detail::kUnknownAddress, address);
  HleRecord& r = g_records.load(std::memory_order_acquire)[index];
  const std::uint64_t calls = r.calls.fetch_add(1, std::memory_order_relaxed) + 1;
  const char* previous = t_hle_name;
  t_hle_name = r.name.c_str();

  bool traced = false;
  std::int64_t n = 0;
  std::uint64_t in[4] = {};
  if (g_tracing && r.name.size() >= g_trace_text.size() &&
      std::memcmp(r.name.data(), g_trace_text.data(), g_trace_text.size()) == 0) {
    traced = true;
    n = g_traced.fetch_add(1, std::memory_order_relaxed) + 1;
    std::memcpy(in, ctx->x, sizeof in);
  }

  std::uint64_t result = 0;
  if (HostFunction fn = r.fn.load(std::memory_order_acquire)) {
    if (prof::trace_on.load(std::memory_order_relaxed)) {
      std::int32_t zone = r.zone.load(std::memory_order_relaxed);
      if (zone < 0) {
        zone = prof::zone_id(("hle:" + r.name).c_str());
        r.zone.store(zone, std::memory_order_relaxed);
      }
      const std::uint64_t start = prof::monotonic_ns();
      result = fn(ctx);
      const std::uint64_t end = prof::monotonic_ns();
      if (end - start >= kSlowCallNs) prof::record_event(static_cast<std::uint16_t>(zone), start, end, 0);
    } else {
      result = fn(ctx);
    }
  } else {
    if (calls <= 20 || calls % 1000 == 0) {
      log::message(log::kWarn, "hle",
                   "UNIMPLEMENTED import %s called (call #%llu, lr=0x%llx, x0=0x%llx x1=0x%llx): returning 0",
                   r.name.c_str(), static_cast<unsigned long long>(calls),
                   static_cast<unsigned long long>(ctx->x[30]), static_cast<unsigned long long>(ctx->x[0]),
                   static_cast<unsigned long long>(ctx->x[1]));
    }
    ctx->x[0] = 0;
  }

  if (traced && n <= g_trace_limit) {
    log::message(log::kInfo, "hle-trace", "#%lld %s(x0=0x%llx x1=0x%llx x2=0x%llx x3=0x%llx) lr=0x%llx -> 0x%llx",
                 static_cast<long long>(n), r.name.c_str(), static_cast<unsigned long long>(in[0]),
                 static_cast<unsigned long long>(in[1]), static_cast<unsigned long long>(in[2]),
                 static_cast<unsigned long long>(in[3]), static_cast<unsigned long long>(ctx->x[30]),
                 static_cast<unsigned long long>(ctx->x[0]));
  }
  t_hle_name = previous;
  return result;
}

}  // namespace

namespace detail {

std::uint64_t call_thunk(GuestContext* ctx, std::uint64_t address) {
  if (!g_trace_ready.load(std::memory_order_acquire)) read_trace_settings();
  const std::uint64_t index = (address - kThunkBase) >> 4;
  if (index < g_thunk_count.load(std::memory_order_acquire) && !g_tracing &&
      !prof::trace_on.load(std::memory_order_relaxed)) {
    const HostFunction fn = g_fast[index].fn.load(std::memory_order_acquire);
    if (fn) {
      if (fn != g_shell_stub.load(std::memory_order_relaxed)) return fn(ctx);
      const char* previous = t_hle_name;
      t_hle_name = g_fast[index].name.load(std::memory_order_relaxed);
      const std::uint64_t result = fn(ctx);
      t_hle_name = previous;
      return result;
    }
  }
  return call_thunk_slow(ctx, address);
}

}  // namespace detail

std::uint64_t register_hle(const char* name, HostFunction fn) {
  if (!name) return 0;
  HleState& s = hle();
  std::lock_guard lock(s.mutex);
  return bind_locked(s, name, fn, true);
}

std::uint64_t thunk_for_name(const char* name) {
  if (!name) return 0;
  HleState& s = hle();
  std::lock_guard lock(s.mutex);
  return bind_locked(s, name, nullptr, false);
}

HostFunction hle_function(const char* name) {
  if (!name) return nullptr;
  HleState& s = hle();
  std::lock_guard lock(s.mutex);
  auto it = s.index.find(name);
  return it == s.index.end() ? nullptr : s.records[it->second].fn.load();
}

bool is_hle_thunk(std::uint64_t address) { return thunk_index(address) >= 0; }

const char* hle_name(std::uint64_t address) {
  const std::int64_t i = thunk_index(address);
  return i < 0 ? nullptr : g_records.load(std::memory_order_acquire)[i].name.c_str();
}

std::uint64_t hle_count() { return g_thunk_count.load(std::memory_order_acquire); }

std::uint64_t unbound_count() {
  HleState& s = hle();
  std::lock_guard lock(s.mutex);
  std::uint64_t n = 0;
  for (const auto& r : s.records) n += r.fn.load() == nullptr;
  return n;
}

std::uint64_t thunk_calls(std::uint64_t address) {
  const std::int64_t i = thunk_index(address);
  return i < 0 ? 0 : g_records.load(std::memory_order_acquire)[i].calls.load();
}

void clear_hle() {
  HleState& s = hle();
  std::lock_guard lock(s.mutex);
  const std::uint64_t n = g_thunk_count.load();
  g_thunk_count.store(0, std::memory_order_release);
  for (std::uint64_t i = 0; i < n; ++i) set_fast_slot(i, nullptr, nullptr);
  s.records.clear();  // keeps the reserved storage: the array still never moves
  s.index.clear();
}

std::vector<HleStat> hle_stats() {
  HleState& s = hle();
  std::lock_guard lock(s.mutex);
  std::vector<HleStat> out;
  out.reserve(s.records.size());
  for (const auto& r : s.records) out.push_back({r.name, r.calls.load(), r.fn.load() == nullptr});
  return out;
}

void set_shell_stub(HostFunction fn) { g_shell_stub.store(fn, std::memory_order_release); }

const char* current_hle_name() { return t_hle_name; }
void set_current_hle_name(const char* name) { t_hle_name = name; }
std::uint32_t host_call_flags() { return t_call_flags; }
void set_host_call_flags(std::uint32_t flags) { t_call_flags = flags; }

}  // namespace vexa::dispatch
