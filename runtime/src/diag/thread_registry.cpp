#include "diag/thread_registry.h"

#include <pthread.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <mutex>

#include "diag/immortal.h"

namespace vexa::diag {
namespace {

struct Registry {
  std::mutex mutex;
  std::vector<ThreadEntry> entries;
};

constexpr std::size_t kCrumbSlots = 32;
constexpr std::size_t kCrumbBytes = 600;

struct Crumbs {
  std::mutex mutex;
  std::array<std::string, kCrumbSlots> slots;
  std::size_t head = 0;
  std::size_t count = 0;
};

// Both outlive static destruction: threads may still unregister or leave a
// breadcrumb while the process exits.
Registry& registry() {
  static Immortal<Registry> instance;
  return instance.value;
}

Crumbs& crumbs() {
  static Immortal<Crumbs> instance;
  return instance.value;
}

thread_local GuestContext* t_context = nullptr;
thread_local std::int64_t t_slot = -1;

}  // namespace

std::uint32_t host_thread_id() { return static_cast<std::uint32_t>(gettid()); }

std::int64_t register_thread(const char* name, GuestContext* context, std::uint64_t guest_tid) {
  ThreadEntry entry;
  entry.name = name ? name : "";
  entry.host_tid = host_thread_id();
  entry.handle = static_cast<std::uint64_t>(pthread_self());
  entry.context = context;
  entry.guest_tid = guest_tid;
  t_context = context;

  auto& r = registry();
  std::lock_guard lock(r.mutex);
  std::size_t slot = 0;
  while (slot < r.entries.size() && r.entries[slot].host_tid != 0) ++slot;
  if (slot == r.entries.size()) {
    r.entries.push_back(std::move(entry));
  } else {
    r.entries[slot] = std::move(entry);
  }
  t_slot = static_cast<std::int64_t>(slot);
  return t_slot;
}

void unregister_thread() {
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (t_slot >= 0 && static_cast<std::size_t>(t_slot) < r.entries.size()) {
      ThreadEntry& e = r.entries[static_cast<std::size_t>(t_slot)];
      if (e.host_tid == host_thread_id()) e = ThreadEntry{};
    }
  }
  t_slot = -1;
  t_context = nullptr;
}

void set_thread_context(GuestContext* context) {
  t_context = context;
  if (t_slot < 0) return;
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (static_cast<std::size_t>(t_slot) < r.entries.size()) {
    r.entries[static_cast<std::size_t>(t_slot)].context = context;
  }
}

GuestContext* thread_context() { return t_context; }

namespace {
std::vector<ThreadEntry> copy_entries(bool with_handles) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  std::vector<ThreadEntry> out;
  for (const auto& e : r.entries) {
    if (e.host_tid == 0) continue;
    out.push_back(e);
    if (!with_handles) out.back().handle = 0;
  }
  return out;
}
}  // namespace

std::vector<ThreadEntry> thread_list() { return copy_entries(false); }
std::vector<ThreadEntry> thread_snapshot() { return copy_entries(true); }

// A pthread_t needs no closing; the snapshot is only emptied.
void release_thread_snapshot(std::vector<ThreadEntry>& snapshot) { snapshot.clear(); }

void add_breadcrumb(const char* kind, const char* detail) {
  char text[kCrumbBytes];
  std::snprintf(text, sizeof text, "[%lu] %s %s", static_cast<unsigned long>(host_thread_id()),
                kind ? kind : "?", detail ? detail : "(null)");
  auto& c = crumbs();
  std::lock_guard lock(c.mutex);
  c.slots[c.head] = text;
  c.head = (c.head + 1) % kCrumbSlots;
  if (c.count < kCrumbSlots) ++c.count;
}

std::vector<std::string> breadcrumbs() {
  auto& c = crumbs();
  std::lock_guard lock(c.mutex);
  std::vector<std::string> out;
  out.reserve(c.count);
  for (std::size_t i = 0; i < c.count; ++i) {
    out.push_back(c.slots[(c.head + kCrumbSlots - c.count + i) % kCrumbSlots]);
  }
  return out;
}

void clear_breadcrumbs() {
  auto& c = crumbs();
  std::lock_guard lock(c.mutex);
  c.head = 0;
  c.count = 0;
}

void appendf(std::string& out, const char* format, ...) {
  char buffer[256];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n <= 0) return;
  out.append(buffer, static_cast<std::size_t>(n) < sizeof buffer ? static_cast<std::size_t>(n) : sizeof buffer - 1);
}

}  // namespace vexa::diag
