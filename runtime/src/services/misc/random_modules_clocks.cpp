// csrng, ldr:ro and mm:u: random bytes, the game's manually loaded module and
// its multimedia clock requests.
#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "config/log.h"
#include "kernel/address_space.h"
#include "kernel/region_map.h"
#include "kernel/svc_memory.h"
#include "services/misc/misc_services.h"
#include "services/ro/ro_service.h"
#include "test/test_clock.h"

namespace vexa::services {
namespace {

using ull = unsigned long long;

bool host_random(void* out, std::size_t size, long* status) {
  auto* p = static_cast<std::uint8_t*>(out);
  while (size > 0) {
    const ssize_t got = getrandom(p, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      *status = errno;
      return false;
    }
    p += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

std::atomic<RandomSource> g_source{host_random};

std::uint32_t generate_random_bytes(ipc::Request& r, ipc::Response&) {
  const ipc::Buffer* out = output_buffer(r);
  auto* p = out ? reinterpret_cast<std::uint8_t*>(out->address) : nullptr;
  const std::uint64_t n = p ? out->size : 0;
  if (tt::deterministic()) {
    if (n) tt::random_bytes(p, static_cast<std::size_t>(n));
    return 0;
  }
  const RandomSource source = g_source.load();
  for (std::uint64_t done = 0; done < n;) {
    const std::uint64_t chunk = std::min<std::uint64_t>(n - done, 0x10000000);
    long status = 0;
    if (!source(p + done, static_cast<std::size_t>(chunk), &status)) {
      log::message(log::kError, "csrng", "getrandom failed: 0x%lX", static_cast<unsigned long>(status));
      return 0x20B;
    }
    done += chunk;
  }
  if (log::enabled(log::kDebug)) log::message(log::kDebug, "csrng", "GenerateRandomBytes: %llu bytes", ull(n));
  return 0;
}

struct PremappedNro {
  std::uint8_t build_id[32];
  std::uint64_t base, size, data_size, bss_size;
};

std::mutex g_nro_lock;
std::vector<PremappedNro>& premapped() {
  static std::vector<PremappedNro> list;
  return list;
}

std::uint32_t load32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

constexpr std::uint32_t kNotLoadable = 0x80816;

std::uint32_t map_manual_load_module(ipc::Request& r, ipc::Response& out) {
  const std::uint64_t nro = r.size > 15 ? r.u64(8) : 0;
  const std::uint64_t nro_size = r.u64(16), bss = r.u64(24), bss_size = r.u64(32);
  if (r.size <= 15 || nro == 0 || !mem::range_mapped(nro, 0x60) ||
      load32(reinterpret_cast<const std::uint8_t*>(nro) + 0x10) != 0x304F524E) {
    log::message(log::kWarn, "ro", "MapManualLoadModuleMemory: no NRO at 0x%llx", ull(nro));
    return kNotLoadable;
  }
  std::uint8_t id[32];
  std::memcpy(id, reinterpret_cast<const void*>(nro + 0x40), 32);
  std::uint64_t base = 0, span = 0;
  if (!find_premapped_nro(id, &base, &span)) {
    char hex[41];
    for (int i = 0; i < 20; ++i) std::snprintf(hex + 2 * i, 3, "%02X", id[i]);
    log::message(log::kError, "ro", "MapManualLoadModuleMemory: NRO %s (0x%llx bytes) was not lifted and pre-mapped: refused",
                 hex, ull(nro_size));
    return kNotLoadable;
  }
  const std::uint64_t copy = std::min(span, nro_size);
  // The whole image is read, not just its header.
  if (copy != 0 && !mem::range_mapped(nro, copy)) {
    log::message(log::kWarn, "ro", "MapManualLoadModuleMemory: no NRO at 0x%llx", ull(nro));
    return kNotLoadable;
  }
  log::message(log::kInfo, "ro",
               "MapManualLoadModuleMemory: NRO 0x%llx (+0x%llx, bss 0x%llx+0x%llx) -> pre-mapped lifted module at 0x%llx",
               ull(nro), ull(nro_size), ull(bss), ull(bss_size), ull(base));
  if (!mem::protect(base, span, mem::kProtReadWrite)) {
    log::message(log::kError, "ro", "MapManualLoadModuleMemory: 0x%llx+0x%llx could not be made writable", ull(base),
                 ull(span));
    return kNotLoadable;
  }
  auto* dst = reinterpret_cast<std::uint8_t*>(base);
  if (nro != base) std::memmove(dst, reinterpret_cast<const void*>(nro), static_cast<std::size_t>(copy));
  if (copy < span) std::memset(dst + copy, 0, static_cast<std::size_t>(span - copy));
  if (span >= 0x34) {
    const std::uint64_t text = load32(dst + 0x20), text_size = load32(dst + 0x24);
    const std::uint64_t ro = load32(dst + 0x28), ro_size = load32(dst + 0x2C), data = load32(dst + 0x30);
    // Segments the image places outside its region are not recorded.
    if (text + text_size <= span) kernel::mark_module_memory(base + text, text_size, 5, mem::kStateCode);
    if (ro + ro_size <= span) kernel::mark_module_memory(base + ro, ro_size, 1, mem::kStateCode);
    if (data <= span) kernel::mark_module_memory(base + data, span - data, 3, mem::kStateCodeData);
  }
  out.push_u64(base);
  return 0;
}

struct ClockRequest {
  std::uint8_t in_use = 0;
  std::uint8_t old = 0;
  std::uint32_t key = 0;
  std::uint32_t module = 0;
  std::uint32_t value = 0;
};

constexpr std::size_t kClockSlots = 16;
std::mutex g_clock_lock;
std::uint32_t g_clock_counter = 0;
ClockRequest g_clocks[kClockSlots];

ClockRequest* find_clock(bool old, std::uint32_t key) {
  for (auto& c : g_clocks)
    if (c.in_use && c.old == (old ? 1 : 0) && c.key == key) return &c;
  return nullptr;
}

ipc::Handler clock_finalize(bool old) {
  return [old](ipc::Request& r, ipc::Response&) -> std::uint32_t {
    std::lock_guard lock(g_clock_lock);
    if (ClockRequest* c = find_clock(old, r.u32(0))) *c = ClockRequest{};
    return 0;
  };
}
ipc::Handler clock_set(bool old) {
  return [old](ipc::Request& r, ipc::Response&) -> std::uint32_t {
    std::lock_guard lock(g_clock_lock);
    if (ClockRequest* c = find_clock(old, r.u32(0))) c->value = r.u32(4);
    return 0;
  };
}
ipc::Handler clock_get(bool old) {
  return [old](ipc::Request& r, ipc::Response& out) -> std::uint32_t {
    std::lock_guard lock(g_clock_lock);
    const ClockRequest* c = find_clock(old, r.u32(0));
    out.push_u32(c ? c->value : 0);
    return 0;
  };
}

}  // namespace

void set_csrng_source(RandomSource source) { g_source.store(source ? source : host_random); }

std::shared_ptr<ipc::Service> make_csrng() {
  return ipc::make_service("csrng", [](ipc::Service& s) { s.add_command(0, "GenerateRandomBytes", generate_random_bytes); });
}

void ro_register_premapped(const std::uint8_t build_id[32], std::uint64_t base, std::uint64_t span,
                           std::uint32_t data_size, std::uint32_t bss_size) {
  PremappedNro record{};
  std::memcpy(record.build_id, build_id, 32);
  record.base = base;
  record.size = span;
  record.data_size = data_size;
  record.bss_size = bss_size;
  std::lock_guard lock(g_nro_lock);
  premapped().push_back(record);
}

bool find_premapped_nro(const std::uint8_t build_id[32], std::uint64_t* base, std::uint64_t* size,
                        std::uint64_t* data_size, std::uint64_t* bss_size) {
  std::lock_guard lock(g_nro_lock);
  for (const auto& r : premapped()) {
    if (std::memcmp(r.build_id, build_id, 32) != 0) continue;
    *base = r.base;
    *size = r.size;
    if (data_size) *data_size = r.data_size;
    if (bss_size) *bss_size = r.bss_size;
    return true;
  }
  return false;
}

std::shared_ptr<ipc::Service> make_ro() {
  return ipc::make_service("IRoInterface", [](ipc::Service& s) {
    s.add_command(0, "MapManualLoadModuleMemory", map_manual_load_module);
    s.add_command(1, "UnmapManualLoadModuleMemory", accept("ro", "UnmapManualLoadModuleMemory"));
    s.add_command(2, "RegisterModuleInfo", accept("ro", "RegisterModuleInfo"));
    s.add_command(3, "UnregisterModuleInfo", accept("ro", "UnregisterModuleInfo"));
    s.add_command(4, "RegisterProcessHandle", accept("ro", "RegisterProcessHandle"));
    s.add_command(10, "RegisterModuleInfoWithUserProcessHandle", accept("ro", "RegisterModuleInfoWithUserProcessHandle"));
  });
}

std::uint32_t add_clock_request(std::uint32_t module, bool old) {
  std::lock_guard lock(g_clock_lock);
  const std::uint32_t id = ++g_clock_counter;
  ClockRequest* slot = nullptr;
  for (auto& c : g_clocks)
    if (!c.in_use) {
      slot = &c;
      break;
    }
  if (!slot) {
    log::message(log::kWarn, "mm", "more than %zu clock requests, request %u is not kept", kClockSlots, id);
  } else {
    *slot = ClockRequest{1, static_cast<std::uint8_t>(old ? 1 : 0), old ? module : id, module, 0};
  }
  return old ? 0 : id;
}

void reset_clock_requests() {
  std::lock_guard lock(g_clock_lock);
  g_clock_counter = 0;
  for (auto& c : g_clocks) c = ClockRequest{};
}

std::shared_ptr<ipc::Service> make_mm() {
  return ipc::make_service("mmnv::IRequest", [](ipc::Service& s) {
    s.add_command(0, "InitializeOld", [](ipc::Request& r, ipc::Response&) -> std::uint32_t {
      add_clock_request(r.u32(0), true);
      if (log::enabled(log::kDebug)) log::message(log::kDebug, "mm", "InitializeOld module %u", r.u32(0));
      return 0;
    });
    s.add_command(1, "FinalizeOld", clock_finalize(true));
    s.add_command(2, "SetAndWaitOld", clock_set(true));
    s.add_command(3, "GetOld", clock_get(true));
    s.add_command(4, "Initialize", [](ipc::Request& r, ipc::Response& out) -> std::uint32_t {
      const std::uint32_t id = add_clock_request(r.u32(0), false);
      if (log::enabled(log::kDebug)) log::message(log::kDebug, "mm", "Initialize module %u -> request %u", r.u32(0), id);
      out.push_u32(id);
      return 0;
    });
    s.add_command(5, "Finalize", clock_finalize(false));
    s.add_command(6, "SetAndWait", clock_set(false));
    s.add_command(7, "Get", clock_get(false));
  });
}

}  // namespace vexa::services
