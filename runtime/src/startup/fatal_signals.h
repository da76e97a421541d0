#pragma once
// The host side of the crash handler: catches the fatal signals, turns each
// into an exception record and hands it to one handler on the faulting thread.
// Memory faults arrive through the platform's fault dispatcher (last slot);
// SIGILL, SIGFPE, SIGTRAP and SIGABRT (the runtime's raised exceptions among
// them) through handlers of this unit.

#include <cstdint>

#include "diag/host_exception.h"

namespace vexa::diag {

// Runs inside the signal handler on the faulting thread (on its alternate
// stack when it has one). Returns true when the fault was dealt with (the
// process normally ended already); false lets the signal take its default
// action, as for a fault nobody handles.
using FatalHandler = bool (*)(const ExceptionRecord& record, ThreadContext* context);

// Installs the handler for SIGSEGV, SIGBUS (the fault dispatcher's crash
// slot), SIGILL, SIGFPE, SIGTRAP and SIGABRT, keeping the actions it
// replaces; false when the host refused.
bool install_fatal_signals(FatalHandler handler);
// Puts the replaced actions back.
void uninstall_fatal_signals();

// Gives the calling thread an alternate signal stack (the platform's), so
// that a thread whose stack overflowed still reaches the handler.
bool ensure_signal_stack();

// Translates a delivered signal into the record the report reads.
void translate_signal(int signal, const siginfo_t* info, const ThreadContext* context, ExceptionRecord* out);

}  // namespace vexa::diag
