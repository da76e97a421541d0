#pragma once
// One process-wide dispatcher for memory faults (SIGSEGV, SIGBUS). Every
// component that resolves faults registers in a fixed slot; on a fault the
// slots are asked in slot order until one resumes the program. A fault that
// no slot resolves goes to whatever handled the signal before the dispatcher
// was installed, else to the default action (the process ends).
//
// Handlers run inside the signal handler, on the thread's alternate signal
// stack when it has one: they may only do async-signal-safe work (no locks
// that ordinary code holds, no allocation, no logging).

#include <cstdint>
#include <signal.h>

namespace vexa::platform {

// The chain's order is fixed here, not by who registers first.
enum class FaultSlot : int {
  kWriteTracking = 0,  // guest write tracking claims protected pages first
  kWriteWatch = 1,     // the render-size write watch
  kHeapCommit = 2,     // lazy commit of the guest heap
  kCrash = 3,          // the crash handler sees what nobody resolved
  kCount = 4,
};

struct FaultInfo {
  int signal;               // SIGSEGV or SIGBUS
  int code;                 // si_code
  std::uint64_t address;    // faulting data address
  bool write;               // the access was a write (when the host says so)
  siginfo_t* info;
  void* ucontext;           // ucontext_t*
};

enum class FaultAction { kContinueSearch, kResume };

using FaultHandler = FaultAction (*)(const FaultInfo& fault, void* user);

// Installs the dispatcher on first use and puts the handler in its slot,
// replacing an earlier one. False when the signal handlers could not be set.
bool set_fault_handler(FaultSlot slot, FaultHandler handler, void* user);
void clear_fault_handler(FaultSlot slot);

// Gives the calling thread an alternate signal stack (kept until the thread
// ends), so faults caused by a stack overflow still reach the dispatcher.
bool ensure_alt_stack();

// The calling thread's alternate stack, for diagnostics and tests.
bool alt_stack_range(std::uint64_t* base, std::uint64_t* size);

}  // namespace vexa::platform
