#pragma once
// Handlers of the thread and synchronisation registrar, shared between the
// two files that hold them.

#include "plexon/ctx.h"

namespace vexa::kernel::svc {

void create_thread(GuestContext* ctx);
void start_thread(GuestContext* ctx);
void exit_thread(GuestContext* ctx);
void sleep_thread(GuestContext* ctx);
void get_thread_priority(GuestContext* ctx);
void set_thread_priority(GuestContext* ctx);
void get_thread_core_mask(GuestContext* ctx);
void set_thread_core_mask(GuestContext* ctx);
void get_current_processor_number(GuestContext* ctx);
void get_system_tick(GuestContext* ctx);
void set_thread_activity(GuestContext* ctx);
void synchronize_preemption_state(GuestContext* ctx);
void signal_event(GuestContext* ctx);
void clear_event(GuestContext* ctx);
void close_handle(GuestContext* ctx);
void reset_signal(GuestContext* ctx);
void wait_synchronization(GuestContext* ctx);
void cancel_synchronization(GuestContext* ctx);
void arbitrate_lock(GuestContext* ctx);
void arbitrate_unlock(GuestContext* ctx);
void wait_process_wide_key_atomic(GuestContext* ctx);
void signal_process_wide_key(GuestContext* ctx);
void wait_for_address(GuestContext* ctx);
void signal_to_address(GuestContext* ctx);
void create_event(GuestContext* ctx);
void exit_process(GuestContext* ctx);
void break_(GuestContext* ctx);
void output_debug_string(GuestContext* ctx);
void return_from_exception(GuestContext* ctx);

}  // namespace vexa::kernel::svc
