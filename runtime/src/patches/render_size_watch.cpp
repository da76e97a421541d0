#include "patches/render_size_watch.h"

#include <link.h>
#include <signal.h>
#include <ucontext.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "config/log.h"

namespace vexa {
namespace {

constexpr std::uint64_t kWidthOffset = 24;
constexpr std::uint64_t kHeightOffset = 28;
constexpr std::uint64_t kFieldsEnd = 32;
constexpr std::uint64_t kSpentAfter = 20000;
constexpr std::uint32_t kPinMaxWidth = 1920;
constexpr std::uint32_t kPinMaxHeight = 1080;
#if defined(__x86_64__)
constexpr greg_t kTrapFlag = 0x100;
#endif

RenderSizeWatchState g_state;
std::mutex g_call_mutex;
struct sigaction g_previous_trap;

// The catch a write fault hands to the single-step trap of the same thread.
// Initial-exec TLS: the signal handlers must not allocate it.
struct PendingCatch {
  std::uint8_t pending;
  std::uint64_t instruction;
  std::uint64_t data;
  std::uint32_t old_width, old_height;
};
thread_local PendingCatch t_pending __attribute__((tls_model("initial-exec"))) = {0, 0, 0, 0, 0};

// A protection change that failed inside the fault handler, logged by the
// next call (the handler cannot log).
std::atomic<std::uint64_t> g_handler_failed_page{0};
std::atomic<int> g_handler_failed_error{0};

// The protection values the log lines use.
unsigned long protection_code(platform::Access access) {
  switch (access) {
    case platform::Access::kNone: return 0x01;
    case platform::Access::kRead: return 0x02;
    case platform::Access::kReadWrite: return 0x04;
    case platform::Access::kReadExecute: return 0x20;
    case platform::Access::kReadWriteExecute: return 0x40;
  }
  return 0;
}

std::uint32_t read_u32(std::uint64_t address) {
  return *reinterpret_cast<const volatile std::uint32_t*>(address);
}
void write_u32(std::uint64_t address, std::uint32_t value) {
  *reinterpret_cast<volatile std::uint32_t*>(address) = value;
}

std::uint64_t page_of(std::uint64_t address) { return address & ~(RenderSizeWatchState::kPageSize - 1); }

void log_protect_failure(std::uint64_t page, platform::Access access, int error) {
  platform::Block block;
  if (!platform::query(page, &block)) block = platform::Block{};
  log::message(log::kWarn, "rsize", "protect %llx -> %lx failed (state %lx protect %lx, error %lu)",
               static_cast<unsigned long long>(page), protection_code(access), block.state_code,
               protection_code(block.access), static_cast<unsigned long>(error));
}

// The lowest mapped address of the main program.
std::uint64_t executable_base() {
  std::uint64_t base = 0;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* out) {
        std::uint64_t low = ~std::uint64_t{0};
        for (int i = 0; i < info->dlpi_phnum; ++i)
          if (info->dlpi_phdr[i].p_type == PT_LOAD && info->dlpi_phdr[i].p_vaddr < low) low = info->dlpi_phdr[i].p_vaddr;
        *static_cast<std::uint64_t*>(out) = info->dlpi_addr + (low == ~std::uint64_t{0} ? 0 : low);
        return 1;  // the first entry is the main program
      },
      &base);
  return base;
}

void pass_trap_on(int signo, siginfo_t* info, void* uc) {
  const struct sigaction& prev = g_previous_trap;
  if ((prev.sa_flags & SA_SIGINFO) && prev.sa_sigaction) {
    prev.sa_sigaction(signo, info, uc);
    return;
  }
  if (prev.sa_handler == SIG_IGN) return;
  if (prev.sa_handler != SIG_DFL && prev.sa_handler) {
    prev.sa_handler(signo);
    return;
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(signo, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signo);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(signo);
}

// The single-step after a caught write: the write has completed.
void on_trap(int signo, siginfo_t* info, void* uc) {
  PendingCatch& catch_ = t_pending;
  if (!catch_.pending) {
    pass_trap_on(signo, info, uc);
    return;
  }
  const int saved_errno = errno;
  catch_.pending = 0;
#if defined(__x86_64__)
  static_cast<ucontext_t*>(uc)->uc_mcontext.gregs[REG_EFL] &= ~kTrapFlag;
#endif
  const std::uint64_t record = g_state.record.load();
  RenderSizeEvent event;
  event.instruction = catch_.instruction;
  event.data = catch_.data;
  event.old_width = catch_.old_width;
  event.old_height = catch_.old_height;
  event.new_width = read_u32(record + kWidthOffset);
  event.new_height = read_u32(record + kHeightOffset);
  if (g_state.pin && event.new_width <= kPinMaxWidth && event.new_height <= kPinMaxHeight &&
      (event.new_width < g_state.pin_width || event.new_height < g_state.pin_height)) {
    write_u32(record + kWidthOffset, g_state.pin_width);
    write_u32(record + kHeightOffset, g_state.pin_height);
    event.new_width = g_state.pin_width;
    event.new_height = g_state.pin_height;
  }
  record_render_size_event(event);
  errno = saved_errno;
}

void install_handlers() {
  struct sigaction action {};
  action.sa_sigaction = on_trap;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGTRAP, &action, &g_previous_trap) != 0)
    log::message(log::kWarn, "rsize", "cannot catch the single-step trap (error %d)", errno);
  if (!platform::set_fault_handler(platform::FaultSlot::kWriteWatch, render_size_write_handler, nullptr))
    log::message(log::kWarn, "rsize", "cannot install the write-watch fault handler");
}

void first_call(std::uint64_t record) {
  RenderSizeWatchState& s = g_state;
  s.record.store(record);
  for (std::uint64_t field : {record + kWidthOffset, record + kHeightOffset}) {
    const std::uint64_t page = page_of(field);
    if (s.page_count == 0 || s.pages[s.page_count - 1] != page) s.pages[s.page_count++] = page;
  }
  unsigned w = 0, h = 0;
  const char* pin = std::getenv("ZM4_RENDER_SIZE_WRITE_PIN");
  if (pin && std::sscanf(pin, "%ux%u", &w, &h) == 2 && w != 0 && h != 0) {
    s.pin = 1;
    s.pin_width = w;
    s.pin_height = h;
  }
  s.started.store(1);
  install_handlers();
  log::message(log::kInfo, "rsize", "write watch: record %llx, %d page(s), pin %s",
               static_cast<unsigned long long>(record), s.page_count, s.pin ? "on" : "off");
}

}  // namespace

RenderSizeWatchState& render_size_watch_state() { return g_state; }

bool watched_page_test(std::uint64_t address) {
  for (int i = 0; i < g_state.page_count; ++i)
    if (address >= g_state.pages[i] && address < g_state.pages[i] + RenderSizeWatchState::kPageSize) return true;
  return false;
}

void protect_watched_pages(platform::Access access) {
  for (int i = 0; i < g_state.page_count; ++i) {
    int error = 0;
    if (!platform::protect(g_state.pages[i], RenderSizeWatchState::kPageSize, access, &error))
      log_protect_failure(g_state.pages[i], access, error);
  }
}

void record_render_size_event(const RenderSizeEvent& event) {
  const std::uint64_t slot = g_state.write_count.fetch_add(1) % RenderSizeWatchState::kRingSize;
  g_state.ring[slot] = event;
}

platform::FaultAction render_size_write_handler(const platform::FaultInfo& fault, void*) {
  if (!g_state.started.load() || !fault.write || !watched_page_test(fault.address))
    return platform::FaultAction::kContinueSearch;
  g_state.armed.store(false);
  for (int i = 0; i < g_state.page_count; ++i) {
    if (!platform::protect_untracked(g_state.pages[i], RenderSizeWatchState::kPageSize, platform::Access::kReadWrite)) {
      g_handler_failed_error.store(errno);
      g_handler_failed_page.store(g_state.pages[i]);
    }
  }
  const std::uint64_t record = g_state.record.load();
  if (fault.address >= record + kWidthOffset && fault.address < record + kFieldsEnd) {
    auto* context = static_cast<ucontext_t*>(fault.ucontext);
    PendingCatch& catch_ = t_pending;
#if defined(__x86_64__)
    catch_.instruction = static_cast<std::uint64_t>(context->uc_mcontext.gregs[REG_RIP]);
    context->uc_mcontext.gregs[REG_EFL] |= kTrapFlag;
#endif
    catch_.data = fault.address;
    catch_.old_width = read_u32(record + kWidthOffset);
    catch_.old_height = read_u32(record + kHeightOffset);
    catch_.pending = 1;
  } else {
    g_state.other_writes.fetch_add(1);
  }
  return platform::FaultAction::kResume;
}

void watch_render_size(std::uint64_t record) {
  // The drain and the re-arm keep plain state: one caller at a time.
  std::lock_guard lock(g_call_mutex);
  RenderSizeWatchState& s = g_state;
  if (!s.started.load()) first_call(record);

  if (const std::uint64_t page = g_handler_failed_page.exchange(0))
    log_protect_failure(page, platform::Access::kReadWrite, g_handler_failed_error.load());

  static const std::uint64_t base = executable_base();
  while (s.read_count != s.write_count.load()) {
    const RenderSizeEvent e = s.ring[s.read_count % RenderSizeWatchState::kRingSize];
    ++s.read_count;
    log::message(log::kInfo, "rsize", "write %llx at %llx+%llx: %u x %u -> %u x %u%s",
                 static_cast<unsigned long long>(e.data), static_cast<unsigned long long>(base),
                 static_cast<unsigned long long>(e.instruction), e.old_width, e.old_height, e.new_width,
                 e.new_height, s.pin ? " (clamped)" : "");
  }

  if (s.rearms.load() >= kSpentAfter) return;

  platform::Block block;
  const bool known = platform::query(s.pages[0], &block);
  bool first_arming = false;
  if (!s.armed.load() || !known || block.access != platform::Access::kRead) {
    if (s.armed.load() && s.other_writes.load() == 0 && !s.warned) {
      s.warned = 1;
      log::message(log::kInfo, "rsize", "page %llx was %lx, not read-only: something else re-protected it",
                   static_cast<unsigned long long>(s.pages[0]), protection_code(block.access));
    }
    first_arming = s.rearms.fetch_add(1) == 0;
    protect_watched_pages(platform::Access::kRead);
    s.armed.store(true);
  }

  // Only on the arming that was the first: later calls that find the pages
  // still armed neither repeat the line nor the self-test.
  if (first_arming) {
    if (!platform::query(s.pages[0], &block)) block = platform::Block{};
    log::message(log::kInfo, "rsize", "armed page %llx: state %lx protect %lx",
                 static_cast<unsigned long long>(s.pages[0]), block.state_code, protection_code(block.access));
    if (std::getenv("ZM4_RENDER_SIZE_WATCH_SELFTEST")) {
      record = s.record.load();
      const std::uint32_t w = read_u32(record + kWidthOffset), h = read_u32(record + kHeightOffset);
      log::message(log::kInfo, "rsize", "selftest: writing %u x %u to %llx", w, h,
                   static_cast<unsigned long long>(record + kWidthOffset));
      write_u32(record + kWidthOffset, w);
      write_u32(record + kHeightOffset, h);
      log::message(log::kInfo, "rsize", "selftest: write returned");
    }
  }
}

}  // namespace vexa
