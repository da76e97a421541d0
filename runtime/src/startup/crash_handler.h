#pragma once
// The crash handler: every fault that nothing else handles, and the guest
// trap, untranslated-instruction and guest-break exceptions the runtime raises
// itself, end in one text report (log, a file beside the executable, standard
// error, an optional callback) and then, normally, in a fixed exit code.

#include <cstdint>
#include <string>

#include "diag/host_exception.h"

namespace vexa::diag {

using CrashCallback = void (*)(const char* report, void* user);

struct CrashHandlerOptions {
  const char* report_path = nullptr;  // null: beside the executable; "": no file
  bool terminate = true;              // end the process after the report
  std::uint32_t exit_code = 4;        // also used by the second-exception path
  CrashCallback callback = nullptr;   // receives every report
  void* user = nullptr;
};

// Stores the options (replacing earlier ones); installs the handlers on the
// first call, and gives the calling thread stack to report its own overflow.
void install_crash_handler(const CrashHandlerOptions& options);
void uninstall_crash_handler();
bool crash_handler_installed();

std::string crash_report_path();
// The executable's path without its extension, plus "_crash.txt".
std::string default_crash_report_path();

std::string write_crash_report(const ExceptionRecord& record, const ThreadContext& context, std::uint32_t thread_id);
// The report for the calling thread.
std::string format_crash_report(const ExceptionPointers* pointers);
void emit_crash_report(const std::string& text);
std::uint32_t crash_report_count();

// Appends printf-style text without cutting it; a formatting error appends
// nothing.
void append_format(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace vexa::diag
