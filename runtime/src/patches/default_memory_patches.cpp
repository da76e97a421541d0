// Memory budgets of the default title: region sizes scaled or replaced where
// the game creates them, blocks of their own from the guest heap, larger
// arenas, and a guard against the quest list overflowing.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/log.h"
#include "patches/default_title_patches.h"
#include "abi/hooks.h"
#include "kernel/guest_heap.h"
#include "kernel/region_map.h"
#include "kernel/svc_memory.h"

namespace vexa::patches {
namespace {

using ull = unsigned long long;
constexpr std::uint64_t kMaxScaledSize = 0x3fffffff;
constexpr std::uint64_t kMiB = 1ull << 20;

std::uint64_t env_number(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::strtoull(v, nullptr, 0) : 0;
}

// Huge factors or sizes from the environment would wrap and give the game a
// tiny region; such a product is refused instead.
bool checked_product(std::uint64_t a, std::uint64_t b, std::uint64_t* out) {
  std::uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r) || r > kMaxRegionBytes) return false;
  *out = r;
  return true;
}

// Scales `size` by `factor`; a product beyond the bound keeps the size.
std::uint64_t scaled_or_kept(const char* tag, const std::string& name, std::uint64_t size, std::uint64_t factor) {
  std::uint64_t r = 0;
  if (checked_product(size, factor, &r)) return r;
  log::message(log::kWarn, tag, "region %s: 0x%llx x %llu passes the %llu GiB limit, size kept", name.c_str(),
               static_cast<ull>(size), static_cast<ull>(factor), static_cast<ull>(kMaxRegionBytes >> 30));
  return size;
}

// Reads a guest string of at most `max` bytes; unreadable bytes end it.
std::string guest_text(std::uint64_t address, std::size_t max, bool printable_only) {
  std::string s;
  if (address == 0) return s;
  for (std::size_t i = 0; i < max; ++i) {
    if (!mem::range_valid(address + i, 1)) break;
    const char c = *reinterpret_cast<const char*>(address + i);
    if (c == '\0') break;
    s += printable_only && (c < 0x20 || c > 0x7e) ? '.' : c;
  }
  return s;
}

// ---- menu resource budget

std::uint64_t g_menu_budget = 0;
std::atomic<std::uint32_t> g_menu_logged{0};

std::int32_t menu_resource_budget(GuestContext* ctx, std::uint64_t, void*) {
  const std::uint64_t old = ctx->x[1];
  ctx->x[1] = g_menu_budget;
  if (!g_menu_logged.exchange(1))
    log::message(log::kWarn, "dbg", "MenuResource budget 0x%llx -> 0x%llx (diagnostic, ZM4_BUMP_MENU_RESOURCE)",
                 static_cast<ull>(old), static_cast<ull>(g_menu_budget));
  return 0;
}

// ---- NS1: first create hook and arenas

struct Ns1 {
  std::uint64_t factor = 1;
  bool probe = false;
  std::vector<NamedSize> budgets;
  std::uint64_t arena_factor = 1;
  std::uint64_t root_arena = 0;
};
Ns1 g_ns1;
std::atomic<std::uint32_t> g_ns1_create_calls{0};

std::int32_t ns1_create(GuestContext* ctx, std::uint64_t, void*) {
  const std::string name = guest_text(ctx->x[2], 63, true);
  const std::uint64_t size = ctx->x[1];
  if (g_ns1.probe && g_ns1_create_calls.fetch_add(1) < 200)
    log::message(log::kInfo, "ns1", "memmgr-create %s: size 0x%llx = %llu KB", name.c_str(), static_cast<ull>(size),
                 static_cast<ull>(size / 1024));
  if (g_ns1.factor > 1 && size > 0 && size <= kMaxScaledSize)
    ctx->x[1] = scaled_or_kept("ns1", name, size, g_ns1.factor);
  if (const std::uint64_t budget = size_for(g_ns1.budgets, name)) {
    log::message(log::kWarn, "ns1", "memmgr-create %s: budget 0x%llx -> 0x%llx (ZM4_NS1_BUMP)", name.c_str(),
                 static_cast<ull>(ctx->x[1]), static_cast<ull>(budget));
    ctx->x[1] = budget;
  }
  return 0;
}

std::int32_t ns1_arenas(GuestContext* ctx, std::uint64_t, void*) {
  const std::uint64_t settings = ctx->x[0];
  if (!mem::range_valid(settings, 64)) return 0;
  for (std::uint64_t offset : {16ull, 32ull, 48ull}) {
    auto* word = reinterpret_cast<std::uint64_t*>(settings + offset);
    const std::uint64_t old = *word;
    if (old == 0) continue;
    std::uint64_t now = old;
    if (offset == 16 && g_ns1.root_arena != 0) now = g_ns1.root_arena;
    else now = scaled_or_kept("ns1", "arena", old, g_ns1.arena_factor);
    *word = now;
    log::message(log::kWarn, "ns1", "MemManager::initialize: arena at +0x%llx 0x%llx -> 0x%llx", static_cast<ull>(offset),
                 static_cast<ull>(old), static_cast<ull>(now));
  }
  return 0;
}

// ---- NS2: second create hooks

struct Ns2 {
  std::uint64_t factor = 1;
  bool probe = false;
  std::vector<std::string> scale_names;  // empty: every name
  std::vector<NamedSize> sizes, roots;
};
Ns2 g_ns2;
std::atomic<std::uint32_t> g_ns2_create_calls{0};
std::atomic<std::uint32_t> g_ns2_alloc_calls{0};
thread_local std::string t_last_created;

bool scales(const std::string& name) {
  return g_ns2.scale_names.empty() ||
         std::find(g_ns2.scale_names.begin(), g_ns2.scale_names.end(), name) != g_ns2.scale_names.end();
}

bool ns2_scales(const std::string& name, std::uint64_t size) {
  return g_ns2.factor >= 2 && size >= 1 && size <= kMaxScaledSize && scales(name);
}

std::int32_t ns2_create(GuestContext* ctx, std::uint64_t, void*) {
  const std::string name = guest_text(ctx->x[2], 40, false);
  const std::uint64_t size = ctx->x[1];
  if (g_ns2.probe) {
    t_last_created = name;
    if (g_ns2_create_calls.fetch_add(1) < 200)
      log::message(log::kInfo, "ns2", "memmgr create %-14s 0x%llx = %llu KB (align 0x%llx)", name.c_str(),
                   static_cast<ull>(size), static_cast<ull>(size / 1024), static_cast<ull>(ctx->x[5]));
  }
  if (const std::uint64_t b = size_for(g_ns2.sizes, name)) {
    if (b != size)
      log::message(log::kWarn, "ns2", "region %-14s %llu MB -> %llu MB (ZM4_NS2_SIZE)", name.c_str(),
                   static_cast<ull>(size / kMiB), static_cast<ull>(b / kMiB));
    ctx->x[1] = b;
  } else if (ns2_scales(name, size)) {
    ctx->x[1] = scaled_or_kept("ns2", name, size, g_ns2.factor);
  }
  return 0;
}

std::int32_t ns2_create_by_name(GuestContext* ctx, std::uint64_t, void*) {
  if (g_ns2.probe)
    log::message(log::kInfo, "ns2", "memmgr create(name) %s", guest_text(ctx->x[0], 40, false).c_str());
  return 0;
}

std::int32_t ns2_create_block(GuestContext* ctx, std::uint64_t, void*) {
  const std::string name = guest_text(ctx->x[2], 40, false);
  const std::uint64_t block = ctx->x[0], size = ctx->x[1];
  if (g_ns2.probe)
    log::message(log::kInfo, "ns2", "memmgr create(block) %-14s ptr=0x%llx size=0x%llx = %llu KB", name.c_str(),
                 static_cast<ull>(block), static_cast<ull>(size), static_cast<ull>(size / 1024));
  std::uint64_t e = size_for(g_ns2.roots, name);
  if (e == 0 && ns2_scales(name, size)) e = scaled_or_kept("ns2", name, size, g_ns2.factor);
  // A larger size is only ever paired with a block of that size: the game's
  // own block would be overrun otherwise.
  if (e <= size) return 0;
  const std::uint64_t grow = (e + 0xffff) & ~0xffffull;
  if (mem::heap_created()) {
    if (const std::uint64_t own = mem::heap_grow(grow)) {
      log::message(log::kWarn, "ns2", "root %-12s block 0x%llx (%llu MB) -> own block 0x%llx (%llu MB)", name.c_str(),
                   static_cast<ull>(block), static_cast<ull>(size / kMiB), static_cast<ull>(own),
                   static_cast<ull>(e / kMiB));
      ctx->x[0] = own;
      ctx->x[1] = e;
      return 0;
    }
    log::message(log::kError, "ns2", "root %s: the heap cannot grow by %llu MB (heap %llu MB of the %llu MB section)",
                 name.c_str(), static_cast<ull>(grow / kMiB), static_cast<ull>(mem::heap_extent() / kMiB),
                 static_cast<ull>(mem::heap_section_size() / kMiB));
  } else {
    log::message(log::kError, "ns2", "root %s: no guest heap yet, cannot place a block of our own", name.c_str());
  }
  log::message(log::kWarn, "ns2", "root %-12s keeps the game's block of %llu MB (no own block)", name.c_str(),
               static_cast<ull>(size / kMiB));
  return 0;
}

std::int32_t ns2_alloc(GuestContext* ctx, std::uint64_t, void*) {
  if (ctx->x[1] >= kMiB && g_ns2_alloc_calls.fetch_add(1) < 200)
    log::message(log::kInfo, "ns2", "alloc h=%u size=%llu KB (%s)", static_cast<std::uint32_t>(ctx->x[0]),
                 static_cast<ull>(ctx->x[1] / 1024), guest_text(ctx->x[4], 24, false).c_str());
  return 0;
}

std::int32_t ns2_create_return(GuestContext* ctx, std::uint64_t, void*) {
  if (g_ns2.probe && !t_last_created.empty()) {
    const auto handle = static_cast<std::uint32_t>(ctx->x[0]);
    log::message(log::kInfo, "ns2", "create ret %-14s -> handle 0x%x (%u)", t_last_created.c_str(), handle, handle);
  }
  return 0;
}

// ---- quest registration guard

std::atomic<std::int32_t> g_quest_calls{0};
std::atomic<std::uint32_t> g_quest_full_logged{0};

std::int32_t quest_guard(GuestContext* ctx, std::uint64_t, void*) {
  const std::uint64_t count_at = ctx->x[0] + 0x8b80000;
  const bool mapped = mem::range_valid(count_at, 8);
  std::uint64_t n = 0;
  if (mapped) std::memcpy(&n, reinterpret_cast<const void*>(count_at), 8);
  const std::int32_t call = g_quest_calls.fetch_add(1);
  if (call < 4)
    log::message(log::kInfo, "ns2", "reqistLinkQuest #%d this=0x%llx id=0x%llx mapped=%d n=0x%llx", call,
                 static_cast<ull>(ctx->x[0]), static_cast<ull>(ctx->x[1]), mapped ? 1 : 0, static_cast<ull>(n));
  if (n < 16) return 0;
  if (!g_quest_full_logged.exchange(1))
    log::message(log::kWarn, "ns2", "quest list full (%llu entries): skipping further registrations (ZM4_NS2_QUEST_SKIP)",
                 static_cast<ull>(n));
  return 1;
}

std::vector<std::string> split_names(const char* text) {
  std::vector<std::string> out;
  if (!text) return out;
  std::string item;
  for (const char* p = text;; ++p) {
    if (*p == ',' || *p == '\0') {
      if (!item.empty()) out.push_back(item);
      item.clear();
      if (*p == '\0') break;
    } else {
      item += *p;
    }
  }
  return out;
}

}  // namespace

std::vector<NamedSize> parse_budget_list(const std::string& text) {
  std::vector<NamedSize> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t eq = text.find('=', pos);
    const std::size_t comma = text.find(',', pos);
    if (eq == std::string::npos || comma < eq) break;
    NamedSize item{text.substr(pos, eq - pos), std::strtoull(text.c_str() + eq + 1, nullptr, 0)};
    if (!item.name.empty() && item.bytes != 0) out.push_back(std::move(item));
    const std::size_t next = text.find(',', eq);
    if (next == std::string::npos) break;
    pos = next + 1;
  }
  return out;
}

std::vector<NamedSize> parse_size_list(const std::string& text, const char* variable) {
  std::vector<NamedSize> out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find(',', pos);
    if (end == std::string::npos) end = text.size();
    const std::string item = text.substr(pos, end - pos);
    pos = end + 1;
    const std::size_t eq = item.find('=');
    if (eq == std::string::npos) continue;
    const char* number = item.c_str() + eq + 1;
    char* rest = nullptr;
    errno = 0;
    std::uint64_t value = std::strtoull(number, &rest, 0);
    bool ok = errno != ERANGE;
    std::uint64_t unit = 1;
    switch (*rest) {
      case 'k': case 'K': unit = 1ull << 10; break;
      case 'm': case 'M': unit = 1ull << 20; break;
      case 'g': case 'G': unit = 1ull << 30; break;
      default: break;
    }
    ok = ok && checked_product(value, unit, &value);
    if (!ok) {
      log::message(log::kWarn, "ns2", "%s: %s is larger than %llu GiB, item ignored", variable, item.c_str(),
                   static_cast<ull>(kMaxRegionBytes >> 30));
      continue;
    }
    out.push_back({item.substr(0, eq), value});
  }
  return out;
}

std::uint64_t size_for(const std::vector<NamedSize>& list, const std::string& name) {
  if (name.empty()) return 0;
  for (const NamedSize& item : list)
    if (item.name == name) return item.bytes;
  return 0;
}

void arm_menu_resource_budget(std::uint64_t main) {
  g_menu_budget = env_number("ZM4_BUMP_MENU_RESOURCE");
  if (g_menu_budget == 0) return;
  hooks::add_mid_hook(main + 0x6fa790, &menu_resource_budget, nullptr);
}

void arm_ns1_memory_patches(std::uint64_t main) {
  g_ns1.factor = std::max<std::uint64_t>(env_number("ZM4_NS1_SCALE"), 1);
  g_ns1.probe = std::getenv("ZM4_NS1_PROBE") != nullptr;
  if (const char* bump = std::getenv("ZM4_NS1_BUMP")) g_ns1.budgets = parse_budget_list(bump);
  g_ns1.arena_factor = std::max<std::uint64_t>(env_number("ZM4_NS1_ARENA_SCALE"), 1);
  g_ns1.root_arena = env_number("ZM4_NS1_ROOT_ARENA");
  hooks::add_entry_hook(main + 0x6e8f18, &ns1_create, nullptr);
  if (g_ns1.arena_factor > 1 || g_ns1.root_arena != 0) hooks::add_entry_hook(main + 0x6e3f34, &ns1_arenas, nullptr);
}

void arm_ns2_memory_hooks(std::uint64_t main) {
  g_ns2.factor = std::max<std::uint64_t>(env_number("ZM4_NS2_SCALE"), 1);
  g_ns2.probe = std::getenv("ZM4_NS2_PROBE") != nullptr;
  g_ns2.scale_names = split_names(std::getenv("ZM4_NS2_SCALE_NAMES"));
  const char* sizes = std::getenv("ZM4_NS2_SIZE");
  const char* roots = std::getenv("ZM4_NS2_ROOT");
  const bool quest_skip = std::getenv("ZM4_NS2_QUEST_SKIP") != nullptr;
  if (sizes) g_ns2.sizes = parse_size_list(sizes, "ZM4_NS2_SIZE");
  if (roots) g_ns2.roots = parse_size_list(roots, "ZM4_NS2_ROOT");
  if (g_ns2.probe || g_ns2.factor != 1 || sizes || roots || quest_skip) {
    hooks::add_entry_hook(main + 0x77ff84, &ns2_create, nullptr);
    hooks::add_entry_hook(main + 0x77f770, &ns2_create_by_name, nullptr);
    hooks::add_entry_hook(main + 0x77fc6c, &ns2_create_block, nullptr);
    hooks::add_entry_hook(main + 0x781798, &ns2_alloc, nullptr);
    hooks::add_mid_hook(main + 0x7802e4, &ns2_create_return, nullptr);
    log::message(log::kWarn, "ns2", "memory probe armed at mtl::MemManager::create (scale %llu, probe %d, root %s)",
                 static_cast<ull>(g_ns2.factor), g_ns2.probe ? 1 : 0, roots ? roots : "-");
  }
  if (quest_skip) {
    hooks::add_entry_hook(main + 0x36e594, &quest_guard, nullptr);
    log::message(log::kWarn, "ns2", "quest registration guard armed at main+0x36e594 (ZM4_NS2_QUEST_SKIP)");
  }
}

}  // namespace vexa::patches
