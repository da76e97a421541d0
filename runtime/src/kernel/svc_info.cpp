#include "kernel/svc_info.h"

#include <atomic>
#include <ctime>

#include "config/log.h"
#include "config/settings.h"
#include "kernel/address_space.h"
#include "kernel/guest_clock.h"
#include "kernel/kthread.h"
#include "kernel/region_map.h"
#include "kernel/svc.h"
#include "kernel/svc_memory.h"
#include "kernel/guest_modules.h"
#include "title/game_profile.h"
#include "title/title_config.h"

namespace vexa::kernel {
namespace {

using ull = unsigned long long;

constexpr std::uint64_t kDefaultEntropySeed = 0x7A6E3D9F1C2B4A58ull;
constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ull;
constexpr std::uint64_t kAllOnes = ~std::uint64_t{0};

std::atomic<std::uint64_t> g_exception_page{0};

struct Answer {
  std::uint64_t value = 0;
  std::uint32_t result = 0;
};

Answer fail(std::uint32_t code = kResultBadCombination) { return Answer{0, code}; }

std::uint64_t setting_u64(const char* section, const char* key, std::uint64_t def) {
  return static_cast<std::uint64_t>(config::get_int(section, key, static_cast<std::int64_t>(def)));
}

std::uint64_t process_id() { return setting_u64("process", "pid", 81); }

Answer thread_cpu_time(std::uint32_t handle, std::uint64_t sub) {
  if (handle != kPseudoCurrentThread && !get_object(handle)) return fail(kResultBadHandle);
  if (sub > 7 && sub != kAllOnes) return fail();
  KThread* thread = nullptr;
  std::shared_ptr<KThread> held;
  if (handle == kPseudoCurrentThread || handle == 0) {
    thread = current_kthread();
  } else {
    held = get_object_as<KThread>(handle);
    thread = held.get();
  }
  if (!thread) return Answer{};
  if (sub != kAllOnes && sub != static_cast<std::uint64_t>(static_cast<std::int64_t>(thread->ideal_core)))
    return Answer{};
  if (handle == kPseudoCurrentThread) return Answer{thread_cpu_ticks(pthread_self()), 0};
  if (!thread->host_thread) return Answer{};
  // An ended host thread's id may already name another thread, or none.
  HostThread& host = *thread->host_thread;
  std::lock_guard lock(host.mutex);
  if (host.ended) return Answer{};
  return Answer{thread_cpu_ticks(host.thread), 0};
}

Answer exception_context_page() {
  std::uint64_t page = g_exception_page.load();
  if (page && mem::range_mapped(page, 0x1000)) return Answer{page, 0};
  page = mem::alloc_kernel(0x1000, 0x1000);
  if (!page) return fail(kResultOutOfMemory);
  g_exception_page.store(page);
  return Answer{page, 0};
}

Answer get_info_value(std::uint32_t type, std::uint32_t handle, std::uint64_t sub) {
  switch (type) {
    case 0: {
      const std::int32_t cores = app_core_count();
      return Answer{cores >= 64 ? kAllOnes : (std::uint64_t{1} << cores) - 1, 0};
    }
    case 1: return Answer{0x0FFFFFFFF0000000ull, 0};
    case 2: return Answer{mem::alias_base(), 0};
    case 3: return Answer{mem::kAliasSize, 0};
    case 4: return Answer{mem::kHeapBase, 0};
    case 5: return Answer{mem::kHeapLimit, 0};
    case 6:
    case 21: return Answer{app_memory_size(), 0};
    case 7:
    case 22: return Answer{used_memory_size(), 0};
    case 8:
    case 9:
    case 10:
    case 17:
    case 31:
    case 32:
    case 37:
    case 38: return Answer{};
    case 11:
      if (sub > 7) return fail();
      return Answer{setting_u64("process", "entropy_seed", kDefaultEntropySeed) ^ (sub * kGolden), 0};
    case 12: return Answer{0x8000000, 0};
    case 13: return Answer{0x7FF8000000ull, 0};
    case 14: return Answer{mem::kStackBase, 0};
    case 15: return Answer{mem::kStackSize, 0};
    case 16: return Answer{setting_u64("process", "system_resource_size", title::config()->system_resource_size), 0};
    case 18: return Answer{title::program_id(), 0};
    case 20: return exception_context_page();
    case 23: return Answer{1, 0};
    case 25:
    case 0xF0000002: return thread_cpu_time(handle, sub);
    case 28: return sub == 0 ? Answer{} : fail();
    case 29: return sub == 0 ? Answer{0x7200000000ull, 0} : fail();
    case 30: return sub == 0 ? Answer{0x100000000ull, 0} : fail();
    case 33: return Answer{4096, 0};
    case 36: return Answer{0x8000000000ull, 0};
    default:
      log::message(log::kWarn, "svc", "svcGetInfo: unknown type %u sub %llu", type, static_cast<ull>(sub));
      return fail();
  }
}

void get_info(GuestContext* ctx) {
  const std::uint32_t type = static_cast<std::uint32_t>(ctx->x[1]);
  const std::uint32_t handle = static_cast<std::uint32_t>(ctx->x[2]);
  const std::uint64_t sub = ctx->x[3];
  const Answer a = get_info_value(type, handle, sub);
  log::message(log::kInfo, "svc", "GetInfo type %u handle %u sub %llu -> rc 0x%X value 0x%llx", type, handle,
               static_cast<ull>(sub), a.result, static_cast<ull>(a.value));
  ctx->x[1] = a.value;
  ctx->x[0] = a.result;
}

void get_system_info(GuestContext* ctx) {
  const std::uint32_t type = static_cast<std::uint32_t>(ctx->x[1]);
  const std::uint64_t sub = ctx->x[3];
  Answer a = fail();
  if (type == 0 && sub < 4) {
    static constexpr std::uint64_t kSizes[] = {0x100000000ull, 0x20000000, 0x10000000, 0x10000000};
    a = Answer{kSizes[sub], 0};
  } else if (type == 1 && sub < 4) {
    a = Answer{sub == 0 ? used_memory_size() : 0, 0};
  } else if (type == 2 && sub < 2) {
    a = Answer{81, 0};
  }
  ctx->x[1] = a.value;
  ctx->x[0] = a.result;
}

void get_resource_limit_limit_value(GuestContext* ctx) {
  Answer a = fail();
  switch (ctx->x[2]) {
    case 0: a = Answer{app_memory_size(), 0}; break;
    case 1: a = Answer{512, 0}; break;
    case 2: a = Answer{1536, 0}; break;
    case 3:
    case 4: a = Answer{128, 0}; break;
    default: break;
  }
  ctx->x[1] = a.value;
  ctx->x[0] = a.result;
}

void get_resource_limit_current_value(GuestContext* ctx) {
  Answer a = fail();
  switch (ctx->x[2]) {
    case 0: a = Answer{guest_heap_size(), 0}; break;
    case 1: a = Answer{std::max<std::uint64_t>(1, live_thread_count()), 0}; break;
    case 2:
    case 3:
    case 4: a = Answer{}; break;
    default: break;
  }
  ctx->x[1] = a.value;
  ctx->x[0] = a.result;
}

void get_process_id(GuestContext* ctx) {
  if (static_cast<std::uint32_t>(ctx->x[1]) == kPseudoCurrentProcess) {
    ctx->x[1] = process_id();
    ctx->x[0] = 0;
  } else {
    ctx->x[1] = 0;
    ctx->x[0] = kResultBadHandle;
  }
}

void get_thread_id(GuestContext* ctx) {
  const std::uint32_t handle = static_cast<std::uint32_t>(ctx->x[1]);
  auto thread = get_object_as<KThread>(handle);
  if (thread) {
    log::message(log::kInfo, "svc", "GetThreadId(handle 0x%x) -> tid %u", handle, static_cast<unsigned>(thread->id));
    ctx->x[1] = thread->id;
    ctx->x[0] = 0;
  } else {
    log::message(log::kInfo, "svc", "GetThreadId(handle 0x%x): invalid handle", handle);
    ctx->x[1] = 0;
    ctx->x[0] = kResultBadHandle;
  }
}

void get_process_info(GuestContext* ctx) {
  if (ctx->x[2] == 0) {
    ctx->x[1] = 2;
    ctx->x[0] = 0;
  } else {
    ctx->x[1] = 0;
    ctx->x[0] = kResultBadCombination;
  }
}

}  // namespace

std::uint64_t app_memory_size() {
  const std::int64_t mb = config::get_int("memory", "app_memory_mb", 0);
  if (mb > 0) return static_cast<std::uint64_t>(mb) << 20;
  const GameProfile* profile = active_profile();
  return profile && profile->console_model == 1 ? 0x2A0000000ull : 0xCD500000ull;
}

std::uint64_t module_bytes() {
  std::uint64_t sum = 0;
  sum += guest_modules_span();
  return sum;
}

std::uint64_t used_memory_size() { return module_bytes() + guest_heap_size() + 0x4000000; }

std::uint64_t thread_cpu_ticks(pthread_t thread) {
  if (!thread) return 0;
  clockid_t clock{};
  if (pthread_getcpuclockid(thread, &clock) != 0) return 0;
  timespec ts{};
  if (clock_gettime(clock, &ts) != 0) return 0;
  // 100 ns units, then counter ticks without overflowing the product.
  const std::uint64_t t = (static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec)) / 100;
  const std::uint64_t f = clock::counter_frequency();
  return f * (t / 10'000'000) + f * (t % 10'000'000) / 10'000'000;
}

void register_info_svcs() {
  register_svc(0x29, get_info);
  register_svc(0x6F, get_system_info);
  register_svc(0x30, get_resource_limit_limit_value);
  register_svc(0x31, get_resource_limit_current_value);
  register_svc(0x37, get_resource_limit_current_value);
  register_svc(0x24, get_process_id);
  register_svc(0x25, get_thread_id);
  register_svc(0x7C, get_process_info);
}

}  // namespace vexa::kernel
