// Guest threads on host threads: creation with TLS, the start gate, the host
// thread routine, exit, main-thread adoption, the thread list and core masks.

#include "kernel/kthread.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <shared_mutex>

#include <sys/syscall.h>
#include <unistd.h>

#include "config/log.h"
#include "config/settings.h"
#include "diag/gauges.h"
#include "diag/immortal.h"
#include "diag/thread_registry.h"
#include "abi/dispatch.h"
#include "kernel/address_space.h"
#include "kernel/kernel_diag.h"
#include "kernel/ksync.h"
#include "kernel/region_map.h"
#include "kernel/host_sched.h"
#include "kernel/guest_modules.h"
#include "title/game_profile.h"
#include "platform/fault.h"

namespace vexa::kernel {
namespace {

constexpr std::uint32_t kResultOk = 0;
constexpr std::uint32_t kResultOutOfResource = 0xCE01;

std::atomic<std::uint64_t> g_next_id{0x50};

struct ThreadList {
  std::shared_mutex lock;
  std::vector<std::shared_ptr<KThread>> threads;
};

ThreadList& list() {
  // Never destroyed: gauges and ending threads read it until process exit.
  static diag::Immortal<ThreadList> l;
  return l.value;
}

// Per host thread. The destructor runs when the host thread ends, whether
// its routine returned or it left through thread_exit.
struct ThreadLocalState {
  KThread* current = nullptr;
  std::shared_ptr<KThread> owner;  // threads started by start_host_thread
  GuestContext* fiber = nullptr;
  std::shared_ptr<HostThread> host;

  ~ThreadLocalState() {
    owner.reset();
    if (host) host->mark_ended();
  }
};
thread_local ThreadLocalState t_state;

// Handed from start_host_thread to the new host thread through the gate.
struct StartRecord {
  std::shared_ptr<KThread> thread;
  std::shared_ptr<HostThread> host;
  std::mutex mutex;
  std::condition_variable cv;
  std::uint32_t tid = 0;
  bool tid_ready = false;
  bool go = false;
};

std::uint32_t current_tid() { return static_cast<std::uint32_t>(syscall(SYS_gettid)); }

void set_host_thread_name(const std::string& name) {
  // The host keeps at most 15 characters.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

void* thread_entry(void* arg) {
  // Before any guest code: a guest stack overflow must still be reported.
  platform::ensure_alt_stack();
  std::shared_ptr<StartRecord> record;
  {
    std::unique_ptr<std::shared_ptr<StartRecord>> holder(static_cast<std::shared_ptr<StartRecord>*>(arg));
    record = std::move(*holder);
  }
  {
    std::unique_lock lock(record->mutex);
    record->tid = current_tid();
    record->tid_ready = true;
    record->cv.notify_all();
    record->cv.wait(lock, [&] { return record->go; });
  }
  ThreadLocalState& st = t_state;
  st.owner = std::move(record->thread);
  st.host = record->host;
  record.reset();

  KThread* thread = st.owner.get();
  st.current = thread;
  thread->host_thread_id = current_tid();
  log::set_thread_name(thread->name.c_str());
  set_host_thread_name(thread->name);
  diag::register_thread(thread->name.c_str(), &thread->context, thread->id);
  if (log::enabled(log::kDebug))
    log::message(log::kDebug, "thread", "%s (id 0x%llx) starts at 0x%llx, core mask %llx prio %d", thread->name.c_str(),
                 static_cast<unsigned long long>(thread->id), static_cast<unsigned long long>(thread->entry),
                 static_cast<unsigned long long>(thread->core_mask), thread->priority);

  dispatch::call(&thread->context, thread->entry);

  if (log::enabled(log::kDebug))
    log::message(log::kDebug, "thread", "%s returned from its entry function", thread->name.c_str());
  diag::unregister_thread();
  notice_thread_exit(*thread);
  st.current = nullptr;
  st.owner.reset();
  return nullptr;
}

struct ThreadGauge {
  ThreadGauge() {
    diag::register_gauge("kernel.threads", [] {
      std::shared_lock lock(list().lock);
      return static_cast<std::int64_t>(list().threads.size());
    });
  }
  ~ThreadGauge() { diag::unregister_gauge("kernel.threads"); }
};
const ThreadGauge g_thread_gauge;

std::int32_t lowest_bit(std::uint64_t mask) { return mask ? __builtin_ctzll(mask) : 0; }

}  // namespace

void HostThread::mark_ended() {
  std::lock_guard lock(mutex);
  ended = true;
  ended_cv.notify_all();
}

bool HostThread::wait_ended(std::uint64_t ms) {
  std::unique_lock lock(mutex);
  return ended_cv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return ended; });
}

KThread::~KThread() {
  // A waker may still be delivering a wake-up to this record's futex.
  while (wakes_in_flight.load(std::memory_order_acquire) != 0) sched::yield_now();
}

std::uint64_t tls_block_size(std::uint64_t total_size, std::uint64_t image_offset) {
  const std::uint64_t size = (total_size + image_offset + 256 + 0xFFF) & ~std::uint64_t{0xFFF};
  return std::max<std::uint64_t>(size, 0x1000);
}

std::uint32_t create_thread(const ThreadCreateInfo& info) {
  auto thread = std::make_shared<KThread>();
  thread->id = g_next_id.fetch_add(1);
  thread->self = thread;
  thread->name = info.name.empty() ? "guest-" + std::to_string(thread->id) : info.name;
  thread->entry = info.entry;
  thread->argument = info.argument;
  thread->stack_top = info.stack_top;
  thread->priority = info.priority;

  std::int32_t ideal = info.core == -2 ? 0 : info.core;
  ideal = std::min(ideal, app_core_count() - 1);
  thread->ideal_core = ideal;
  thread->core_mask = std::uint64_t{1} << (ideal < 0 ? 0 : ideal);

  const TlsImage tls = guest_tls_template();
  const std::uint64_t page = mem::alloc_kernel(kTlsPageSize, 0x1000);
  const std::uint64_t block = page ? mem::alloc_kernel(tls_block_size(tls.mem_size, tls.offset), 0x1000) : 0;
  if (!page || !block) {
    log::message(log::kError, "thread", "out of kernel memory for the TLS of a new thread");
    return 0;
  }
  if (tls.image && tls.file_size)
    std::memcpy(reinterpret_cast<void*>(block + tls.offset), reinterpret_cast<const void*>(tls.image),
                tls.file_size);
  std::memcpy(reinterpret_cast<void*>(page + kTlsBlockWord0), &block, 8);
  std::memcpy(reinterpret_cast<void*>(page + kTlsBlockWord1), &block, 8);

  thread->tls_page = page;
  thread->tls_block = block;
  GuestContext& ctx = thread->context;
  std::memset(&ctx, 0, sizeof ctx);
  ctx.start_marker = ~std::uint64_t{0};
  ctx.x[0] = info.argument;
  ctx.sp = info.stack_top;
  ctx.tpidr = block;
  ctx.tpidrro = page;

  const std::uint32_t handle = add_handle(thread);
  if (handle == 0) {
    log::message(log::kError, "thread", "handle table full");
    return 0;
  }
  thread->handle = handle;
  std::memcpy(reinterpret_cast<void*>(page + kTlsHandleOffset), &handle, 4);

  std::unique_lock lock(list().lock);
  auto& threads = list().threads;
  // Exited threads that nobody but the list still holds.
  threads.erase(std::remove_if(threads.begin(), threads.end(),
                               [](const std::shared_ptr<KThread>& t) { return t->exited.load() && t.use_count() == 1; }),
                threads.end());
  threads.push_back(std::move(thread));
  return handle;
}

std::uint32_t start_host_thread(std::uint32_t handle) {
  std::shared_ptr<KThread> thread = get_object_as<KThread>(handle);
  if (!thread) return kResultInvalidHandle;
  {
    std::lock_guard lock(kernel_lock());
    if (thread->started.exchange(1)) return kResultInvalidState;
  }
  std::int64_t stack_mb = config::get_int("threads", "host_stack_mb", 64);
  if (stack_mb < 1) stack_mb = 64;

  auto record = std::make_shared<StartRecord>();
  record->thread = thread;
  record->host = std::make_shared<HostThread>();

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, static_cast<std::size_t>(stack_mb) << 20);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto arg = std::make_unique<std::shared_ptr<StartRecord>>(record);
  pthread_t host{};
  const int error = pthread_create(&host, &attr, thread_entry, arg.get());
  pthread_attr_destroy(&attr);
  if (error != 0) {
    log::message(log::kError, "thread", "CreateThread failed for %s (error %lu)", thread->name.c_str(),
                 static_cast<unsigned long>(error));
    thread->started.store(0);
    return kResultOutOfResource;
  }
  arg.release();  // the new thread owns it now

  // The thread waits at the gate until it is placed.
  std::unique_lock lock(record->mutex);
  record->cv.wait(lock, [&] { return record->tid_ready; });
  record->host->thread = host;
  thread->host_thread = record->host;
  thread->host_thread_id = record->tid;
  sched::apply_to_thread(*thread);
  record->go = true;
  record->cv.notify_all();
  return kResultOk;
}

void thread_exit() {
  ThreadLocalState& st = t_state;
  if (KThread* thread = st.current) {
    const GuestContext* ctx = current_context();
    log::message(log::kInfo, "thread", "%s exits (svcExitThread) at guest lr 0x%llx, entry 0x%llx", thread->name.c_str(),
                 static_cast<unsigned long long>(ctx ? ctx->x[30] : 0), static_cast<unsigned long long>(thread->entry));
    diag::unregister_thread();
    notice_thread_exit(*thread);
    st.current = nullptr;
    st.fiber = nullptr;
  }
  // Unwinds this host thread; its thread-local destructors release the
  // owning reference and mark the host thread ended.
  pthread_exit(nullptr);
}

namespace {
std::atomic<std::uint32_t> g_main_thread_handle{0};
}  // namespace

std::uint32_t main_thread_handle() { return g_main_thread_handle.load(std::memory_order_acquire); }

std::uint32_t adopt_main_thread(std::uint64_t stack_bytes, const char* name) {
  const std::uint64_t stack = mem::alloc_kernel(stack_bytes, 0x10000);
  if (!stack) return 0;
  mem::mark_region(stack, stack_bytes, mem::kStateStack, 3);

  ThreadCreateInfo info;
  info.stack_top = stack + stack_bytes;
  info.priority = 44;
  info.core = -2;
  info.name = name ? name : "main";
  const std::uint32_t handle = create_thread(info);
  if (!handle) return 0;
  std::shared_ptr<KThread> thread = get_object_as<KThread>(handle);
  if (!thread) return 0;

  platform::ensure_alt_stack();
  auto host = std::make_shared<HostThread>();
  host->thread = pthread_self();
  thread->host_thread = host;
  thread->host_thread_id = current_tid();
  thread->started.store(1);
  t_state.current = thread.get();

  log::set_thread_name(thread->name.c_str());
  diag::register_thread(thread->name.c_str(), &thread->context, thread->id);
  sched::apply_to_thread(*thread);
  occupancy_mark_main(*thread);
  log::message(log::kInfo, "thread", "host thread %lu is now the guest main thread (stack 0x%llx..0x%llx)",
               static_cast<unsigned long>(thread->host_thread_id), static_cast<unsigned long long>(stack),
               static_cast<unsigned long long>(stack + stack_bytes));
  g_main_thread_handle.store(handle, std::memory_order_release);
  return handle;
}

void end_main_thread() {
  ThreadLocalState& st = t_state;
  KThread* thread = st.current;
  if (!thread) return;
  diag::unregister_thread();
  notice_thread_exit(*thread);
  st.current = nullptr;
  st.fiber = nullptr;
}

void release_main_thread() {
  if (t_state.current) end_main_thread();
}

KThread* current_kthread() { return t_state.current; }

GuestContext* current_context() {
  const ThreadLocalState& st = t_state;
  if (st.fiber) return st.fiber;
  return st.current ? &st.current->context : nullptr;
}

GuestContext* thread_context() {
  KThread* thread = t_state.current;
  return thread ? &thread->context : nullptr;
}

void set_fiber_context(GuestContext* context) {
  ThreadLocalState& st = t_state;
  st.fiber = context;
  diag::set_thread_context(current_context());
}

std::vector<std::shared_ptr<KThread>> thread_list() {
  std::shared_lock lock(list().lock);
  return list().threads;
}

std::uint64_t live_thread_count() {
  std::shared_lock lock(list().lock);
  return static_cast<std::uint64_t>(std::count_if(list().threads.begin(), list().threads.end(), [](const auto& t) {
    return t->started.load() && !t->exited.load();
  }));
}

bool wait_thread_exit(std::uint32_t handle, std::uint64_t ms) {
  std::shared_ptr<KThread> thread = get_object_as<KThread>(handle);
  if (!thread || !thread->started.load() || !thread->host_thread) return true;
  return thread->host_thread->wait_ended(ms);
}

bool set_priority(KThread& thread, std::int32_t priority) {
  if (static_cast<std::uint32_t>(priority) >= 64) return false;
  {
    // Wakers compare the priorities of waiting threads under g_k.
    std::lock_guard lock(kernel_lock());
    thread.priority = priority;
  }
  sched::apply_to_thread(thread);
  return true;
}

std::int32_t app_core_count() {
  static const std::int32_t cores = [] {
    const GameProfile* profile = active_profile();
    const std::int32_t def = profile && profile->console_model == 1 ? 6 : 3;
    const std::int64_t value = config::get_int("sched", "app_cores", 0);
    if (value < 1) return def;
    const std::int32_t n = static_cast<std::int32_t>(std::min<std::int64_t>(value, 16));
    if (n != def)
      log::message(log::kInfo, "sched", "[sched] app_cores = %d: the process is told it has %d cores (mask 0x%llx), not %d",
                   n, n, static_cast<unsigned long long>((std::uint64_t{1} << n) - 1), def);
    return n;
  }();
  return cores;
}

bool set_core_mask(KThread& thread, std::int32_t ideal_core, std::uint64_t mask) {
  const std::int32_t n = app_core_count();
  std::uint64_t usable = mask & ((std::uint64_t{1} << n) - 1);
  // A fourth core that a three-core process does not have folds onto core 2.
  if (n == 3 && (mask & 0x8)) usable |= 0x4;
  if (usable == 0) return false;

  std::int32_t ideal = ideal_core;
  if (ideal == -1)
    ideal = lowest_bit(usable);
  else if (ideal == -2)
    ideal = 0;
  if (ideal >= 0) {
    ideal = std::min(ideal, n - 1);
    if ((usable & (std::uint64_t{1} << ideal)) == 0) ideal = lowest_bit(usable);
    thread.ideal_core = ideal;
  }
  thread.core_mask = usable;
  sched::apply_to_thread(thread);
  return true;
}

void kernel_reset() {
  const KThread* self = current_kthread();
  for (const auto& thread : thread_list()) {
    if (thread.get() == self || !thread->started.load() || thread->exited.load() || !thread->host_thread) continue;
    if (!thread->host_thread->wait_ended(5000))
      log::message(log::kError, "thread", "kernel_reset: %s is still running after 5 s", thread->name.c_str());
  }
  std::vector<std::shared_ptr<KThread>> old;
  {
    std::unique_lock lock(list().lock);
    old.swap(list().threads);
  }
  old.clear();
  reset_handles();
  reset_waiters();
}

}  // namespace vexa::kernel
