// Diagnostic probes at guest sites (see guest_probes.h).
#include "patches/guest_probes.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "config/log.h"
#include "abi/hooks.h"
#include "kernel/region_map.h"
#include "platform/host_thread.h"

namespace vexa::patches {
namespace {

using ull = unsigned long long;

template <typename T>
bool read(std::uint64_t address, T* out) {
  if (!mem::range_valid(address, sizeof(T))) return false;
  std::memcpy(out, reinterpret_cast<const void*>(address), sizeof(T));
  return true;
}

std::uint64_t tick_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// ---- SDK heap

std::int32_t heap_set_size(GuestContext* ctx, std::uint64_t, void*) {
  std::fprintf(stderr, "heap impl: SetHeapSize(out=0x%llx size=0x%llx)\n", static_cast<ull>(ctx->x[1]),
               static_cast<ull>(ctx->x[2]));
  return 0;
}

std::int32_t heap_result(GuestContext* ctx, std::uint64_t, void*) {
  std::fprintf(stderr, "heap impl: svcSetHeapSize result=0x%x\n", static_cast<std::uint32_t>(ctx->x[0]));
  return 0;
}

// ---- memory manager

std::int32_t mm_initialize(GuestContext* ctx, std::uint64_t, void*) {
  std::fprintf(stderr, "MM: initialize(this=0x%llx)\n", static_cast<ull>(ctx->x[0]));
  return 0;
}

std::int32_t mm_create_by_name(GuestContext* ctx, std::uint64_t, void*) {
  std::fprintf(stderr, "MM: create(name=0x%llx)\n", static_cast<ull>(ctx->x[0]));
  return 0;
}

std::int32_t mm_create(GuestContext* ctx, std::uint64_t, void*) {
  std::fprintf(stderr, "MM: create(h=0x%x size=0x%llx name=0x%llx type=0x%llx)\n", static_cast<std::uint32_t>(ctx->x[0]),
               static_cast<ull>(ctx->x[1]), static_cast<ull>(ctx->x[2]), static_cast<ull>(ctx->x[5]));
  return 0;
}

void print_six(const char* what, const GuestContext* ctx) {
  std::fprintf(stderr, "%s x0=0x%llx x1=0x%llx x2=0x%llx x3=0x%llx x4=0x%llx x5=0x%llx\n", what,
               static_cast<ull>(ctx->x[0]), static_cast<ull>(ctx->x[1]), static_cast<ull>(ctx->x[2]),
               static_cast<ull>(ctx->x[3]), static_cast<ull>(ctx->x[4]), static_cast<ull>(ctx->x[5]));
}

std::int32_t mm_create_block(GuestContext* ctx, std::uint64_t, void*) {
  print_six("MM: create", ctx);
  return 0;
}

std::int32_t mm_region_initialize(GuestContext* ctx, std::uint64_t, void*) {
  print_six("MM: Region::initialize", ctx);
  return 0;
}

std::int32_t ml_alloc(GuestContext* ctx, std::uint64_t, void*) {
  std::fprintf(stderr, "ml alloc: x0=%llx x1=%llx x2=%llx x3=%llx x4=%llx lr=%llx\n", static_cast<ull>(ctx->x[0]),
               static_cast<ull>(ctx->x[1]), static_cast<ull>(ctx->x[2]), static_cast<ull>(ctx->x[3]),
               static_cast<ull>(ctx->x[4]), static_cast<ull>(ctx->x[30]));
  return 0;
}

// ---- job trace

struct JobWait {
  std::uint64_t job, slot;
  std::int64_t value;  // -1: unreadable
  std::uint64_t tick;
  std::uint32_t tid;
};
constexpr std::uint64_t kRingSize = 512;
JobWait g_ring[kRingSize];
std::atomic<std::uint64_t> g_ring_seq{0};
std::atomic<std::uint64_t> g_job_system{0};
std::atomic<std::uint32_t> g_missing_logged{0};

std::int64_t slot_value(std::uint64_t slot) {
  std::uint32_t v = 0;
  return slot != 0 && read(slot, &v) ? static_cast<std::int64_t>(v) : -1;
}

std::int32_t job_wait(GuestContext* ctx, std::uint64_t, void*) {
  g_job_system.store(ctx->x[20]);
  const std::uint64_t seq = g_ring_seq.fetch_add(1);
  g_ring[seq & (kRingSize - 1)] = {ctx->x[19], ctx->x[24], slot_value(ctx->x[24]), tick_ms(),
                                   static_cast<std::uint32_t>(gettid())};
  return 0;
}

std::int32_t job_missing_counter(GuestContext* ctx, std::uint64_t, void*) {
  const std::uint64_t job = ctx->x[19], slot = ctx->x[11];
  if (slot_value(slot) > 0) return 0;
  if (g_missing_logged.fetch_add(1) >= 4) return 0;
  std::uint8_t prio = 0;
  std::uint32_t b0 = 0xffffffffu, b4 = 0xffffffffu, c0 = 0xffffffffu;
  const int p = read(job + 148, &prio) ? prio : -1;
  read(job + 176, &b0);
  read(job + 180, &b4);
  read(job + 192, &c0);
  log::message(log::kError, "tsr", "job trace: job 0x%llx has counter slot 0x%llx -> 0x%llx (prio %d, b0 %u b4 %u c0 %u, tid %lu)",
               static_cast<ull>(job), static_cast<ull>(slot), 0ull, p, b0, b4, c0, static_cast<unsigned long>(gettid()));
  const std::uint64_t seq = g_ring_seq.load();
  const std::uint64_t count = seq < kRingSize ? seq : kRingSize;
  const std::uint64_t now = tick_ms();
  for (std::uint64_t back = 1; back <= count; ++back) {
    const JobWait& e = g_ring[(seq - back) & (kRingSize - 1)];
    if (e.job != job) continue;
    log::message(log::kError, "tsr", "job trace:   wait-set %u ago: slot 0x%llx value then 0x%llx, now 0x%llx, tid %u, %llu ms ago",
                 static_cast<std::uint32_t>(back), static_cast<ull>(e.slot), static_cast<ull>(e.value),
                 static_cast<ull>(slot_value(e.slot)), e.tid, static_cast<ull>(now - e.tick));
  }
  return 0;
}

// ---- NS1 entry probes

bool in_guest_range(std::uint64_t v) { return v >= 0x7000000001ull && v < 0x7f00000000ull; }

// Up to `max` characters of guest text, stopping at a zero byte or the first
// unreadable byte; empty for a value outside the guest range.
std::string preview(std::uint64_t address, std::size_t max) {
  std::string s;
  if (!in_guest_range(address)) return s;
  for (std::size_t i = 0; i < max && mem::range_valid(address + i, 1); ++i) {
    const char c = *reinterpret_cast<const char*>(address + i);
    if (c == '\0') break;
    s += c < 0x20 || c > 0x7e ? '.' : c;
  }
  return s;
}

struct EntryProbe {
  const char* name;
  std::uint64_t offset;
  std::uint32_t limit;
  std::atomic<std::uint32_t> calls{0};
};
EntryProbe g_entry_probes[6] = {{"log+stacktrace", 0x6e9f44, 200000}, {"mlStackTrace", 0x6e927c, 200000},
                                {"failing-virtual", 0x32d4bc, 6},     {"dispatcher", 0x6b3358, 6},
                                {"caller", 0x6b1608, 6},              {"file-call", 0x6bc000, 6}};
std::uint64_t g_dump_min = 0x100000;
constexpr std::uint64_t kHandleTablePointer = 0x7100b8d328ull;

// The region object of a handle in the game's handle table, or 0.
std::uint64_t region_of(std::uint32_t h) {
  std::uint64_t table = 0;
  std::uint32_t count = 0, mask = 0, key = 0;
  if (!read(kHandleTablePointer, &table) || !mem::range_valid(table + 0x2000, 32)) return 0;
  read(table + 0x2000, &count);
  read(table + 0x2010, &mask);
  if (count == 0) return 0;
  const std::uint32_t d = h & mask;
  const std::uint64_t entry = table + 16ull * (d % count);
  std::uint64_t region = 0;
  if (!read(entry + 8, &key) || key != d || !read(entry, &region)) return 0;
  return region;
}

std::int32_t entry_probe(GuestContext* ctx, std::uint64_t site, void* user) {
  auto* probe = static_cast<EntryProbe*>(user);
  if (probe->calls.fetch_add(1) >= probe->limit) return 0;
  std::uint32_t h = 0;
  read(ctx->x[0], &h);
  const std::uint64_t region = region_of(h);
  if (region != 0 && ctx->x[1] >= g_dump_min && mem::range_valid(region, 256)) {
    std::uint64_t w[32];
    std::memcpy(w, reinterpret_cast<const void*>(region), sizeof w);
    log::message(log::kInfo, "ns1",
                 "  region %llx: +0=%llx +8=%llx +10=%llx +18=%llx +20=%llx +28=%llx +30=%llx +38=%llx +40=%llx "
                 "+48=%llx +50=%llx +58=%llx +60=%llx +68=%llx +70=%llx +78=%llx +a8=%llx +b0=%llx",
                 static_cast<ull>(region), static_cast<ull>(w[0]), static_cast<ull>(w[1]), static_cast<ull>(w[2]),
                 static_cast<ull>(w[3]), static_cast<ull>(w[4]), static_cast<ull>(w[5]), static_cast<ull>(w[6]),
                 static_cast<ull>(w[7]), static_cast<ull>(w[8]), static_cast<ull>(w[9]), static_cast<ull>(w[10]),
                 static_cast<ull>(w[11]), static_cast<ull>(w[12]), static_cast<ull>(w[13]), static_cast<ull>(w[14]),
                 static_cast<ull>(w[15]), static_cast<ull>(w[21]), static_cast<ull>(w[22]));
  }
  log::message(log::kInfo, "ns1", "%s f_%llx: h=%u x0=%llx x1=%llx[%s] x2=%llx[%s] x3=%llx x4=%llx[%s] x5=%llx lr=%llx",
               probe->name, static_cast<ull>(site & 0xffffffffffull), h, static_cast<ull>(ctx->x[0]),
               static_cast<ull>(ctx->x[1]), preview(ctx->x[1], 96).c_str(), static_cast<ull>(ctx->x[2]),
               preview(ctx->x[2], 96).c_str(), static_cast<ull>(ctx->x[3]), static_cast<ull>(ctx->x[4]),
               preview(ctx->x[4], 96).c_str(), static_cast<ull>(ctx->x[5]), static_cast<ull>(ctx->x[30]));
  return 0;
}

// ---- model probe

std::atomic<std::int32_t> g_model_calls[2];
const char* const kModelNames[2] = {"createMdl", "loadResource"};

std::int32_t model_probe(GuestContext* ctx, std::uint64_t, void* user) {
  const auto which = static_cast<int>(reinterpret_cast<std::uintptr_t>(user));
  const std::int32_t call = g_model_calls[which].fetch_add(1);
  if (call >= 120) return 0;
  std::string line = "model probe " + std::string(kModelNames[which]) + " #" + std::to_string(call) + ":";
  for (int i = 0; i < 4; ++i) {
    char reg[40];
    std::snprintf(reg, sizeof reg, " x%d=0x%llx", i, static_cast<ull>(ctx->x[i]));
    line += reg;
    if (!in_guest_range(ctx->x[i])) continue;
    // A fixed-length preview: zero bytes show as "." like any other.
    std::string text;
    for (std::uint64_t b = 0; b < 32 && mem::range_valid(ctx->x[i] + b, 1); ++b) {
      const char c = *reinterpret_cast<const char*>(ctx->x[i] + b);
      text += c < 0x20 || c > 0x7e ? '.' : c;
    }
    line += " [" + text + "]";
  }
  std::fprintf(stderr, "%s\n", line.c_str());
  return 0;
}

void model_probe_thread() {
  for (int t = 1; t <= 600; ++t) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    std::fprintf(stderr, "model probe t=%ds: createMdl=%d loadResource=%d\n", t, g_model_calls[0].load(),
                 g_model_calls[1].load());
  }
}

// ---- UI input probe

constexpr std::uint64_t kUiIndexPointer = 0x7100b8e678ull;
std::atomic<std::uint32_t> g_ui_calls{0}, g_ui_changes{0}, g_ui_last_word{0}, g_pad_changes{0}, g_pad_last{0};
std::atomic<bool> g_ui_seen{false}, g_pad_seen{false};

std::int32_t ui_word(GuestContext* ctx, std::uint64_t, void*) {
  const std::uint32_t calls = g_ui_calls.fetch_add(1) + 1;
  std::uint64_t holder = 0;
  std::uint32_t index = 0, word = 0, state168 = 0;
  if (!read(kUiIndexPointer, &holder) || !read(holder, &index)) index = 0;
  if (!read(ctx->x[0] + 4ull * (index + 40ull), &word)) return 0;
  read(ctx->x[0] + 168, &state168);
  if (g_ui_seen.exchange(true) && g_ui_last_word.load() == word) return 0;
  g_ui_last_word.store(word);
  if (g_ui_changes.fetch_add(1) < 120)
    log::message(log::kInfo, "ns1", "ui word: this=%llx idx=%u word=0x%x state+168=0x%x calls=%u",
                 static_cast<ull>(ctx->x[0]), index, word, state168, calls);
  return 0;
}

std::int32_t pad_flags(GuestContext* ctx, std::uint64_t, void*) {
  std::uint32_t flags = 0;
  if (!read(ctx->x[1], &flags)) return 0;
  if (g_pad_seen.exchange(true) && g_pad_last.load() == flags) return 0;
  g_pad_last.store(flags);
  if (g_pad_changes.fetch_add(1) < 80)
    log::message(log::kInfo, "ns1", "pad flags: entry=%llx flags=0x%x", static_cast<ull>(ctx->x[1]), flags);
  return 0;
}

}  // namespace

void arm_model_probe(std::uint64_t main) {
  hooks::add_entry_hook(main + 0x7409ac, &model_probe, reinterpret_cast<void*>(std::uintptr_t{0}));
  hooks::add_entry_hook(main + 0x1254, &model_probe, reinterpret_cast<void*>(std::uintptr_t{1}));
  std::fprintf(stderr, "model probe armed (createMdl 0x7409ac, loadResource 0x1254)\n");
  platform::start_thread(&model_probe_thread).detach();
}

void arm_ns1_ui_probe(std::uint64_t main) {
  hooks::add_entry_hook(main + 0x830b18, &ui_word, nullptr);
  hooks::add_entry_hook(main + 0x6ac804, &pad_flags, nullptr);
  log::message(log::kWarn, "ns1", "UI input probe armed at main+0x830b18 and main+0x6ac804 (ZM4_NS1_UI_PROBE)");
}

void arm_ns1_entry_probes(std::uint64_t main) {
  if (const char* min = std::getenv("ZM4_NS1_DUMP_MIN")) g_dump_min = std::strtoull(min, nullptr, 0);
  for (EntryProbe& probe : g_entry_probes) hooks::add_entry_hook(main + probe.offset, &entry_probe, &probe);
}

void arm_sdk_heap_probes(std::uint64_t sdk) {
  hooks::add_entry_hook(sdk + 0x8f514, &heap_set_size, nullptr);
  hooks::add_mid_hook(sdk + 0x8f52c, &heap_result, nullptr);
}

void arm_memory_manager_probes(std::uint64_t main) {
  hooks::add_entry_hook(main + 0x77ef28, &mm_initialize, nullptr);
  hooks::add_entry_hook(main + 0x77f770, &mm_create_by_name, nullptr);
  hooks::add_entry_hook(main + 0x77ff84, &mm_create, nullptr);
  hooks::add_entry_hook(main + 0x77fc6c, &mm_create_block, nullptr);
  hooks::add_entry_hook(main + 0x77fb44, &mm_region_initialize, nullptr);
  hooks::add_entry_hook(0x7100781798ull, &ml_alloc, nullptr);
}

void arm_job_trace_hooks(std::uint64_t main) {
  hooks::add_mid_hook(main + 0xe8f298, &job_wait, nullptr);
  hooks::add_mid_hook(main + 0xe8e3d4, &job_missing_counter, nullptr);
}

}  // namespace vexa::patches
