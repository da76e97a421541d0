// Linux back end of the fault dispatcher: sigaction on SIGSEGV and SIGBUS,
// alternate signal stacks per thread.

#include "platform/fault.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

namespace vexa::platform {
namespace {

constexpr int kSlots = static_cast<int>(FaultSlot::kCount);
constexpr int kSignals[] = {SIGSEGV, SIGBUS};

std::atomic<FaultHandler> g_handlers[kSlots];
std::atomic<void*> g_users[kSlots];
struct sigaction g_previous[2];
std::atomic<bool> g_installed{false};
std::mutex g_install_mutex;

int signal_index(int signo) { return signo == SIGBUS ? 1 : 0; }

bool is_write(const siginfo_t* info, void* uc) {
  (void)info;
#if defined(__x86_64__)
  // Page-fault error code: bit 1 set for a write access.
  auto* ctx = static_cast<ucontext_t*>(uc);
  return ctx && (ctx->uc_mcontext.gregs[REG_ERR] & 2) != 0;
#else
  (void)uc;
  return false;
#endif
}

void pass_on(int signo, siginfo_t* info, void* uc) {
  const struct sigaction& prev = g_previous[signal_index(signo)];
  if ((prev.sa_flags & SA_SIGINFO) && prev.sa_sigaction) {
    prev.sa_sigaction(signo, info, uc);
    return;
  }
  if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN && prev.sa_handler) {
    prev.sa_handler(signo);
    return;
  }
  // Nobody else wants it: let the default action end the process. A real
  // fault repeats when the instruction runs again; a sent signal does not.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(signo, &dfl, nullptr);
  if (info->si_code <= 0) raise(signo);
}

void dispatch(int signo, siginfo_t* info, void* uc) {
  int saved_errno = errno;
  FaultInfo fault{signo, info->si_code, reinterpret_cast<std::uint64_t>(info->si_addr), is_write(info, uc), info, uc};
  for (int i = 0; i < kSlots; ++i) {
    FaultHandler fn = g_handlers[i].load(std::memory_order_acquire);
    if (!fn) continue;
    if (fn(fault, g_users[i].load(std::memory_order_acquire)) == FaultAction::kResume) {
      errno = saved_errno;
      return;
    }
  }
  pass_on(signo, info, uc);
  errno = saved_errno;
}

bool install() {
  if (g_installed.load(std::memory_order_acquire)) return true;
  std::lock_guard lock(g_install_mutex);
  if (g_installed.load(std::memory_order_relaxed)) return true;
  struct sigaction sa {};
  sa.sa_sigaction = dispatch;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int signo : kSignals) {
    if (sigaction(signo, &sa, &g_previous[signal_index(signo)]) != 0) return false;
  }
  g_installed.store(true, std::memory_order_release);
  return true;
}

// The calling thread's alternate stack; given back when the thread ends.
struct AltStack {
  void* memory = nullptr;
  std::size_t size = 0;
  std::size_t guard = 0;

  ~AltStack() {
    if (!memory) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(memory, size + guard);
  }
};

thread_local AltStack t_alt_stack;

}  // namespace

bool set_fault_handler(FaultSlot slot, FaultHandler handler, void* user) {
  int i = static_cast<int>(slot);
  if (i < 0 || i >= kSlots) return false;
  if (!install()) return false;
  ensure_alt_stack();
  g_users[i].store(user, std::memory_order_release);
  g_handlers[i].store(handler, std::memory_order_release);
  return true;
}

void clear_fault_handler(FaultSlot slot) {
  int i = static_cast<int>(slot);
  if (i < 0 || i >= kSlots) return;
  g_handlers[i].store(nullptr, std::memory_order_release);
}

bool ensure_alt_stack() {
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return true;
  long min_size = sysconf(_SC_SIGSTKSZ);
  std::size_t size = std::max<std::size_t>(64 * 1024, min_size > 0 ? static_cast<std::size_t>(min_size) * 4 : 0);
  std::size_t guard = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  void* memory = mmap(nullptr, size + guard, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return false;
  // The lowest page stays a guard, so an overflow of the handler faults
  // instead of running into a neighbouring mapping.
  mprotect(memory, guard, PROT_NONE);
  stack_t stack{};
  stack.ss_sp = static_cast<char*>(memory) + guard;
  stack.ss_size = size;
  if (sigaltstack(&stack, nullptr) != 0) {
    munmap(memory, size + guard);
    return false;
  }
  t_alt_stack.memory = memory;
  t_alt_stack.size = size;
  t_alt_stack.guard = guard;
  return true;
}

bool alt_stack_range(std::uint64_t* base, std::uint64_t* size) {
  stack_t current{};
  if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE)) return false;
  if (base) *base = reinterpret_cast<std::uint64_t>(current.ss_sp);
  if (size) *size = current.ss_size;
  return true;
}

}  // namespace vexa::platform
