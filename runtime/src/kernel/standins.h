#pragma once
// TEMPORARY stand-ins for code that other areas own (media signals, test
// tooling, time categories). Same names and signatures as the real code;
// delete this pair of files when that code lands.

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

