#pragma once
// TEMPORARY stand-ins for code that other work items own (guest threads, the
// remaining SVC registrars, write tracking, media, play, test tooling,
// profiler, loader). Same names and signatures as the real
// code; delete this pair of files when that code lands.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "diag/profiler_standin.h"
#include "kernel/handle_table.h"
#include "plexon/ctx.h"

namespace vexa::kernel {

class KThread final : public KObject {
 public:
  std::uint32_t kind() const override { return kKindThread; }
  bool is_signalled() const override { return exited.load() != 0; }

  std::uint64_t id = 0;
  std::uint32_t handle = 0;
  std::string name;
  GuestContext context{};
  std::uint64_t stack_top = 0;
  std::int32_t priority = 44;
  std::uint32_t host_thread_id = 0;
  std::atomic<std::uint8_t> started{0};
  std::atomic<std::uint8_t> exited{0};
  std::atomic<std::int32_t> last_processor{-1};
  std::weak_ptr<KThread> self;
};

KThread* current_kthread();
std::uint32_t adopt_main_thread(std::uint64_t stack_bytes, const char* name);
void end_main_thread();

void wake_sync_waiters();

void register_memory_svcs();
void register_info_svcs();
void register_thread_svcs();
void register_ipc_svcs();

}  // namespace vexa::kernel

namespace vexa::mem::ww {
std::int32_t begin_host_change(std::uint64_t address, std::uint64_t size);
void end_host_change(std::int32_t slot);
void heap_gains_alias(std::uint64_t offset, std::uint64_t size);
}  // namespace vexa::mem::ww

namespace vexa::media {
void deliver_pending_signals(GuestContext* ctx);
}

namespace vexa::tt {
void svc_hook(GuestContext* ctx);
}

namespace vexa::diag {
bool category_timing_on();
std::uint64_t now_ticks();
void add_category_time(std::uint32_t category, std::uint64_t ticks);
}  // namespace vexa::diag

