// "fatal:u" and "fatal:p": the fatal report, written beside the executable
// (the launcher looks for it), and the end of the run with exit code 5.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "config/log.h"
#include "config/settings.h"
#include "diag/immortal.h"
#include "diag/thread_dump.h"
#include "diag/thread_registry.h"
#include "kernel/handle_table.h"
#include "services/logfault/logfault.h"
#include "services/service_list.h"

namespace vexa::services {

namespace {

constexpr const char* kTag = "fatal";

std::shared_ptr<kernel::EventState> fatal_event_state() {
  // Never destroyed: a guest thread may ask for it during static destruction.
  static diag::Immortal<std::shared_ptr<kernel::EventState>> event(kernel::make_event_state(false));
  return event.value;
}

kernel::EventState& fatal_event() { return *fatal_event_state(); }

const char* policy_name(std::uint32_t policy) {
  switch (policy) {
    case 0: return "ErrorReportAndErrorScreen";
    case 1: return "ErrorReport";
    case 2: return "ErrorScreen";
    default: return "unknown";
  }
}

std::uint64_t u64_at(const std::uint8_t* p, std::size_t at) {
  std::uint64_t v;
  std::memcpy(&v, p + at, 8);
  return v;
}

bool write_whole_file(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return ::close(fd) == 0;
}

void read_codes(const ipc::Request& request, std::uint32_t& result, std::uint32_t& policy) {
  result = request.size >= 8 ? request.u32(0) : 0;
  policy = request.size >= 12 ? request.u32(8) : 0;
}

std::uint32_t throw_fatal(ipc::Request& request, ipc::Response&) {
  write_fatal_report(request.size >= 8 ? request.u32(0) : 0, 0, request.pid, nullptr);
  return 0;
}

std::uint32_t throw_fatal_with_policy(ipc::Request& request, ipc::Response&) {
  std::uint32_t result = 0, policy = 0;
  read_codes(request, result, policy);
  write_fatal_report(result, policy, request.pid, nullptr);
  return 0;
}

std::uint32_t throw_fatal_with_context(ipc::Request& request, ipc::Response&) {
  std::uint32_t result = 0, policy = 0;
  read_codes(request, result, policy);
  const ipc::Buffer* buffer = nullptr;
  if (!request.a_buffers.empty() && request.a_buffers[0].address != 0)
    buffer = &request.a_buffers[0];
  else if (!request.x_buffers.empty())
    buffer = &request.x_buffers[0];
  if (!buffer || buffer->address == 0 || buffer->size < kFatalCpuContextSize) {
    log::message(log::kWarn, kTag, "CPU context buffer is %llu bytes, need 0x%zx: reported without it",
                 static_cast<unsigned long long>(buffer ? buffer->size : 0), kFatalCpuContextSize);
    write_fatal_report(result, policy, request.pid, nullptr);
    return 0;
  }
  const FatalCpuContext context = parse_fatal_cpu_context(reinterpret_cast<const std::uint8_t*>(buffer->address));
  write_fatal_report(result, policy, request.pid, &context);
  return 0;
}

}  // namespace

FatalCpuContext parse_fatal_cpu_context(const std::uint8_t* p) {
  FatalCpuContext c;
  for (std::size_t i = 0; i < 29; ++i) c.x[i] = u64_at(p, 8 * i);
  c.fp = u64_at(p, 232);
  c.lr = u64_at(p, 240);
  c.sp = u64_at(p, 248);
  c.pc = u64_at(p, 256);
  c.pstate = u64_at(p, 264);
  c.afsr0 = u64_at(p, 272);
  c.afsr1 = u64_at(p, 280);
  c.esr = u64_at(p, 288);
  c.far = u64_at(p, 296);
  for (std::size_t i = 0; i < 32; ++i) c.stack_trace[i] = u64_at(p, 304 + 8 * i);
  c.start_address = u64_at(p, 560);
  c.register_set_flags = u64_at(p, 568);
  std::memcpy(&c.stack_trace_size, p + 576, 4);
  return c;
}

std::string fatal_report_text(std::uint32_t result, std::uint32_t policy, std::uint64_t pid,
                              const FatalCpuContext* context) {
  std::string out = "vexa fatal report\n";
  diag::appendf(out, "  ResultCode: %04u-%04u (0x%08X)\n", (result & 0x1FF) + 2000, (result >> 9) & 0x3FFF, result);
  diag::appendf(out, "  FatalPolicy: %s (%u)\n", policy_name(policy), policy);
  diag::appendf(out, "  Pid: %llu\n", static_cast<unsigned long long>(pid));
  if (!context) {
    out += "CPU context: (none)\n";
  } else {
    out += "CPU context:\n";
    diag::appendf(out, "  StartAddress: 0x%016" PRIx64 "\n", context->start_address);
    diag::appendf(out, "  RegisterSetFlags: 0x%016" PRIx64 "\n", context->register_set_flags);
    const std::uint32_t count = context->stack_trace_size;
    diag::appendf(out, "  StackTrace (%u%s):\n", count, count > 32 ? ", first 32 shown" : "");
    for (std::uint32_t i = 0; i < count && i < 32; ++i) diag::appendf(out, "    0x%016" PRIx64 "\n", context->stack_trace[i]);
    if (count == 0) out += "    (none)\n";
    out += "  Registers:\n";
    for (std::size_t i = 0; i < 29; ++i) diag::appendf(out, "    X[%02zu]: 0x%016" PRIx64 "\n", i, context->x[i]);
    const struct {
      const char* name;
      std::uint64_t value;
    } named[] = {{"FP", context->fp},         {"LR", context->lr},       {"SP", context->sp},
                 {"PC", context->pc},         {"PState", context->pstate}, {"Afsr0", context->afsr0},
                 {"Afsr1", context->afsr1},   {"Esr", context->esr},     {"Far", context->far}};
    for (const auto& r : named) diag::appendf(out, "    %s: 0x%016" PRIx64 "\n", r.name, r.value);
  }
  out += "threads:\n";
  out += diag::thread_dump();
  out += "recent files (oldest first):\n";
  const std::vector<std::string> crumbs = diag::breadcrumbs();
  if (crumbs.empty()) out += "  (none)\n";
  for (const std::string& c : crumbs) out += "  " + c + "\n";
  return out;
}

std::string default_fatal_report_path() {
  char exe[1024];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "vexa_fatal.txt";
  std::string path(exe, static_cast<std::size_t>(n));
  const std::size_t slash = path.find_last_of('/');
  const std::size_t dot = path.find_last_of('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) path.resize(dot);
  return path + "_fatal.txt";
}

void write_fatal_report(std::uint32_t result, std::uint32_t policy, std::uint64_t pid, const FatalCpuContext* context) {
  const std::string report = fatal_report_text(result, policy, pid, context);
  for (std::size_t at = 0; at < report.size();) {
    std::size_t end = report.find('\n', at);
    if (end == std::string::npos) end = report.size();
    log::message(log::kError, kTag, "%.*s", static_cast<int>(end - at), report.data() + at);
    at = end + 1;
  }
  const std::string path =
      config::has("fatal", "report_path") ? config::get_string("fatal", "report_path", "") : default_fatal_report_path();
  if (!path.empty()) {
    if (write_whole_file(path, report))
      log::message(log::kError, kTag, "report written to %s", path.c_str());
    else
      log::message(log::kError, kTag, "cannot write the fatal report to %s", path.c_str());
  }
  kernel::signal_event(fatal_event());
  log::flush();
  // No static destructors and no further guest code while guest threads run.
  if (config::get_bool("fatal", "terminate", true)) ::_exit(5);
}

std::shared_ptr<ipc::Service> make_fatal_u() {
  return ipc::make_service("fatal:u", [](ipc::Service& s) {
    s.add_command(0, "ThrowFatal", throw_fatal);
    s.add_command(1, "ThrowFatalWithPolicy", throw_fatal_with_policy);
    s.add_command(2, "ThrowFatalWithCpuContext", throw_fatal_with_context);
  });
}

std::shared_ptr<ipc::Service> make_fatal_p() {
  return ipc::make_service("fatal:p", [](ipc::Service& s) {
    s.add_command(0, "GetFatalEvent", [](ipc::Request&, ipc::Response& response) -> std::uint32_t {
      response.copy_handles.push_back(kernel::make_event(fatal_event_state()));
      return 0;
    });
  });
}

void register_logfault() {
  ipc::register_service("lm", make_lm);
  ipc::register_service("fatal:u", make_fatal_u);
  ipc::register_service("fatal:p", make_fatal_p);
}

void reset_logfault() { kernel::clear_event(fatal_event()); }

}  // namespace vexa::services
