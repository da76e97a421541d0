#pragma once
// Host exceptions as the crash handler sees them. The runtime was designed
// around raised, non-continuable exceptions with 32-bit codes; on this host
// a raised exception is SIGABRT queued to the raising thread with the code in
// the signal's value, and a hardware fault is translated into a record with
// the code the report names (access violation, stack overflow, ...).
//
// Header-only so that every area can raise without linking the crash handler.

#include <signal.h>
#include <pthread.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>

namespace vexa::diag {

inline constexpr std::uint32_t kGuestTrap = 0xE0000001u;
inline constexpr std::uint32_t kUntranslatedInstruction = 0xE0000002u;
inline constexpr std::uint32_t kGuestBreak = 0xE0000003u;

inline constexpr std::uint32_t kAccessViolation = 0xC0000005u;
inline constexpr std::uint32_t kStackOverflow = 0xC00000FDu;
inline constexpr std::uint32_t kIllegalInstruction = 0xC000001Du;
inline constexpr std::uint32_t kIntegerDivideByZero = 0xC0000094u;
inline constexpr std::uint32_t kIntegerOverflow = 0xC0000095u;
inline constexpr std::uint32_t kFloatDivideByZero = 0xC000008Eu;
inline constexpr std::uint32_t kFloatInvalid = 0xC0000090u;
inline constexpr std::uint32_t kBreakpoint = 0x80000003u;
inline constexpr std::uint32_t kFatalAppExit = 0x40000015u;  // abort()

inline constexpr std::uint32_t kNonContinuable = 1u;

// What the crash report reads of a fault.
struct ExceptionRecord {
  std::uint32_t code = 0;
  std::uint32_t flags = 0;
  std::uint64_t address = 0;  // instruction address of the fault or raise
  std::uint32_t parameter_count = 0;
  std::uint64_t parameters[15] = {};
  int signal = 0;       // host signal behind the record, 0 when made up
  int signal_code = 0;  // its si_code
};

// The host thread's register state at the fault.
using ThreadContext = ucontext_t;

struct ExceptionPointers {
  ExceptionRecord* record = nullptr;
  ThreadContext* context = nullptr;
};

// Raises a runtime exception on the calling thread. Returns only when the
// signal could not be delivered (blocked or refused); callers end the process
// themselves then.
inline void raise_host_exception(std::uint32_t code) {
  union sigval value;
  value.sival_int = static_cast<int>(code);
  pthread_sigqueue(pthread_self(), SIGABRT, value);
}

// The runtime exception code a delivered signal carries, 0 for any other.
inline std::uint32_t raised_exception_code(const siginfo_t* info) {
  if (!info || info->si_signo != SIGABRT || info->si_code != SI_QUEUE || info->si_pid != getpid()) return 0;
  auto code = static_cast<std::uint32_t>(info->si_value.sival_int);
  return (code >= kGuestTrap && code <= kGuestBreak) ? code : 0;
}

}  // namespace vexa::diag
