#pragma once
// The game's own log ("lm") and the fatal-error services ("fatal:u",
// "fatal:p"). register_logfault and reset_logfault are declared with the other
// families.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/service.h"

namespace vexa::services {

// One logger session's message in the making.
struct LoggerState {
  std::mutex mutex;
  bool in_progress = false;
  std::uint8_t severity = 0;
  std::string text;
  std::string file, function, module, thread;
  bool has_line = false;
  std::uint64_t line = 0;
  std::uint64_t dropped = 0;
};

std::shared_ptr<ipc::Service> make_lm();
std::shared_ptr<ipc::Service> make_logger();
std::shared_ptr<ipc::Service> make_fatal_u();
std::shared_ptr<ipc::Service> make_fatal_p();

// Guest text made fit for one log line: CR and LF escaped as \r and \n, tab
// and bytes from 0x20 kept, every other byte a full stop.
std::string printable_text(std::string_view text);

// Handles one log packet on the session's state (takes its mutex).
void handle_log_packet(LoggerState& state, const std::uint8_t* packet, std::size_t size);

inline constexpr std::size_t kFatalCpuContextSize = 0x250;

// The guest CPU context a fatal error may carry (the fields the report uses).
struct FatalCpuContext {
  std::uint64_t x[29] = {};
  std::uint64_t fp = 0, lr = 0, sp = 0, pc = 0, pstate = 0, afsr0 = 0, afsr1 = 0, esr = 0, far = 0;
  std::uint64_t stack_trace[32] = {};
  std::uint64_t start_address = 0;
  std::uint64_t register_set_flags = 0;
  std::uint32_t stack_trace_size = 0;
};
FatalCpuContext parse_fatal_cpu_context(const std::uint8_t* bytes);

// The report's text, line-feed ended lines.
std::string fatal_report_text(std::uint32_t result, std::uint32_t policy, std::uint64_t pid,
                              const FatalCpuContext* context);
// The executable's path without its extension, plus "_fatal.txt".
std::string default_fatal_report_path();
// Builds, logs and saves the report, signals the fatal event and, unless
// `[fatal] terminate` is false, ends the process with exit code 5.
void write_fatal_report(std::uint32_t result, std::uint32_t policy, std::uint64_t pid, const FatalCpuContext* context);

}  // namespace vexa::services
