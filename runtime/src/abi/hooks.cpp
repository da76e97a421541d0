#include "abi/hooks.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "diag/immortal.h"

namespace vexa::hooks {
namespace {

constexpr std::size_t kFastSlots = 512;
constexpr std::size_t kFastMask = kFastSlots - 1;

struct Hook {
  std::int32_t id = 0;
  HookKind kind = kInline;
  std::uint64_t address = 0;
  InlineCallback inline_cb = nullptr;
  SiteCallback site_cb = nullptr;
  void* user = nullptr;
  std::atomic<std::uint64_t> calls{0};
};

using HookList = std::vector<std::shared_ptr<Hook>>;

struct SiteHooks {
  HookList lists[3];  // inline, mid, entry
  bool empty() const { return lists[0].empty() && lists[1].empty() && lists[2].empty(); }
};

struct FastSlot {
  std::uint64_t address = 0;
  const SiteHooks* hooks = nullptr;
};

// Immutable once published.
struct SiteTable {
  std::unordered_map<std::uint64_t, SiteHooks> sites;
  FastSlot fast[kFastSlots];
  bool fast_valid = false;
};

struct Registry {
  std::mutex mutex;
  HookList hooks;  // registration order
  std::vector<std::unique_ptr<SiteTable>> retained;
  std::int32_t next_id = 1;
};

// Process lifetime: guest threads may pass a site while the process exits.
Registry& registry() {
  static diag::Immortal<Registry> r;
  return r.value;
}

std::atomic<const SiteTable*> g_table{nullptr};
std::atomic<std::uint64_t> g_site_calls[3];

inline std::size_t fast_slot(std::uint64_t a) {
  const std::uint64_t h = (a ^ (a >> 33)) * 0xff51afd7ed558ccdull;
  return static_cast<std::size_t>((h ^ (h >> 33)) & kFastMask);
}

inline const SiteHooks* lookup(const SiteTable& t, std::uint64_t a) {
  if (t.fast_valid) {
    for (std::size_t i = fast_slot(a);; i = (i + 1) & kFastMask) {
      const FastSlot& s = t.fast[i];
      if (!s.hooks) return nullptr;
      if (s.address == a) return s.hooks;
    }
  }
  auto it = t.sites.find(a);
  return it == t.sites.end() ? nullptr : &it->second;
}

inline std::size_t list_of(HookKind kind) { return kind == kInline ? 0 : kind == kMid ? 1 : 2; }

std::unique_ptr<SiteTable> copy_published() {
  auto table = std::make_unique<SiteTable>();
  if (const SiteTable* current = g_table.load(std::memory_order_relaxed)) table->sites = current->sites;
  return table;
}

// Under the registry mutex.
void publish(Registry& r, std::unique_ptr<SiteTable> table) {
  if (2 * table->sites.size() <= kFastSlots) {
    for (const auto& [address, hooks] : table->sites) {
      std::size_t i = fast_slot(address);
      while (table->fast[i].hooks) i = (i + 1) & kFastMask;
      table->fast[i] = {address, &hooks};
    }
    table->fast_valid = true;
  }
  const SiteTable* raw = table.get();
  r.retained.push_back(std::move(table));
  g_table.store(raw, std::memory_order_release);
}

std::int32_t run_site_list(GuestContext* ctx, std::uint64_t site, std::size_t list, int counter) {
  g_site_calls[counter].fetch_add(1, std::memory_order_relaxed);
  const SiteTable* t = g_table.load(std::memory_order_acquire);
  if (!t) return 0;
  const SiteHooks* hooks = lookup(*t, site);
  if (!hooks) return 0;
  for (const auto& h : hooks->lists[list]) {
    h->calls.fetch_add(1, std::memory_order_relaxed);
    if (h->site_cb(ctx, site, h->user) != 0) return 1;
  }
  return 0;
}

}  // namespace

std::int32_t add(HookKind kind, std::uint64_t address, InlineCallback inline_cb, SiteCallback site_cb, void* user) {
  if (kind == kInline ? inline_cb == nullptr : site_cb == nullptr) return 0;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto hook = std::make_shared<Hook>();
  hook->id = r.next_id++;
  hook->kind = kind;
  hook->address = address;
  hook->inline_cb = inline_cb;
  hook->site_cb = site_cb;
  hook->user = user;

  auto table = copy_published();
  table->sites[address].lists[list_of(kind)].push_back(hook);
  publish(r, std::move(table));
  r.hooks.push_back(std::move(hook));
  return r.hooks.back()->id;
}

std::int32_t add_inline_hook(std::uint64_t address, InlineCallback cb, void* user) {
  return add(kInline, address, cb, nullptr, user);
}
std::int32_t add_mid_hook(std::uint64_t address, SiteCallback cb, void* user) {
  return add(kMid, address, nullptr, cb, user);
}
std::int32_t add_entry_hook(std::uint64_t function, SiteCallback cb, void* user) {
  return add(kEntry, function, nullptr, cb, user);
}

bool remove(std::int32_t id) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = std::find_if(r.hooks.begin(), r.hooks.end(), [id](const auto& h) { return h->id == id; });
  if (it == r.hooks.end()) return false;
  const std::shared_ptr<Hook> hook = *it;

  auto table = copy_published();
  if (auto site = table->sites.find(hook->address); site != table->sites.end()) {
    HookList& list = site->second.lists[list_of(hook->kind)];
    auto entry = std::find_if(list.begin(), list.end(), [id](const auto& h) { return h->id == id; });
    if (entry != list.end()) list.erase(entry);
    if (site->second.empty()) table->sites.erase(site);
  }
  publish(r, std::move(table));
  r.hooks.erase(it);
  return true;
}

std::uint64_t hook_count() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.hooks.size();
}

std::uint64_t site_calls(int index) {
  return index >= 0 && index < 3 ? g_site_calls[index].load(std::memory_order_relaxed) : 0;
}

std::uint64_t site_hook_count(std::uint64_t address, HookKind kind) {
  const SiteTable* t = g_table.load(std::memory_order_acquire);
  if (!t) return 0;
  const SiteHooks* hooks = lookup(*t, address);
  return hooks ? hooks->lists[list_of(kind)].size() : 0;
}

std::uint64_t hook_calls(std::int32_t id) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  for (const auto& h : r.hooks) {
    if (h->id == id) return h->calls.load(std::memory_order_relaxed);
  }
  return 0;
}

void clear() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  g_table.store(nullptr, std::memory_order_release);
  r.retained.clear();
  r.hooks.clear();
  for (auto& c : g_site_calls) c.store(0, std::memory_order_relaxed);
}

bool fast_index_active() {
  const SiteTable* t = g_table.load(std::memory_order_acquire);
  return t && t->fast_valid;
}

}  // namespace vexa::hooks

VEXA_EXPORT void nx_site_inline(GuestContext* ctx, std::uint64_t site) {
  using namespace vexa::hooks;
  g_site_calls[0].fetch_add(1, std::memory_order_relaxed);
  const SiteTable* t = g_table.load(std::memory_order_acquire);
  if (!t) return;
  const SiteHooks* hooks = lookup(*t, site);
  if (!hooks) return;
  for (const auto& h : hooks->lists[0]) {
    h->calls.fetch_add(1, std::memory_order_relaxed);
    h->inline_cb(ctx, site, h->user);
  }
}

VEXA_EXPORT std::int32_t nx_site_midhook(GuestContext* ctx, std::uint64_t site) {
  return vexa::hooks::run_site_list(ctx, site, 1, 1);
}

VEXA_EXPORT std::int32_t nx_hook_entry(GuestContext* ctx, std::uint64_t function) {
  return vexa::hooks::run_site_list(ctx, function, 2, 2);
}
