// Crash handler: installation, the fatal-signal entry, the report thread, the
// second-exception path and the four destinations of a report.
#include "startup/crash_handler.h"

#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>

#include "config/log.h"
#include "diag/thread_registry.h"
#include "startup/crash_internal.h"
#include "startup/fatal_signals.h"
#include "kernel/guest_heap.h"
#include "kernel/write_tracking.h"

namespace vexa::diag {
namespace {

// A report that has not ended the process after this long is abandoned and
// the process ends with the exit code: a report stuck on a lock must never
// leave the launcher waiting for ever.
constexpr unsigned kReportBoundSeconds = 10;
// How long a faulting thread waits for the report thread.
constexpr long kReportWaitMs = 30000;
// How long a second faulting thread waits for the first report (100 x 50 ms).
constexpr int kSecondPolls = 100;
constexpr long kSecondPollMs = 50;

constexpr char kSecondMessage[] = "vexa: second exception inside the crash handler, terminating\n";
constexpr char kTimeoutMessage[] = "vexa: the crash report did not finish in time, terminating\n";

// Stored options. Readers on the fault path load the pointer without a lock;
// replaced options are kept alive, so a report running while the options
// change never reads freed memory.
struct StoredOptions {
  bool path_given = false;
  std::string path;
  bool terminate = true;
  std::uint32_t exit_code = 4;
  CrashCallback callback = nullptr;
  void* user = nullptr;
};
std::atomic<const StoredOptions*> g_options{nullptr};
const StoredOptions kNoOptions{};

const StoredOptions& options() {
  const StoredOptions* o = g_options.load(std::memory_order_acquire);
  return o ? *o : kNoOptions;
}

std::mutex g_handler_mutex;
bool g_installed = false;

std::atomic<bool> g_in_handler{false};
std::atomic<std::uint32_t> g_reporting_thread{0};
std::atomic<std::uint32_t> g_report_count{0};

// The one fault being reported, for the report thread.
struct Slot {
  ExceptionRecord record;
  ThreadContext context;
  std::uint32_t thread_id = 0;
  GuestContext* guest_context = nullptr;
};
Slot g_slot;

sem_t g_request;
sem_t g_done;
std::atomic<pid_t> g_report_thread_pid{0};  // process in which the report thread runs

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void sleep_ms(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

[[noreturn]] void end_process(std::uint32_t code) { _exit(static_cast<int>(code & 0xFF)); }

std::atomic<std::uint32_t> g_bound_exit_code{4};
struct sigaction g_previous_alarm;

void on_report_timeout(int) {
  write_all(STDERR_FILENO, kTimeoutMessage, sizeof(kTimeoutMessage) - 1);
  end_process(g_bound_exit_code.load());
}

// The bound on a report: SIGALRM ends the process if the report is still
// running when it fires. alarm and sigaction are safe inside a signal handler.
void arm_report_bound() {
  g_bound_exit_code.store(options().exit_code);
  struct sigaction action {};
  action.sa_handler = on_report_timeout;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_ONSTACK;
  sigaction(SIGALRM, &action, &g_previous_alarm);
  alarm(kReportBoundSeconds);
}

void disarm_report_bound() {
  alarm(0);
  sigaction(SIGALRM, &g_previous_alarm, nullptr);
}

[[noreturn]] void handle_second_exception() {
  const std::uint32_t me = host_thread_id();
  // A helper of the report that faults waits like any other thread: the
  // report gives up on its section and goes on.
  if (me != g_reporting_thread.load()) {
    for (int i = 0; i < kSecondPolls && g_in_handler.load(); ++i) sleep_ms(kSecondPollMs);
    // Still running: the first report's bound ends the process; should that
    // signal never arrive, this thread ends it a little later.
    const long rest_ms = static_cast<long>(kReportBoundSeconds) * 1000 + 2000;
    for (long waited = 0; waited < rest_ms && g_in_handler.load(); waited += kSecondPollMs) sleep_ms(kSecondPollMs);
  }
  write_all(STDERR_FILENO, kSecondMessage, sizeof(kSecondMessage) - 1);
  end_process(options().exit_code);
  for (;;) sleep_ms(1000);
}

void report_slot() {
  g_reporting_thread.store(host_thread_id());
  // What the memory fault handlers noted but could not log yet (a lazy
  // commit that failed, an unclaimed write) explains the fault: log it first.
  crash_detail::bounded(
      [] {
        mem::drain_fault_log();
        mem::ww::drain_fault_log();
        return true;
      },
      false);
  crash_detail::count_report();
  std::string text = crash_detail::build_report(g_slot.record, g_slot.context, g_slot.thread_id, true,
                                                g_slot.guest_context);
  emit_crash_report(text);
  if (options().terminate) end_process(options().exit_code);
}

// The report is formatted here rather than on the faulting thread: that
// thread may have no stack left, and runs on a small signal stack.
void* report_thread_main(void*) {
  pthread_setname_np(pthread_self(), "vexa-crash");
  ensure_signal_stack();
  for (;;) {
    while (sem_wait(&g_request) != 0) {
    }
    report_slot();
    sem_post(&g_done);
  }
  return nullptr;
}

bool start_report_thread() {
  if (g_report_thread_pid.load() == getpid()) return true;
  sem_init(&g_request, 0, 0);
  sem_init(&g_done, 0, 0);
  pthread_t thread;
  if (pthread_create(&thread, nullptr, report_thread_main, nullptr) != 0) return false;
  pthread_detach(thread);
  g_report_thread_pid.store(getpid());
  return true;
}

bool wait_done(long ms) {
  timespec deadline{};
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += ms / 1000;
  deadline.tv_nsec += (ms % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  for (;;) {
    if (sem_timedwait(&g_done, &deadline) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// Entry from the fatal signals, on the faulting thread.
bool on_fatal(const ExceptionRecord& record, ThreadContext* context) {
  if (g_in_handler.exchange(true)) handle_second_exception();
  const std::uint32_t me = host_thread_id();
  g_reporting_thread.store(me);
  arm_report_bound();

  g_slot.record = record;
  g_slot.context = *context;
  g_slot.thread_id = me;
  g_slot.guest_context = thread_context();
  if (g_report_thread_pid.load() == getpid()) {
    sem_post(&g_request);
    wait_done(kReportWaitMs);
  } else {
    // A child made by fork has no report thread.
    report_slot();
  }

  disarm_report_bound();
  g_in_handler.store(false);
  return false;
}

}  // namespace

namespace crash_detail {
void count_report() { g_report_count.fetch_add(1); }
}  // namespace crash_detail

void install_crash_handler(const CrashHandlerOptions& opts) {
  std::lock_guard lock(g_handler_mutex);
  // Kept for ever (see StoredOptions); a deque never moves its elements.
  static auto* all_options = new std::deque<StoredOptions>;
  StoredOptions* stored = &all_options->emplace_back();
  stored->path_given = opts.report_path != nullptr;
  stored->path = opts.report_path ? opts.report_path : "";
  stored->terminate = opts.terminate;
  stored->exit_code = opts.exit_code;
  stored->callback = opts.callback;
  stored->user = opts.user;
  g_options.store(stored, std::memory_order_release);
  if (g_installed) return;
  start_report_thread();
  ensure_signal_stack();
  if (!install_fatal_signals(on_fatal)) {
    vexa::log::message(vexa::log::kError, "crash", "the crash handler could not be installed: %s", std::strerror(errno));
    return;
  }
  g_installed = true;
}

void uninstall_crash_handler() {
  std::lock_guard lock(g_handler_mutex);
  if (!g_installed) return;
  uninstall_fatal_signals();
  g_installed = false;
}

bool crash_handler_installed() {
  std::lock_guard lock(g_handler_mutex);
  return g_installed;
}

std::string default_crash_report_path() {
  char buf[1024];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return "_crash.txt";
  std::string path(buf, static_cast<std::size_t>(n));
  std::size_t slash = path.find_last_of("/\\");
  std::size_t dot = path.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) path.resize(dot);
  return path + "_crash.txt";
}

std::string crash_report_path() {
  const StoredOptions& o = options();
  return o.path_given ? o.path : default_crash_report_path();
}

std::uint32_t crash_report_count() { return g_report_count.load(); }

void emit_crash_report(const std::string& text) {
  // The log's mutex may be held by the thread that crashed.
  crash_detail::bounded(
      [text] {
        std::size_t pos = 0;
        while (pos < text.size()) {
          std::size_t nl = text.find('\n', pos);
          std::size_t end = nl == std::string::npos ? text.size() : nl;
          vexa::log::message(vexa::log::kError, "crash", "%.*s", static_cast<int>(end - pos), text.data() + pos);
          pos = end + 1;
        }
        vexa::log::flush();
        return true;
      },
      false);

  const std::string path = crash_report_path();
  if (!path.empty()) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      write_all(fd, text.data(), text.size());
      close(fd);
    }
  }
  // Straight to the descriptor: stdio's lock may be held by the crashed thread.
  write_all(STDERR_FILENO, text.data(), text.size());

  const StoredOptions& o = options();
  if (o.callback) o.callback(text.c_str(), o.user);
}

}  // namespace vexa::diag
