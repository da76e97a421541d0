#pragma once
// The host side of the crash handler: catches the fatal signals, turns each
// into an exception record and hands it to one handler on the faulting thread.
// Every signal the crash handler sees goes through this unit, so moving the
// memory faults onto the platform's shared fault dispatcher is a change here
// alone.

#include <cstdint>

#include "startup/host_exception.h"

namespace vexa::diag {

// Runs inside the signal handler on the faulting thread (on its alternate
// stack when it has one). Returns true when the fault was dealt with (the
// process normally ended already); false lets the signal take its default
// action, as for a fault nobody handles.
using FatalHandler = bool (*)(const ExceptionRecord& record, ThreadContext* context);

// Installs the handler for SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP and
// SIGABRT and keeps the actions it replaces; false when the host refused.
bool install_fatal_signals(FatalHandler handler);
// Puts the replaced actions back.
void uninstall_fatal_signals();

// Gives the calling thread an alternate signal stack (kept until the thread
// ends), so that a thread whose stack overflowed still reaches the handler.
bool ensure_signal_stack();

// Translates a delivered signal into the record the report reads.
void translate_signal(int signal, const siginfo_t* info, const ThreadContext* context, ExceptionRecord* out);

}  // namespace vexa::diag
