// Supervisor calls of events, waits and address arbitration: they unpack the
// guest registers for the waiting and arbitration code.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "config/log.h"
#include "config/settings.h"
#include "kernel/handle_table.h"
#include "kernel/ksync.h"
#include "kernel/guest_pointer.h"
#include "kernel/region_map.h"
#include "kernel/svc_thread_handlers.h"
#include "kernel/media_signals.h"

namespace vexa::kernel::svc {
namespace {

constexpr std::uint64_t kResultNoEvent = 0xD201;
constexpr std::uint64_t kResultNotAccessible = 0xE601;

std::uint32_t w(const GuestContext* ctx, int reg) { return static_cast<std::uint32_t>(ctx->x[reg]); }
std::int32_t s32(const GuestContext* ctx, int reg) { return static_cast<std::int32_t>(ctx->x[reg]); }

// The guest's arbitration words are checked for the access the kernel makes
// before it touches them. A misaligned address is left to the arbitration
// code, which answers 0xCC01 first.
bool word_refused(std::uint64_t address, bool write) {
  if ((address & 3) != 0) return false;
  return write ? !mem::guest_range_writable(address, 4) : !mem::guest_range_ok(address, 4);
}

// Condition-variable keys already logged with [kernel] pwk_log.
std::mutex g_pwk_mutex;
std::vector<std::uint64_t> g_pwk_keys;

}  // namespace

void signal_event(GuestContext* ctx) {
  auto event = get_object_as<KEvent>(w(ctx, 0));
  if (!event || !event->state) {
    ctx->x[0] = kResultInvalidHandle;
    return;
  }
  if (media_decoder_active()) {
    static std::atomic<int> logged{0};
    if (logged.fetch_add(1, std::memory_order_relaxed) < 20000)
      log::message(log::kInfo, "sched", "svc signal event: handle 0x%x state %p", w(ctx, 0),
                   static_cast<void*>(event->state.get()));
  }
  event->state->signalled.store(1);
  wake_sync_waiters();
  ctx->x[0] = 0;
}

void clear_event(GuestContext* ctx) {
  auto event = get_object_as<KEvent>(w(ctx, 0));
  if (!event || !event->state) {
    ctx->x[0] = kResultInvalidHandle;
    return;
  }
  event->state->signalled.store(0);
  ctx->x[0] = 0;
}

void reset_signal(GuestContext* ctx) {
  auto event = get_object_as<KEvent>(w(ctx, 0));
  if (!event || !event->state) {
    ctx->x[0] = kResultInvalidHandle;
    return;
  }
  ctx->x[0] = event->state->signalled.exchange(0) ? 0 : kResultInvalidState;
}

void close_handle(GuestContext* ctx) {
  const std::uint32_t handle = w(ctx, 0);
  if (handle != kPseudoCurrentThread && handle != kPseudoCurrentProcess && get_object(handle)) {
    remove_handle(handle);
    ctx->x[0] = 0;
    return;
  }
  log::message(log::kWarn, "svc", "CloseHandle(0x%x): not a handle (lr=0x%llx)", handle,
               static_cast<unsigned long long>(ctx->x[30]));
  ctx->x[0] = kResultInvalidHandle;
}

void wait_synchronization(GuestContext* ctx) {
  const std::uint32_t count = w(ctx, 2);
  if (count > kMaxWaitHandles) {
    ctx->x[0] = kResultTooManyHandles;
    return;
  }
  std::uint32_t handles[kMaxWaitHandles];
  if (count != 0) {
    if (!mem::guest_range_ok(ctx->x[1], std::uint64_t{count} * 4)) {
      ctx->x[0] = kResultNotAccessible;
      return;
    }
    std::memcpy(handles, reinterpret_cast<const void*>(ctx->x[1]), std::size_t{count} * 4);
  }
  std::int32_t index = -1;
  const std::uint32_t result =
      kernel::wait_synchronization(handles, count, static_cast<std::int64_t>(ctx->x[3]), &index);
  ctx->x[1] = static_cast<std::uint64_t>(static_cast<std::int64_t>(index));
  ctx->x[0] = result;
}

void cancel_synchronization(GuestContext* ctx) { ctx->x[0] = kernel::cancel_synchronization(w(ctx, 0)); }

// The mutex word is written by whoever hands the mutex over.
void arbitrate_lock(GuestContext* ctx) {
  if (word_refused(ctx->x[1], true)) {
    ctx->x[0] = kResultNotAccessible;
    return;
  }
  ctx->x[0] = kernel::arbitrate_lock(w(ctx, 0), ctx->x[1], w(ctx, 2));
}

void arbitrate_unlock(GuestContext* ctx) {
  if (word_refused(ctx->x[0], true)) {
    ctx->x[0] = kResultNotAccessible;
    return;
  }
  ctx->x[0] = kernel::arbitrate_unlock(ctx->x[0]);
}

void wait_process_wide_key_atomic(GuestContext* ctx) {
  static const bool pwk_log = config::get_bool("kernel", "pwk_log", false);
  const std::uint64_t key = ctx->x[1];
  if (word_refused(ctx->x[0], true) || word_refused(key, true)) {
    ctx->x[0] = kResultNotAccessible;
    return;
  }
  if (pwk_log) {
    bool appended = false;
    {
      std::lock_guard lock(g_pwk_mutex);
      if (g_pwk_keys.size() < 400 && std::find(g_pwk_keys.begin(), g_pwk_keys.end(), key) == g_pwk_keys.end()) {
        g_pwk_keys.push_back(key);
        appended = true;
      }
      // The key may be the condition word of a guest system-event record,
      // which starts 32 bytes before it.
      if (key >= 32 && mem::guest_range_ok(key + 8, 1) && *reinterpret_cast<const std::uint8_t*>(key + 8) < 2)
        watch_event(key - 32);
    }
    if (appended)
      log::message(log::kInfo, "kernel", "WaitProcessWideKey at %llx from lr %llx (tag %llx)",
                   static_cast<unsigned long long>(key), static_cast<unsigned long long>(ctx->x[30]),
                   static_cast<unsigned long long>(ctx->x[2]));
  }
  ctx->x[0] = kernel::wait_process_wide_key(ctx->x[0], key, w(ctx, 2), static_cast<std::int64_t>(ctx->x[3]));
}

// x0 keeps the key address: the guest does not read a result here. A key
// the kernel may not write is left alone.
void signal_process_wide_key(GuestContext* ctx) {
  if (word_refused(ctx->x[0], true)) return;
  kernel::signal_process_wide_key(ctx->x[0], s32(ctx, 1));
}

// Type 1 decrements the word; the others only read it.
void wait_for_address(GuestContext* ctx) {
  const std::uint32_t type = w(ctx, 1);
  if (type <= 2 && word_refused(ctx->x[0], type == 1)) {
    ctx->x[0] = kResultNotAccessible;
    return;
  }
  ctx->x[0] = kernel::wait_for_address(ctx->x[0], type, s32(ctx, 2), static_cast<std::int64_t>(ctx->x[3]));
}

// A plain signal (type 0) only names the address; types 1 and 2 change the
// word.
void signal_to_address(GuestContext* ctx) {
  const std::uint32_t type = w(ctx, 1);
  if ((type == 1 || type == 2) && word_refused(ctx->x[0], true)) {
    ctx->x[0] = kResultNotAccessible;
    return;
  }
  ctx->x[0] = kernel::signal_to_address(ctx->x[0], w(ctx, 1), s32(ctx, 2), s32(ctx, 3));
}

void create_event(GuestContext* ctx) {
  auto state = make_event_state(false);
  const std::uint32_t write = add_handle(std::make_shared<KEvent>(state, 1));
  const std::uint32_t read = add_handle(std::make_shared<KEvent>(state, 0));
  if (write == 0 || read == 0) {
    if (write) remove_handle(write);
    if (read) remove_handle(read);
    ctx->x[0] = kResultNoEvent;
    return;
  }
  ctx->x[1] = write;
  ctx->x[2] = read;
  ctx->x[0] = 0;
}

}  // namespace vexa::kernel::svc
