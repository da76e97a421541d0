#include "kernel/handle_table.h"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "config/log.h"
#include "diag/gauges.h"
#include "diag/immortal.h"
#include "kernel/address_space.h"
#include "kernel/ksync.h"
#include "kernel/kthread.h"

namespace vexa::kernel {
namespace {

using Map = std::unordered_map<std::uint32_t, std::shared_ptr<KObject>>;

struct Table {
  std::shared_mutex lock;
  Map entries;
  std::uint32_t counter = kFirstHandle;
};

Table& table() {
  // Never destroyed: objects may close handles from static destructors.
  static diag::Immortal<Table> t;
  return t.value;
}

std::uint32_t next_value(std::uint32_t value) { return value + 1 <= kLastHandle ? value + 1 : kFirstHandle; }

std::int64_t count_kind(std::uint32_t kind) {
  Table& t = table();
  std::shared_lock lock(t.lock);
  std::int64_t n = 0;
  for (const auto& [handle, object] : t.entries)
    if (object && object->kind() == kind) ++n;
  return n;
}

struct Gauges {
  static constexpr struct {
    const char* name;
    std::uint32_t kind;
  } kKinds[] = {
      {"kernel.obj_thread", kKindThread},          {"kernel.obj_event", kKindEvent},
      {"kernel.obj_session", kKindSession},        {"kernel.obj_shared_mem", kKindSharedMemory},
      {"kernel.obj_transfer_mem", kKindTransferMemory}, {"kernel.obj_process", kKindProcess},
      {"kernel.obj_port", kKindPort},
  };

  Gauges() {
    diag::register_gauge("kernel.handles", [] { return static_cast<std::int64_t>(handle_count()); });
    for (const auto& k : kKinds) {
      std::uint32_t kind = k.kind;
      diag::register_gauge(k.name, [kind] { return count_kind(kind); });
    }
  }
  ~Gauges() {
    diag::unregister_gauge("kernel.handles");
    for (const auto& k : kKinds) diag::unregister_gauge(k.name);
  }
};

Gauges g_gauges;

}  // namespace

std::uint32_t add_handle(std::shared_ptr<KObject> object) {
  Table& t = table();
  std::unique_lock lock(t.lock);
  if (t.entries.size() >= kHandleCapacity) {
    lock.unlock();
    return 0;  // the reference dies with the argument, outside the lock
  }
  // After a wrap the counter can meet a value still in use: skip it rather
  // than take the handle from its object. The table never holds more than
  // kHandleCapacity entries, so a free value is always near.
  std::uint32_t handle = t.counter;
  while (t.entries.count(handle)) handle = next_value(handle);
  t.counter = next_value(handle);
  t.entries.emplace(handle, std::move(object));
  return handle;
}

std::shared_ptr<KObject> get_object(std::uint32_t handle) {
  if (handle == 0 || handle == kPseudoCurrentThread) {
    KThread* thread = current_kthread();
    if (!thread) return {};
    return thread->self.lock();
  }
  Table& t = table();
  std::shared_lock lock(t.lock);
  auto it = t.entries.find(handle);
  if (it == t.entries.end()) return {};
  return it->second;
}

void remove_handle(std::uint32_t handle) {
  std::shared_ptr<KObject> dropped;
  {
    Table& t = table();
    std::unique_lock lock(t.lock);
    auto it = t.entries.find(handle);
    if (it == t.entries.end()) return;
    dropped = std::move(it->second);
    t.entries.erase(it);
  }
  // `dropped` dies here, after the lock: a destructor may close other handles.
}

std::uint64_t handle_count() {
  Table& t = table();
  std::shared_lock lock(t.lock);
  return t.entries.size();
}

void reset_handles() {
  Map old;
  {
    Table& t = table();
    std::unique_lock lock(t.lock);
    old.swap(t.entries);
    t.counter = kFirstHandle;
  }
}

std::uint32_t share_handle(const std::shared_ptr<KObject>& object) {
  if (!object) return 0;
  return add_handle(object);
}

std::shared_ptr<EventState> make_event_state(bool signalled) {
  auto state = std::make_shared<EventState>();
  state->signalled.store(signalled ? 1 : 0, std::memory_order_relaxed);
  return state;
}

std::uint32_t make_event(std::shared_ptr<EventState> state) {
  return add_handle(std::make_shared<KEvent>(std::move(state), 0));
}

void signal_event(EventState& state) {
  state.signalled.store(1, std::memory_order_release);
  wake_sync_waiters();
}

void clear_event(EventState& state) { state.signalled.store(0, std::memory_order_release); }

bool event_signalled(const EventState& state) { return state.signalled.load(std::memory_order_acquire) != 0; }

std::shared_ptr<KSharedMemory> make_shared_memory(std::uint64_t size, const char* name) {
  std::uint64_t rounded = (size + 0xFFF) & ~std::uint64_t{0xFFF};
  std::uint64_t block = rounded >= size ? mem::alloc_kernel(rounded, 0x1000) : 0;
  if (!block) {
    log::message(log::kError, "services", "shared memory '%s' (%llu bytes): kernel region exhausted", name ? name : "",
                 static_cast<unsigned long long>(size));
    return {};
  }
  auto memory = std::make_shared<KSharedMemory>();
  memory->size = rounded;
  memory->address = block;
  memory->name = name ? name : "";
  return memory;
}

namespace testing {
void set_next_handle(std::uint32_t value) {
  Table& t = table();
  std::unique_lock lock(t.lock);
  t.counter = value;
}
}  // namespace testing

}  // namespace vexa::kernel
