// Guest fibers on host fibers (ucontext).
//
// A fiber may leave a host thread and resume on another, so no function here
// keeps the address of a thread-local across a switch: the per-thread state
// is reached through thread_state(), which the compiler may not fold, and is
// asked for again after every switch.
#include "guest/fibers.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <pthread.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define VEXA_FIBER_ASAN 1
#endif

#include "config/log.h"
#include "diag/immortal.h"
#include "abi/dispatch.h"
#include "kernel/address_space.h"
#include "kernel/kthread.h"
#include "kernel/region_map.h"
#include "loader/linker.h"

namespace vexa::fiber {

struct HostFiber {
  ucontext_t uc{};
  void* mapping = nullptr;  // null for a host thread converted to a fiber
  std::size_t mapping_size = 0;
  const void* stack_bottom = nullptr;  // for the sanitizer's fiber switches
  std::size_t stack_size = 0;
};

namespace {

constexpr std::uint64_t kMarker = 0x4649424552524543ull;  // "FIBERREC"
constexpr std::uint64_t kFallbackIdentity = 0xF1BE000000000000ull;
constexpr std::size_t kHostStackSize = 8u << 20;  // the host's default thread stack
constexpr std::size_t kGuardSize = 4096;

// Guest SDK offsets.
constexpr std::uint64_t kFiberState = 0x20;
constexpr std::uint64_t kFiberFunction = 0x28;
constexpr std::uint64_t kFiberArgument = 0x30;
constexpr std::uint64_t kFiberStack = 0x38;
constexpr std::uint64_t kFiberStackAgain = 0x40;
constexpr std::uint64_t kFiberStackSize = 0x48;
constexpr std::uint64_t kFiberTypeSize = 0x50;
constexpr std::uint64_t kTlsThreadRecord = 0x1F8;
constexpr std::uint64_t kThreadCurrentFiber = 0x70;
constexpr std::uint64_t kThreadFirstFiber = 0x78;
constexpr std::uint8_t kStateAway = 1;
constexpr std::uint8_t kStateRunning = 2;

struct Registry {
  std::mutex mutex;
  std::unordered_map<std::uint64_t, FiberRecord*> map;
  // Every record ever made; records are never freed.
  std::vector<std::unique_ptr<FiberRecord>> all;
  std::unordered_set<const FiberRecord*> known;
};
Registry& registry() {
  static diag::Immortal<Registry> r;
  return r.value;
}

std::atomic<std::uint64_t> g_live_host_fibers{0};
std::atomic<std::uint32_t> g_self_switches{0};
std::atomic<std::uint32_t> g_trace_calls{0};

struct ThreadState {
  FiberRecord* current = nullptr;
  FiberRecord* own = nullptr;
  // The fiber that returned and was switched away from on this host thread
  // last: its stack is free once the switch has happened.
  FiberRecord* finished = nullptr;
};

__attribute__((noinline, noipa)) ThreadState* thread_state() {
  thread_local ThreadState state;
  ThreadState* p = &state;
  asm volatile("" : "+r"(p));
  return p;
}

std::uint64_t host_tid() { return static_cast<std::uint64_t>(syscall(SYS_gettid)); }

bool pointer_like(std::uint64_t v) { return v >= 1 && v <= 0xFFFFFFFFFFFFull; }

void write_u8(std::uint64_t address, std::uint8_t v) {
  if (mem::range_mapped(address, 1)) *reinterpret_cast<volatile std::uint8_t*>(address) = v;
}

void set_state_byte(std::uint64_t identity, std::uint8_t state) {
  if (pointer_like(identity)) write_u8(identity + kFiberState, state);
}

// The guest SDK's thread record named by the context's TLS page, or 0.
std::uint64_t guest_thread_record(const GuestContext* ctx) {
  const std::uint64_t page = ctx->tpidrro;
  if (!page || !mem::range_mapped(page + kTlsThreadRecord, 8)) return 0;
  std::uint64_t record;
  std::memcpy(&record, reinterpret_cast<const void*>(page + kTlsThreadRecord), 8);
  if (!record || !mem::range_mapped(record + kThreadCurrentFiber, 16)) return 0;
  return record;
}

std::uint64_t& record_word(std::uint64_t record, std::uint64_t offset) {
  return *reinterpret_cast<std::uint64_t*>(record + offset);
}

FiberRecord* new_record() {
  auto& r = registry();
  auto rec = std::make_unique<FiberRecord>();
  rec->marker = kMarker;
  FiberRecord* p = rec.get();
  std::lock_guard lock(r.mutex);
  r.all.push_back(std::move(rec));
  r.known.insert(p);
  return p;
}

void free_host_fiber(HostFiber* hf) {
  if (!hf) return;
  if (hf->mapping) munmap(hf->mapping, hf->mapping_size);
  std::unique_ptr<HostFiber> owned(hf);
  g_live_host_fibers.fetch_sub(1, std::memory_order_relaxed);
}

// Frees the host fiber of a fiber that returned on this thread before the
// switch that brought us here.
void reap_finished() {
  ThreadState* ts = thread_state();
  FiberRecord* done = ts->finished;
  if (!done) return;
  ts->finished = nullptr;
  HostFiber* hf = nullptr;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    hf = done->host_fiber;
    done->host_fiber = nullptr;
  }
  free_host_fiber(hf);
}

void switch_host(HostFiber* from, HostFiber* to, bool from_ends) {
#ifdef VEXA_FIBER_ASAN
  void* fake_stack = nullptr;
  __sanitizer_start_switch_fiber(from_ends ? nullptr : &fake_stack, to->stack_bottom, to->stack_size);
  swapcontext(&from->uc, &to->uc);
  __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#else
  (void)from_ends;
  swapcontext(&from->uc, &to->uc);
#endif
  reap_finished();
}

HostFiber* convert_thread() {
  auto hf = std::make_unique<HostFiber>();
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* addr = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
      hf->stack_bottom = addr;
      hf->stack_size = size;
    }
    pthread_attr_destroy(&attr);
  }
  g_live_host_fibers.fetch_add(1, std::memory_order_relaxed);
  return hf.release();
}

void fiber_main(unsigned int low, unsigned int high);

HostFiber* create_host_fiber(FiberRecord* record) {
  const std::size_t total = kHostStackSize + kGuardSize;
  void* mapping = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED) return nullptr;
  mprotect(mapping, kGuardSize, PROT_NONE);
  auto hf = std::make_unique<HostFiber>();
  hf->mapping = mapping;
  hf->mapping_size = total;
  hf->stack_bottom = static_cast<char*>(mapping) + kGuardSize;
  hf->stack_size = kHostStackSize;
  getcontext(&hf->uc);
  hf->uc.uc_stack.ss_sp = const_cast<void*>(hf->stack_bottom);
  hf->uc.uc_stack.ss_size = hf->stack_size;
  hf->uc.uc_link = nullptr;
  const auto bits = reinterpret_cast<std::uintptr_t>(record);
  makecontext(&hf->uc, reinterpret_cast<void (*)()>(&fiber_main), 2, static_cast<unsigned int>(bits & 0xFFFFFFFFu),
              static_cast<unsigned int>(bits >> 32));
  g_live_host_fibers.fetch_add(1, std::memory_order_relaxed);
  return hf.release();
}

std::uint64_t own_identity() {
  const std::uint64_t block = mem::alloc_kernel(256, 16);
  if (block) {
    std::memcpy(reinterpret_cast<void*>(block), &block, 8);
    return block;
  }
  return kFallbackIdentity | (host_tid() & 0xFFFF);
}

FiberRecord* lookup(std::uint64_t identity) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.map.find(identity);
  return it == r.map.end() ? nullptr : it->second;
}

bool has_host_fiber(FiberRecord* rec) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return rec->host_fiber != nullptr;
}

void take_thread_pointers(GuestContext* ctx) {
  if (const GuestContext* own = kernel::thread_context()) {
    ctx->tpidr = own->tpidr;
    ctx->tpidrro = own->tpidrro;
  }
}

// The host fiber's procedure: runs the guest fiber function once and hands
// control on to the fiber it names, or to the one that switched to it.
void fiber_main(unsigned int low, unsigned int high) {
#ifdef VEXA_FIBER_ASAN
  __sanitizer_finish_switch_fiber(nullptr, nullptr, nullptr);
#endif
  reap_finished();
  FiberRecord* self = reinterpret_cast<FiberRecord*>((static_cast<std::uintptr_t>(high) << 32) | low);
  thread_state()->current = self;
  std::memcpy(&self->live, &self->saved, sizeof(GuestContext));
  take_thread_pointers(&self->live);
  self->live.x[0] = self->argument;
  self->live.sp = self->initial_sp;
  self->live.x[30] = 0;
  self->live.start_marker = ~std::uint64_t{0};
  self->started = 1;
  kernel::set_fiber_context(&self->live);
  log::message(log::kInfo, "fiber", "fiber 0x%llx starts (entry 0x%llx, arg 0x%llx, sp 0x%llx)",
               static_cast<unsigned long long>(self->identity), static_cast<unsigned long long>(self->entry),
               static_cast<unsigned long long>(self->argument), static_cast<unsigned long long>(self->initial_sp));

  dispatch::call(&self->live, self->entry);

  const std::uint64_t next = self->live.x[0];
  self->returned = 1;
  std::memcpy(&self->saved, &self->live, sizeof(GuestContext));
  log::message(log::kInfo, "fiber", "fiber 0x%llx returned 0x%llx", static_cast<unsigned long long>(self->identity),
               static_cast<unsigned long long>(next));

  FiberRecord* target = nullptr;
  if (next != 0) {
    FiberRecord* named = lookup(next);
    if (named && named != self && has_host_fiber(named)) {
      target = named;
      target->came_from = self->came_from;
      if (const std::uint64_t record = guest_thread_record(&self->live)) {
        set_state_byte(self->identity, kStateAway);
        set_state_byte(next, kStateRunning);
        record_word(record, kThreadCurrentFiber) = next;
      }
    }
  }
  if (!target && self->came_from && has_host_fiber(self->came_from)) target = self->came_from;
  if (!target) {
    char message[160];
    std::snprintf(message, sizeof message,
                  "fiber 0x%llx returned 0x%llx and has nowhere to continue (no such fiber, and the fiber it came "
                  "from has no host fiber)",
                  static_cast<unsigned long long>(self->identity), static_cast<unsigned long long>(next));
    dispatch::raise_guest_trap(message, self->identity);
  }
  ThreadState* ts = thread_state();
  ts->current = target;
  ts->finished = self;
  switch_host(self->host_fiber, target->host_fiber, true);
  // Nothing switches back to a fiber that returned.
  std::abort();
}

}  // namespace

FiberRecord* record_of(GuestContext* ctx) {
  if (ctx && ctx != kernel::thread_context()) {
    auto* candidate = reinterpret_cast<FiberRecord*>(reinterpret_cast<char*>(ctx) - offsetof(FiberRecord, live));
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.known.count(candidate) && candidate->marker == kMarker) return candidate;
  }
  ThreadState* ts = thread_state();
  if (ts->own) return ts->own;
  if (ts->current) return ts->current;

  FiberRecord* rec = new_record();
  rec->host_fiber = convert_thread();
  rec->started = 1;
  if (ctx) std::memcpy(&rec->saved, ctx, sizeof(GuestContext));
  rec->identity = own_identity();
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.map[rec->identity] = rec;
  }
  ts = thread_state();
  ts->own = rec;
  ts->current = rec;
  return rec;
}

void for_each(Visitor visitor, void* user) {
  if (!visitor) return;
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  for (const auto& [identity, rec] : r.map) {
    const int state = rec->returned ? 2 : rec->started ? 1 : 0;
    visitor(user, identity, rec->entry, rec->saved.x[30], rec->saved.sp, state);
  }
}

std::uint64_t live_host_fibers() { return g_live_host_fibers.load(std::memory_order_relaxed); }

std::uint64_t InitializeFiber(GuestContext* ctx) {
  const std::uint64_t fiber = ctx->x[0], function = ctx->x[1], argument = ctx->x[2];
  const std::uint64_t stack = ctx->x[3], stack_size = ctx->x[4];
  FiberRecord* rec = new_record();
  rec->identity = fiber;
  rec->entry = function;
  rec->argument = argument;
  rec->initial_sp = (stack + stack_size) & ~std::uint64_t{15};
  std::memcpy(&rec->saved, ctx, sizeof(GuestContext));
  rec->saved.x[30] = 0;
  rec->saved.start_marker = ~std::uint64_t{0};
  rec->host_fiber = create_host_fiber(rec);
  if (!rec->host_fiber) {
    log::message(log::kError, "fiber", "InitializeFiber(0x%llx): no host fiber could be made (out of memory)",
                 static_cast<unsigned long long>(fiber));
    ctx->x[0] = 0;
    return 0;
  }
  if (mem::range_valid(fiber, kFiberTypeSize)) {
    const std::uint16_t state = 1;
    std::memcpy(reinterpret_cast<void*>(fiber + kFiberState), &state, 2);
    record_word(fiber, kFiberFunction) = function;
    record_word(fiber, kFiberArgument) = argument;
    record_word(fiber, kFiberStack) = stack;
    record_word(fiber, kFiberStackAgain) = stack;
    record_word(fiber, kFiberStackSize) = stack_size;
  }
  // A fiber object initialised again replaces its record. The replaced host
  // fiber is freed when it never ran; one that returned is freed by the
  // thread it returned on; one still suspended mid-run may yet be continued
  // through a fiber that came from it, so its stack stays.
  FiberRecord* replaced = nullptr;
  HostFiber* unused = nullptr;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    FiberRecord*& slot = r.map[fiber];
    replaced = slot;
    slot = rec;
    if (replaced && replaced != rec && !replaced->started && replaced != thread_state()->current) {
      unused = replaced->host_fiber;
      replaced->host_fiber = nullptr;
    }
  }
  free_host_fiber(unused);
  if (replaced && replaced->started && !replaced->returned)
    log::message(log::kWarn, "fiber",
                 "InitializeFiber(0x%llx) on a fiber that has not returned: its host stack stays reserved",
                 static_cast<unsigned long long>(fiber));
  log::message(log::kInfo, "fiber", "InitializeFiber(0x%llx, entry 0x%llx, stack 0x%llx+0x%llx)",
               static_cast<unsigned long long>(fiber), static_cast<unsigned long long>(function),
               static_cast<unsigned long long>(stack), static_cast<unsigned long long>(stack_size));
  ctx->x[0] = 0;
  return 0;
}

std::uint64_t FinalizeFiber(GuestContext* ctx) {
  const std::uint64_t fiber = ctx->x[0];
  FiberRecord* rec = nullptr;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.map.find(fiber);
    if (it != r.map.end()) {
      rec = it->second;
      r.map.erase(it);
    }
  }
  if (rec && !rec->started && rec != thread_state()->current) {
    HostFiber* hf = nullptr;
    {
      auto& r = registry();
      std::lock_guard lock(r.mutex);
      hf = rec->host_fiber;
      rec->host_fiber = nullptr;
    }
    free_host_fiber(hf);
  }
  ctx->x[0] = 0;
  return 0;
}

std::uint64_t SwitchToFiber(GuestContext* ctx) {
  const std::uint64_t wanted = ctx->x[0];
  FiberRecord* cur = record_of(ctx);
  FiberRecord* target = wanted == 0 ? thread_state()->own : lookup(wanted);
  if (!target) {
    log::message(log::kWarn, "fiber", "SwitchToFiber(0x%llx): unknown fiber", static_cast<unsigned long long>(wanted));
    ctx->x[0] = 0;
    return 0;
  }
  std::memcpy(&cur->saved, ctx, sizeof(GuestContext));
  if (target == cur) {
    if (g_self_switches.fetch_add(1, std::memory_order_relaxed) < 16) {
      log::message(log::kWarn, "fiber", "SwitchToFiber(0x%llx) to the running fiber (thread %lu, lr 0x%llx): the SDK would abort",
                   static_cast<unsigned long long>(cur->identity), static_cast<unsigned long>(host_tid()),
                   static_cast<unsigned long long>(ctx->x[30]));
    }
    ctx->x[0] = 0;
    return 0;
  }
  if (!has_host_fiber(target)) {
    log::message(log::kWarn, "fiber", "SwitchToFiber(0x%llx): that fiber has returned; nothing switched",
                 static_cast<unsigned long long>(target->identity));
    ctx->x[0] = 0;
    return 0;
  }
  target->came_from = cur;
  if (const std::uint64_t record = guest_thread_record(ctx)) {
    std::uint64_t current = record_word(record, kThreadCurrentFiber);
    if (current == 0) {
      record_word(record, kThreadFirstFiber) = cur->identity;
      current = cur->identity;
    }
    set_state_byte(current, kStateAway);
    set_state_byte(target->identity, kStateRunning);
    record_word(record, kThreadCurrentFiber) = target->identity;
  }
  log::message(log::kDebug, "fiber", "switch 0x%llx -> 0x%llx", static_cast<unsigned long long>(cur->identity),
               static_cast<unsigned long long>(target->identity));
  thread_state()->current = target;
  switch_host(cur->host_fiber, target->host_fiber, false);

  // Back, possibly on another host thread.
  thread_state()->current = cur;
  if (ctx == kernel::thread_context()) {
    std::memcpy(ctx, &cur->saved, sizeof(GuestContext));
    kernel::set_fiber_context(nullptr);
    if (const std::uint64_t record = guest_thread_record(ctx)) {
      record_word(record, kThreadCurrentFiber) = 0;
      record_word(record, kThreadFirstFiber) = 0;
    }
  } else {
    kernel::set_fiber_context(ctx);
    take_thread_pointers(ctx);
  }
  ctx->x[0] = 0;
  return 0;
}

std::uint64_t GetCurrentFiber(GuestContext* ctx) {
  std::uint64_t answer = 0, this_fiber = 0;
  if (const std::uint64_t record = guest_thread_record(ctx)) {
    answer = record_word(record, kThreadCurrentFiber);
  } else {
    this_fiber = record_of(ctx)->identity;
    answer = this_fiber;
  }
  ctx->x[0] = answer;
  if (std::getenv("VEXA_FIBER_TRACE")) {
    const std::uint32_t n = g_trace_calls.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n <= 20 || n % 5000 == 0) {
      log::message(log::kInfo, "fiber", "GetCurrentFiber #%u -> 0x%llx (this fiber 0x%llx)", n,
                   static_cast<unsigned long long>(answer), static_cast<unsigned long long>(this_fiber));
    }
  }
  return answer;
}

}  // namespace vexa::fiber

void install_fiber_replacements() {
  static const struct {
    const char* name;
    vexa::dispatch::HostFunction fn;
  } kEntries[] = {
      {"_ZN2nn2os15InitializeFiberEPNS0_9FiberTypeEPFS2_PvES3_S3_mi", &vexa::fiber::InitializeFiber},
      {"_ZN2nn2os13FinalizeFiberEPNS0_9FiberTypeE", &vexa::fiber::FinalizeFiber},
      {"_ZN2nn2os13SwitchToFiberEPNS0_9FiberTypeE", &vexa::fiber::SwitchToFiber},
      {"_ZN2nn2os15GetCurrentFiberEv", &vexa::fiber::GetCurrentFiber},
  };
  for (const auto& e : kEntries) {
    vexa::dispatch::register_hle(e.name, e.fn);
    vexa::loader::add_override(e.name);
  }
  vexa::log::message(vexa::log::kInfo, "fiber", "nn::os fibers answered on the host (%zu entry points)", std::size(kEntries));
}
