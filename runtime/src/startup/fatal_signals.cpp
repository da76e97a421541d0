#include "startup/fatal_signals.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/fault.h"

namespace vexa::diag {
namespace {

// Memory faults come through the platform's fault dispatcher, after the
// handlers that resolve faults (lazy commit, write tracking) had their turn;
// the other fatal signals come here directly.
constexpr int kOwnSignals[] = {SIGILL, SIGFPE, SIGTRAP, SIGABRT};
constexpr int kOwnCount = sizeof(kOwnSignals) / sizeof(kOwnSignals[0]);

// A fault this close below the stack pointer is the stack running out.
constexpr std::uint64_t kOverflowReach = 64 * 1024;

std::atomic<FatalHandler> g_handler{nullptr};
struct sigaction g_previous[kOwnCount];
bool g_installed = false;

platform::FaultAction on_memory_fault(const platform::FaultInfo& fault, void*) {
  ExceptionRecord record;
  translate_signal(fault.signal, fault.info, static_cast<ThreadContext*>(fault.ucontext), &record);
  FatalHandler handler = g_handler.load();
  if (handler) handler(record, static_cast<ThreadContext*>(fault.ucontext));
  return platform::FaultAction::kContinueSearch;
}

void on_signal(int signal, siginfo_t* info, void* raw_context) {
  const int saved_errno = errno;
  auto* context = static_cast<ThreadContext*>(raw_context);
  ExceptionRecord record;
  translate_signal(signal, info, context, &record);
  FatalHandler handler = g_handler.load();
  if (handler && handler(record, context)) {
    errno = saved_errno;
    return;
  }
  // Nobody ended the process: the signal's default action does, as the
  // system would for an exception that nothing handled.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(signal, &dfl, nullptr);
  if (!info || info->si_code <= 0) {
    // Sent rather than caused by an instruction: returning would not repeat it.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(signal);
  }
  errno = saved_errno;
}

}  // namespace

bool ensure_signal_stack() { return platform::ensure_alt_stack(); }

bool install_fatal_signals(FatalHandler handler) {
  g_handler.store(handler);
  if (g_installed) return true;
  struct sigaction action {};
  action.sa_sigaction = on_signal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int i = 0; i < kOwnCount; ++i) {
    if (sigaction(kOwnSignals[i], &action, &g_previous[i]) != 0) {
      for (int j = 0; j < i; ++j) sigaction(kOwnSignals[j], &g_previous[j], nullptr);
      return false;
    }
  }
  if (!platform::set_fault_handler(platform::FaultSlot::kCrash, on_memory_fault, nullptr)) {
    for (int i = 0; i < kOwnCount; ++i) sigaction(kOwnSignals[i], &g_previous[i], nullptr);
    return false;
  }
  g_installed = true;
  return true;
}

void uninstall_fatal_signals() {
  if (!g_installed) return;
  platform::clear_fault_handler(platform::FaultSlot::kCrash);
  for (int i = 0; i < kOwnCount; ++i) sigaction(kOwnSignals[i], &g_previous[i], nullptr);
  g_installed = false;
  g_handler.store(nullptr);
}

void translate_signal(int signal, const siginfo_t* info, const ThreadContext* context, ExceptionRecord* out) {
  *out = ExceptionRecord{};
  out->signal = signal;
  out->signal_code = info ? info->si_code : 0;
  out->flags = kNonContinuable;
  std::uint64_t ip = 0, sp = 0, err = 0;
  if (context) {
#if defined(__x86_64__)
    ip = static_cast<std::uint64_t>(context->uc_mcontext.gregs[REG_RIP]);
    sp = static_cast<std::uint64_t>(context->uc_mcontext.gregs[REG_RSP]);
    err = static_cast<std::uint64_t>(context->uc_mcontext.gregs[REG_ERR]);
#elif defined(__aarch64__)
    ip = context->uc_mcontext.pc;
    sp = context->uc_mcontext.sp;
#endif
  }
  out->address = ip;
  const std::uint64_t fault = info ? reinterpret_cast<std::uint64_t>(info->si_addr) : 0;
  switch (signal) {
    case SIGSEGV:
    case SIGBUS:
      if (signal == SIGSEGV && sp && fault < sp + 4096 && fault + kOverflowReach >= sp) {
        out->code = kStackOverflow;
      } else {
        out->code = kAccessViolation;
      }
      // Page-fault error bits: 0x2 a write, 0x10 an instruction fetch.
      out->parameters[0] = (err & 0x10) ? 8 : (err & 0x2) ? 1 : 0;
      out->parameters[1] = fault;
      out->parameter_count = 2;
      break;
    case SIGILL:
      out->code = kIllegalInstruction;
      break;
    case SIGFPE:
      switch (out->signal_code) {
        case FPE_INTDIV: out->code = kIntegerDivideByZero; break;
        case FPE_INTOVF: out->code = kIntegerOverflow; break;
        case FPE_FLTDIV: out->code = kFloatDivideByZero; break;
        default: out->code = kFloatInvalid; break;
      }
      break;
    case SIGTRAP:
      out->code = kBreakpoint;
      break;
    case SIGABRT: {
      const std::uint32_t raised = raised_exception_code(info);
      out->code = raised ? raised : kFatalAppExit;
      break;
    }
    default:
      out->code = kFatalAppExit;
      break;
  }
}

}  // namespace vexa::diag
