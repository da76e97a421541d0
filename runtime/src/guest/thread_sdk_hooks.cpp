// Wrappers of the guest SDK's thread functions.

#include "guest/thread_sdk_hooks.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include <sys/uio.h>
#include <unistd.h>

#include "config/log.h"
#include "config/settings.h"
#include "diag/immortal.h"
#include "kernel/handle_table.h"
#include "kernel/kernel_diag.h"
#include "kernel/kthread.h"
#include "guest/eh_unwind.h"
#include "loader/linker.h"
#include "loader/module.h"

namespace vexa::kernel {
namespace {

enum HookIndex { kCreate, kCreateCore, kSetName, kSetNamePointer, kSetCoreMask, kAvailableMask, kCoreNumber, kHookCount };

std::uint64_t create_wrapper(GuestContext* ctx);
std::uint64_t create_core_wrapper(GuestContext* ctx);
std::uint64_t set_name_wrapper(GuestContext* ctx);
std::uint64_t set_name_pointer_wrapper(GuestContext* ctx);
std::uint64_t core_mask_wrapper(GuestContext* ctx);
std::uint64_t available_mask_wrapper(GuestContext* ctx);
std::uint64_t core_number_wrapper(GuestContext* ctx);

SdkHook g_hooks[kHookCount] = {
    {"_ZN2nn2os12CreateThreadEPNS0_10ThreadTypeEPFvPvES3_S3_mi", nullptr, 0, {0}},
    {"_ZN2nn2os12CreateThreadEPNS0_10ThreadTypeEPFvPvES3_S3_mii", nullptr, 0, {0}},
    {"_ZN2nn2os13SetThreadNameEPNS0_10ThreadTypeEPKc", nullptr, 0, {0}},
    {"_ZN2nn2os20SetThreadNamePointerEPNS0_10ThreadTypeEPKc", nullptr, 0, {0}},
    {"_ZN2nn2os17SetThreadCoreMaskEPNS0_10ThreadTypeEim", nullptr, 0, {0}},
    {"_ZN2nn2os26GetThreadAvailableCoreMaskEv", nullptr, 0, {0}},
    {"_ZN2nn2os20GetCurrentCoreNumberEv", nullptr, 0, {0}},
};

bool g_thread_log = false;
std::uint64_t g_core_address = 0;
std::int32_t g_core_answer = 0;
std::atomic<std::uint32_t> g_available_calls{0};
std::atomic<std::uint32_t> g_core_calls{0};


struct ThreadTypes {
  std::mutex mutex;
  std::unordered_map<std::uint64_t, std::uint32_t> handles;
};
ThreadTypes& thread_types() {
  static diag::Immortal<ThreadTypes> t;
  return t.value;
}

unsigned long long ull(std::uint64_t v) { return static_cast<unsigned long long>(v); }

void call_definition(SdkHook& hook, GuestContext* ctx) {
  if (hook.definition == 0) hook.definition = loader::find_symbol(hook.symbol);
  if (hook.definition == 0) {
    log::message(log::kError, "threads", "%s: no SDK definition to call", hook.symbol);
    ctx->x[0] = 0;
    return;
  }
  dispatch::call(ctx, hook.definition);
}

std::string caller_text(const GuestContext* ctx) {
  std::string text = eh::format_backtrace(ctx, 10);
  for (char& c : text)
    if (c == '\n') c = '|';
  return text;
}

std::string caller_name() {
  const KThread* t = current_kthread();
  return t ? t->name : "?";
}

// Guest pointers from the SDK may be anything: read through the kernel's
// checked copy so that a bad one reads as unreadable instead of faulting.
bool read_bytes(std::uint64_t address, void* out, std::size_t size) {
  iovec local{out, size};
  iovec remote{reinterpret_cast<void*>(address), size};
  return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

std::string guest_name(std::uint64_t address) {
  char c = 0;
  if (address == 0 || !read_bytes(address, &c, 1)) return "(null)";
  std::string name;
  for (std::uint64_t i = 0; i < 64; ++i) {
    if (!read_bytes(address + i, &c, 1) || c == 0) break;
    name += c;
  }
  return name;
}

std::uint64_t create_wrapper(GuestContext* ctx) {
  hook_create_thread(ctx, false);
  return 0;
}
std::uint64_t create_core_wrapper(GuestContext* ctx) {
  hook_create_thread(ctx, true);
  return 0;
}
std::uint64_t set_name_wrapper(GuestContext* ctx) {
  hook_set_thread_name(g_hooks[kSetName], ctx);
  return 0;
}
std::uint64_t set_name_pointer_wrapper(GuestContext* ctx) {
  hook_set_thread_name(g_hooks[kSetNamePointer], ctx);
  return 0;
}
std::uint64_t core_mask_wrapper(GuestContext* ctx) {
  hook_set_thread_core_mask(ctx);
  return 0;
}
std::uint64_t available_mask_wrapper(GuestContext* ctx) {
  hook_get_thread_available_core_mask(ctx);
  return 0;
}
std::uint64_t core_number_wrapper(GuestContext* ctx) {
  core_number_at(ctx);
  return 0;
}

bool is_power_of_two(std::uint32_t v) { return v && !(v & (v - 1)); }

}  // namespace

std::uint32_t thread_type_handle(std::uint64_t thread_type) {
  ThreadTypes& t = thread_types();
  std::lock_guard lock(t.mutex);
  auto it = t.handles.find(thread_type);
  return it == t.handles.end() ? 0 : it->second;
}

void hook_create_thread(GuestContext* ctx, bool with_ideal_core) {
  SdkHook& hook = g_hooks[with_ideal_core ? kCreateCore : kCreate];
  const std::uint64_t thread_type = ctx->x[0];
  const std::uint64_t entry = ctx->x[1];
  const std::uint64_t argument = ctx->x[2];
  const std::uint64_t stack_size = ctx->x[4];
  const std::int32_t priority = static_cast<std::int32_t>(ctx->x[5]);
  const std::int32_t ideal = with_ideal_core ? static_cast<std::int32_t>(ctx->x[6]) : -100;
  const std::string caller = g_thread_log ? caller_text(ctx) : std::string();

  note_created_thread(0);
  call_definition(hook, ctx);
  const std::uint32_t rc = static_cast<std::uint32_t>(ctx->x[0]);
  const std::uint32_t handle = last_created_thread();
  std::string created = "?";
  if (handle != 0)
    if (auto thread = get_object_as<KThread>(handle)) created = thread->name;
  if (handle != 0) {
    ThreadTypes& t = thread_types();
    std::lock_guard lock(t.mutex);
    t.handles[thread_type] = handle;
  }
  if (!g_thread_log) return;
  const std::uint32_t n = hook.calls.fetch_add(1) + 1;
  log::message(log::kInfo, "threads",
               "CreateThread #%u by %s: ThreadType 0x%llx -> %s (handle 0x%x), entry %s, arg 0x%llx, stack %llu KB, nn "
               "prio %d, ideal core %d%s, rc 0x%x; caller %s",
               n, caller_name().c_str(), ull(thread_type), created.c_str(), handle,
               loader::describe_address(entry).c_str(), ull(argument), ull(stack_size / 1024), priority, ideal,
               with_ideal_core ? "" : " (default)", rc, caller.c_str());
}

void hook_set_thread_name(SdkHook& hook, GuestContext* ctx) {
  const std::uint64_t thread_type = ctx->x[0];
  const std::string name = guest_name(ctx->x[1]);
  const std::string caller = g_thread_log ? caller_text(ctx) : std::string();
  call_definition(hook, ctx);
  if (const std::uint32_t handle = thread_type_handle(thread_type))
    if (auto thread = get_object_as<KThread>(handle)) occupancy_thread_named(*thread, name);
  if (!g_thread_log) return;
  log::message(log::kInfo, "threads", "%s by %s: ThreadType 0x%llx = \"%s\"; caller %s", hook.symbol + 9,
               caller_name().c_str(), ull(thread_type), name.c_str(), caller.c_str());
}

void hook_set_thread_core_mask(GuestContext* ctx) {
  const std::uint64_t thread_type = ctx->x[0];
  const std::int32_t ideal = static_cast<std::int32_t>(ctx->x[1]);
  const std::uint64_t mask = ctx->x[2];
  const std::string caller = caller_text(ctx);
  call_definition(g_hooks[kSetCoreMask], ctx);
  log::message(log::kInfo, "threads", "SetThreadCoreMask by %s: ThreadType 0x%llx ideal %d mask 0x%llx; caller %s",
               caller_name().c_str(), ull(thread_type), ideal, ull(mask), caller.c_str());
}

void hook_get_thread_available_core_mask(GuestContext* ctx) {
  const std::string caller = caller_text(ctx);
  call_definition(g_hooks[kAvailableMask], ctx);
  const std::uint32_t n = g_available_calls.fetch_add(1) + 1;
  if (n <= 40)
    log::message(log::kInfo, "threads", "GetThreadAvailableCoreMask #%u by %s -> 0x%llx; caller %s", n,
                 caller_name().c_str(), ull(ctx->x[0]), caller.c_str());
}

void core_number_at(GuestContext* ctx) {
  SdkHook& hook = g_hooks[kCoreNumber];
  if (g_core_address != 0 && ctx->x[30] == g_core_address) {
    call_definition(hook, ctx);
    log::message(log::kInfo, "sched", "core_number_at: GetCurrentCoreNumber from 0x%llx answers %d (the SDK says %llu)",
                 ull(g_core_address), g_core_answer, ull(ctx->x[0]));
    ctx->x[0] = static_cast<std::uint64_t>(static_cast<std::int64_t>(g_core_answer));
    return;
  }
  if (!g_thread_log) {
    call_definition(hook, ctx);
    return;
  }
  const std::uint32_t c = g_core_calls.fetch_add(1) + 1;
  if (c > 20 && !is_power_of_two(c)) {
    call_definition(hook, ctx);
    return;
  }
  const std::string caller = caller_text(ctx);
  call_definition(hook, ctx);
  log::message(log::kInfo, "threads", "GetCurrentCoreNumber #%u by %s -> %llu; caller %s", c, caller_name().c_str(),
               ull(ctx->x[0]), caller.c_str());
}

}  // namespace vexa::kernel

void InstallThreadLogHooks() {
  using namespace vexa;
  using namespace vexa::kernel;
  g_thread_log = config::get_bool("kernel", "thread_log", false);
  occupancy_start();
  const std::string at = config::get_string("sched", "core_number_at", "");
  if (!at.empty()) {
    g_core_address = std::strtoull(at.c_str(), nullptr, 16);
    const std::size_t colon = at.find(':');
    g_core_answer = colon == std::string::npos ? 0 : static_cast<std::int32_t>(std::atoi(at.c_str() + colon + 1));
  }
  if (!g_thread_log && g_core_address == 0 && !occupancy_enabled()) return;

  g_hooks[kCreate].wrapper = &create_wrapper;
  g_hooks[kCreateCore].wrapper = &create_core_wrapper;
  g_hooks[kSetName].wrapper = &set_name_wrapper;
  g_hooks[kSetNamePointer].wrapper = &set_name_pointer_wrapper;
  g_hooks[kSetCoreMask].wrapper = &core_mask_wrapper;
  g_hooks[kAvailableMask].wrapper = &available_mask_wrapper;
  g_hooks[kCoreNumber].wrapper = &core_number_wrapper;
  for (int i = 0; i < kHookCount; ++i) {
    const bool wanted = i < kSetCoreMask || (i < kCoreNumber ? g_thread_log : (g_thread_log || g_core_address != 0));
    if (!wanted) continue;
    dispatch::register_hle(g_hooks[i].symbol, g_hooks[i].wrapper);
    loader::add_override(g_hooks[i].symbol);
  }
  if (g_thread_log)
    log::message(log::kInfo, "threads",
                 "[kernel] thread_log: nn::os thread creation, names and core queries are logged with their callers");
}
