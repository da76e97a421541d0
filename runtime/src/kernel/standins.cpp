// TEMPORARY: see standins.h.

#include "kernel/standins.h"

#include <ctime>
#include <sys/syscall.h>
#include <unistd.h>

#include "config/log.h"
#include "kernel/address_space.h"
#include "kernel/region_map.h"

namespace vexa::kernel {
namespace {
thread_local KThread* t_current = nullptr;
thread_local std::shared_ptr<KThread> t_owner;
std::atomic<std::uint64_t> g_next_id{0x50};
}  // namespace

KThread* current_kthread() { return t_current; }

std::uint32_t adopt_main_thread(std::uint64_t stack_bytes, const char* name) {
  std::uint64_t size = (stack_bytes + 0xFFFF) & ~std::uint64_t{0xFFFF};
  std::uint64_t stack = mem::alloc_kernel(size, 0x10000);
  if (!stack) return 0;
  mem::mark_region(stack, size, mem::kStateStack, 3);
  auto thread = std::make_shared<KThread>();
  thread->id = g_next_id.fetch_add(1);
  thread->name = name ? name : "main";
  thread->self = thread;
  thread->stack_top = stack + size;
  thread->context.sp = stack + size;
  thread->context.start_marker = ~std::uint64_t{0};
  thread->host_thread_id = static_cast<std::uint32_t>(syscall(SYS_gettid));
  thread->started = 1;
  std::uint32_t handle = add_handle(thread);
  if (!handle) return 0;
  thread->handle = handle;
  t_current = thread.get();
  t_owner = thread;
  log::message(log::kInfo, "thread", "host thread %lu is now the guest main thread (stack 0x%llx..0x%llx)",
               static_cast<unsigned long>(thread->host_thread_id), static_cast<unsigned long long>(stack),
               static_cast<unsigned long long>(stack + size));
  return handle;
}

void end_main_thread() {
  if (t_current) t_current->exited = 1;
  t_current = nullptr;
  t_owner.reset();
}

void wake_sync_waiters() {}

void register_memory_svcs() {}
void register_info_svcs() {}
void register_thread_svcs() {}
void register_ipc_svcs() {}

}  // namespace vexa::kernel

namespace vexa::mem::ww {
std::int32_t begin_host_change(std::uint64_t, std::uint64_t) { return -1; }
void end_host_change(std::int32_t) {}
void heap_gains_alias(std::uint64_t, std::uint64_t) {}
}  // namespace vexa::mem::ww

namespace vexa::media {
void deliver_pending_signals(GuestContext*) {}
}

namespace vexa::tt {
void svc_hook(GuestContext*) {}
}

namespace vexa::diag {
bool category_timing_on() { return false; }
std::uint64_t now_ticks() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}
void add_category_time(std::uint32_t, std::uint64_t) {}
}  // namespace vexa::diag
