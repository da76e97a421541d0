// The default title's launcher probe: call counts at the micro-thread,
// launcher and application entry points, what the micro-thread scheduler
// switches between, and a report each second to the standard error stream.
// Only the ZM4_SKIP_MT_SLEEP bypass changes guest state.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "config/log.h"
#include "guest/fibers.h"
#include "patches/guest_probes.h"
#include "abi/hooks.h"
#include "kernel/region_map.h"
#include "platform/host_thread.h"

namespace vexa::patches {
namespace {

using ull = unsigned long long;

struct CountedSite {
  const char* name;
  std::uint64_t offset;
};
constexpr CountedSite kSites[] = {
    {"FW::update", 0x658},          {"Scn::createMdl", 0x7409ac},   {"MT::update", 0x7570d4},
    {"MT::tail", 0x75731c},         {"MT::sleep", 0x756ef4},        {"MT::switchThread", 0x756728},
    {"MT::switchMain", 0x756720},   {"MT::setupThread", 0x7564cc},  {"TLapp::initialize", 0x142c50},
    {"TLapp::update", 0x142cf0},    {"TLapp::execute", 0x1427b8},   {"TLapp::nowLoading", 0x1420a0},
    {"TLmain::create", 0x142f44},   {"TLmain::update", 0x1439f4},   {"App::wkRender", 0x1fc4},
    {"App::wkUpdate", 0x1fc0}};
constexpr std::size_t kSiteCount = sizeof kSites / sizeof kSites[0];
std::atomic<std::uint32_t> g_counts[kSiteCount];

// Up to 8 distinct values; plain variables are good enough for a report.
struct Distinct {
  std::uint64_t values[8] = {};
  int count = 0;
  void add(std::uint64_t v) {
    for (int i = 0; i < count; ++i)
      if (values[i] == v) return;
    if (count < 8) values[count++] = v;
  }
};
std::uint64_t g_manager = 0, g_fiber = 0, g_target = 0, g_current = 0, g_next = 0, g_first_thread = 0;
Distinct g_update_groups, g_handle_groups, g_created_groups;
std::atomic<std::uint32_t> g_releases{0}, g_destructions{0}, g_bailouts{0}, g_switches{0};
std::atomic<int> g_mt_scans{0}, g_big_allocations{0}, g_debug_entries{0};

std::uint64_t site_index(void* user) { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(user)); }

std::int32_t count_site(GuestContext*, std::uint64_t, void* user) {
  g_counts[site_index(user)].fetch_add(1);
  return 0;
}
std::int32_t mt_update(GuestContext* ctx, std::uint64_t, void*) {
  g_manager = ctx->x[0];
  g_update_groups.add(ctx->x[1]);
  return 0;
}
std::int32_t group_handle(GuestContext* ctx, std::uint64_t, void*) {
  g_handle_groups.add(ctx->x[0]);
  return 0;
}
std::int32_t thread_release(GuestContext*, std::uint64_t, void*) {
  g_releases.fetch_add(1);
  return 0;
}
std::int32_t thread_destroy(GuestContext*, std::uint64_t, void*) {
  g_destructions.fetch_add(1);
  return 0;
}
std::int32_t bail_out(GuestContext* ctx, std::uint64_t, void*) {
  g_fiber = ctx->x[0];
  g_target = ctx->x[19];
  g_bailouts.fetch_add(1);
  return 0;
}
std::int32_t switch_thread(GuestContext* ctx, std::uint64_t, void*) {
  g_current = ctx->x[1];
  g_next = ctx->x[2];
  g_switches.fetch_add(1);
  return 0;
}
std::int32_t setup_thread(GuestContext* ctx, std::uint64_t, void*) {
  if (g_first_thread == 0) g_first_thread = ctx->x[1];
  return 0;
}
std::int32_t create_thread(GuestContext* ctx, std::uint64_t, void*) {
  g_created_groups.add(ctx->x[1]);
  return 0;
}

std::int32_t mt_scan(GuestContext* ctx, std::uint64_t, void*) {
  const int n = g_mt_scans.fetch_add(1);
  if (n >= 40) return 0;
  const std::uint64_t mt = ctx->x[27];
  std::uint32_t frames = 0;
  if (mem::range_valid(mt + 40, 4)) std::memcpy(&frames, reinterpret_cast<const void*>(mt + 40), 4);
  float elapsed = 0.0f;
  if (mem::range_valid(ctx->sp + 12, 4)) std::memcpy(&elapsed, reinterpret_cast<const void*>(ctx->sp + 12), 4);
  std::fprintf(stderr, "mt scan #%d: mt=0x%llx frames=%u elapsed=%.6f\n", n, static_cast<ull>(mt), frames,
               static_cast<double>(elapsed));
  return 0;
}

std::int32_t skip_sleep(GuestContext* ctx, std::uint64_t, void*) {
  ctx->x[0] = 0;
  return 1;
}

// Guest text for a log: printable bytes kept, others shown as ".", up to a
// zero byte or 63 bytes; "?" when the address is not readable.
std::string guest_text(std::uint64_t address) {
  std::string out;
  for (std::uint64_t a = address; out.size() < 63; ++a) {
    if (!mem::range_valid(a, 1)) return out.empty() ? "?" : out;
    const unsigned char c = *reinterpret_cast<const unsigned char*>(a);
    if (c == 0) break;
    out += c >= 0x20 && c <= 0x7e ? static_cast<char>(c) : '.';
  }
  return out;
}

std::int32_t mm_allocate(GuestContext* ctx, std::uint64_t, void*) {
  const std::uint64_t size = ctx->x[1];
  if (size < (1ull << 20) || g_big_allocations.fetch_add(1) >= 2000) return 0;
  std::uint32_t handle = 0;
  if (mem::range_valid(ctx->x[0], 4)) std::memcpy(&handle, reinterpret_cast<const void*>(ctx->x[0]), 4);
  log::message(log::kInfo, "dbg", "mtl::MemManager::allocate(handle %u, size 0x%llx = %llu KB, align 0x%llx, from 0x%llx)",
               handle, static_cast<ull>(size), static_cast<ull>(size / 1024), static_cast<ull>(ctx->x[2]),
               static_cast<ull>(ctx->x[30] & 0xffffffffffull));
  return 0;
}
std::int32_t mm_create(GuestContext* ctx, std::uint64_t, void*) {
  const std::uint64_t size = ctx->x[1];
  log::message(log::kInfo, "dbg", "mtl::MemManager::create(%s) size 0x%llx = %llu KB  from 0x%llx",
               guest_text(ctx->x[2]).c_str(), static_cast<ull>(size), static_cast<ull>(size / 1024),
               static_cast<ull>(ctx->x[30] & 0xffffffffffull));
  return 0;
}
std::int32_t debug_entry(GuestContext* ctx, std::uint64_t site, void*) {
  if (g_debug_entries.fetch_add(1) >= 64) return 0;
  log::message(log::kInfo, "dbg", "entry f_%llx: x0=%llx x1=%llx x2=%llx x3=%llx lr=%llx", static_cast<ull>(site),
               static_cast<ull>(ctx->x[0]), static_cast<ull>(ctx->x[1]), static_cast<ull>(ctx->x[2]),
               static_cast<ull>(ctx->x[3]), static_cast<ull>(ctx->x[30]));
  return 0;
}

std::string distinct_list(const Distinct& d) {
  std::string out;
  char item[24];
  for (int i = 0; i < d.count; ++i) {
    std::snprintf(item, sizeof item, " 0x%llx", static_cast<ull>(d.values[i]));
    out += item;
  }
  return out.empty() ? " none" : out;
}

void print_fiber(void*, std::uint64_t identity, std::uint64_t entry, std::uint64_t saved_x30, std::uint64_t saved_sp,
                 int state) {
  std::fprintf(stderr, "fiber probe: fiber 0x%llx entry 0x%llx state %d resume 0x%llx sp 0x%llx\n",
               static_cast<ull>(identity), static_cast<ull>(entry), state, static_cast<ull>(saved_x30),
               static_cast<ull>(saved_sp));
}

void report_thread() {
  for (int second = 1; second <= 60; ++second) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    launcher_probe_report(second);
  }
}

}  // namespace

void launcher_probe_report(int seconds) {
  std::string line = "launcher probe t=" + std::to_string(seconds) + "s:";
  for (std::size_t i = 0; i < kSiteCount; ++i)
    line += " " + std::string(kSites[i].name) + "=" + std::to_string(g_counts[i].load());
  std::fprintf(stderr, "%s\n", line.c_str());
  if (seconds != 8 && seconds != 16) return;
  std::fprintf(stderr, "group probe: manager 0x%llx, update groups%s\n", static_cast<ull>(g_manager),
               distinct_list(g_update_groups).c_str());
  std::fprintf(stderr, "group probe: groups given handles%s\n", distinct_list(g_handle_groups).c_str());
  std::fprintf(stderr, "group probe: created-thread groups%s\n", distinct_list(g_created_groups).c_str());
  std::fprintf(stderr, "group probe: switches %u (last 0x%llx -> 0x%llx), releases %u, destructions %u\n",
               g_switches.load(), static_cast<ull>(g_current), static_cast<ull>(g_next), g_releases.load(),
               g_destructions.load());
  std::fprintf(stderr, "group probe: micro-thread 0x%llx, fiber 0x%llx target 0x%llx, bail-outs %u\n",
               static_cast<ull>(g_first_thread), static_cast<ull>(g_fiber), static_cast<ull>(g_target),
               g_bailouts.load());
  std::uint64_t table = 0;
  if (mem::range_valid(g_manager, 8)) std::memcpy(&table, reinterpret_cast<const void*>(g_manager), 8);
  if (table != 0 && mem::range_valid(table, 48)) {
    std::uint64_t slots[6];
    std::memcpy(slots, reinterpret_cast<const void*>(table), sizeof slots);
    std::fprintf(stderr, "group probe: manager slots 0x%llx 0x%llx 0x%llx 0x%llx 0x%llx 0x%llx\n",
                 static_cast<ull>(slots[0]), static_cast<ull>(slots[1]), static_cast<ull>(slots[2]),
                 static_cast<ull>(slots[3]), static_cast<ull>(slots[4]), static_cast<ull>(slots[5]));
  } else {
    std::fprintf(stderr, "group probe: manager slots unreadable\n");
  }
  fiber::for_each(&print_fiber, nullptr);
}

void arm_launcher_probe(std::uint64_t main) {
  for (std::size_t i = 0; i < kSiteCount; ++i)
    hooks::add_entry_hook(main + kSites[i].offset, &count_site, reinterpret_cast<void*>(static_cast<std::uintptr_t>(i)));
  hooks::add_entry_hook(main + 0x7570d4, &mt_update, nullptr);
  hooks::add_entry_hook(main + 0x756908, &group_handle, nullptr);
  hooks::add_entry_hook(main + 0x756bdc, &thread_release, nullptr);
  hooks::add_entry_hook(main + 0x756614, &thread_destroy, nullptr);
  hooks::add_mid_hook(main + 0x75680c, &bail_out, nullptr);
  hooks::add_mid_hook(main + 0x756824, &bail_out, nullptr);
  hooks::add_entry_hook(main + 0x756728, &switch_thread, nullptr);
  hooks::add_entry_hook(main + 0x7564cc, &setup_thread, nullptr);
  hooks::add_entry_hook(main + 0x75749c, &create_thread, nullptr);
  hooks::add_mid_hook(main + 0x7571fc, &mt_scan, nullptr);
  if (std::getenv("ZM4_TRACE_MEMMGR")) {
    hooks::add_entry_hook(main + 0x781798, &mm_allocate, nullptr);
    hooks::add_entry_hook(main + 0x77fc6c, &mm_create, nullptr);
    hooks::add_entry_hook(main + 0x77ff84, &mm_create, nullptr);
  }
  if (const char* list = std::getenv("VEXA_DEBUG_ENTRY")) {
    for (const char* p = list; *p;) {
      char* end = nullptr;
      const std::uint64_t address = std::strtoull(p, &end, 0);
      if (end == p) break;
      if (address != 0) hooks::add_entry_hook(address, &debug_entry, nullptr);
      p = *end == ',' ? end + 1 : end;
      if (*end != ',' && *end != '\0') break;
    }
  }
  // After the sleep counter, so the sleep is still counted.
  if (std::getenv("ZM4_SKIP_MT_SLEEP")) {
    hooks::add_entry_hook(main + 0x756ef4, &skip_sleep, nullptr);
    std::fprintf(stderr, "microthread sleep bypassed (ZM4_SKIP_MT_SLEEP)\n");
  }
  std::fprintf(stderr, "launcher probe armed (%zu sites)\n", kSiteCount);
  platform::start_thread(&report_thread).detach();
}

}  // namespace vexa::patches
