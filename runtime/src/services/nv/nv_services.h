#pragma once
// The GPU driver service and the host answers of the guest's platform boot
// functions.

#include "ipc/service.h"
#include "plexon/ctx.h"

// Binds the host answers of the newer console model's graphics boot,
// display, layer and vsync functions; nothing for other titles.
void install_console_hooks();

namespace vexa::services {
void setup_nvdrv(ipc::Service& service);
void reset_nv_state();

// The host answers, by guest function; each takes x0-x3 and answers in x0.
std::uint64_t nv_initialize_graphics_host(GuestContext* ctx);
std::uint64_t nv_get_graphics_memory_info_host(GuestContext* ctx);
std::uint64_t ro_puts_host(GuestContext* ctx);
std::uint64_t vi_query_display_buffer_max_resolution_host(GuestContext* ctx);
std::uint64_t vi_get_display_vsync_event_host(GuestContext* ctx);
std::uint64_t os_try_wait_system_event_host(GuestContext* ctx);
std::uint64_t os_wait_system_event_host(GuestContext* ctx);

namespace testing {
// Replaces the monotonic clock (milliseconds) of the vsync wait trace; null
// restores it.
void set_console_clock(std::int64_t (*now_ms)());
// The remembered vsync event (0 before the first).
std::uint64_t remembered_vsync_event();
}  // namespace testing

}  // namespace vexa::services
