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
#include "kernel/ksync.h"
#include "kernel/kthread.h"
#include "plexon/ctx.h"

namespace vexa::kernel {

void register_memory_svcs();
void register_info_svcs();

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

