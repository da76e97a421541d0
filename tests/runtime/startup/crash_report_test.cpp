// The report text and the report's destinations, formatted in-process from
// made-up exception records.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/log.h"
#include "config/settings.h"
#include "diag/thread_registry.h"
#include "startup/crash_handler.h"
#include "startup/fatal_signals.h"
#include "runtime/config/temp_dir.h"

namespace {

using namespace vexa::diag;

struct alignas(16) Buffer {
  unsigned char bytes[2048];
};

class CrashReport : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(&ctx_, 0, sizeof(ctx_));
    for (int i = 0; i < 31; ++i) ctx_.x[i] = static_cast<std::uint64_t>(i) * 0x11;
    std::memset(&host_, 0, sizeof(host_));
    record_.code = kGuestTrap;
    record_.address = 0x1234;
    for (std::size_t i = 0; i < sizeof(buffer_->bytes); ++i) buffer_->bytes[i] = static_cast<unsigned char>(i);
  }
  void TearDown() override { unregister_thread(); }

  std::string report() { return write_crash_report(record_, host_, host_thread_id()); }
  std::uint64_t buffer_address() const { return reinterpret_cast<std::uint64_t>(buffer_->bytes); }

  alignas(16) GuestContext ctx_;
  ThreadContext host_;
  ExceptionRecord record_;
  std::unique_ptr<Buffer> buffer_ = std::make_unique<Buffer>();
};

TEST_F(CrashReport, RegisteredThreadShowsNameRegistersAndFrameChain) {
  register_thread("worker", &ctx_, 9);
  // A frame chain of two records whose second points back down: the walk
  // stops after it.
  std::uint64_t frames[4] = {0, 0x7100000010, 0, 0x7100000020};
  frames[0] = reinterpret_cast<std::uint64_t>(&frames[2]);
  frames[2] = reinterpret_cast<std::uint64_t>(&frames[0]);
  ctx_.x[29] = reinterpret_cast<std::uint64_t>(&frames[0]);
  ctx_.x[30] = 0x7100000abc;
  ctx_.sp = 0x10;
  ctx_.tpidr = 0x20;
  ctx_.tpidrro = 0x30;

  const std::string text = report();
  const std::string header = "HOST EXCEPTION 0xE0000001 (GUEST TRAP) at host address 0x1234 on thread worker (tid " +
                             std::to_string(host_thread_id()) + ")\n";
  EXPECT_EQ(text.rfind(header, 0), 0u) << text;
  EXPECT_NE(text.find("last guest function entered: (unknown: fault address is not inside lifted code)\n"),
            std::string::npos);
  EXPECT_NE(text.find("guest registers:\n"
                      "  x0  0000000000000000   x1  0000000000000011   x2  0000000000000022\n"
                      "  x3  0000000000000033   x4  0000000000000044   x5  0000000000000055\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  x27 00000000000001cb   x28 00000000000001dc   x29 "), std::string::npos) << text;
  EXPECT_NE(text.find("\n  x30 0000007100000abc\n"
                      "  sp 0000000000000010   tpidr 0000000000000020   tpidrro 0000000000000030\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("guest frame chain (x29): lr=0x7100000abc <- 0x7100000010 <- 0x7100000020\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("threads:\n  worker tid=" + std::to_string(host_thread_id()) + " guest_tid=9 lr=0x7100000abc\n"),
            std::string::npos);
  EXPECT_NE(text.find("host call stack (innermost first):\n"), std::string::npos);
  EXPECT_NE(text.find("guest call stack (innermost first): (none)\n"), std::string::npos);
  EXPECT_NE(text.find("last files opened (oldest first):\n"), std::string::npos);
  EXPECT_NE(text.find("frame times: no frame was presented yet\n"), std::string::npos);
}

TEST_F(CrashReport, UnregisteredThreadHasNoGuestContext) {
  record_.code = 0xC0000094;
  const std::string text = report();
  EXPECT_EQ(text.rfind("HOST EXCEPTION 0xC0000094 at host address 0x1234 on thread unregistered (tid ", 0), 0u) << text;
  EXPECT_NE(text.find("guest registers: (no guest context on this thread)\n"), std::string::npos);
  EXPECT_NE(text.find("guest frame chain (x29): (none)\n"), std::string::npos);
  EXPECT_NE(text.find("threads:\n  (none)\n"), std::string::npos);
}

TEST_F(CrashReport, UnreadableGuestContextCountsAsNone) {
  register_thread("worker", reinterpret_cast<GuestContext*>(0x10), 1);
  const std::string text = report();
  EXPECT_NE(text.find("on thread worker"), std::string::npos);
  EXPECT_NE(text.find("guest registers: (no guest context on this thread)\n"), std::string::npos);
  EXPECT_NE(text.find(" guest_tid=1 lr=-\n"), std::string::npos);
}

TEST_F(CrashReport, AccessViolationNamesTheAccess) {
  struct Case {
    std::uint64_t kind;
    const char* line;
  };
  for (const Case& c : {Case{0, "  reading address 0x0\n"}, Case{1, "  writing address 0x0\n"},
                        Case{8, "  executing address 0x0\n"}, Case{3, "  accessing address 0x0\n"}}) {
    record_.code = kAccessViolation;
    record_.parameter_count = 2;
    record_.parameters[0] = c.kind;
    record_.parameters[1] = 0;
    EXPECT_NE(report().find(c.line), std::string::npos) << c.line;
  }
  record_.parameter_count = 1;
  EXPECT_EQ(report().find(" address 0x0\n"), std::string::npos);
}

TEST_F(CrashReport, RegisterDumpsFollowDumpPtrs) {
  register_thread("worker", &ctx_, 1);
  ctx_.x[4] = buffer_address();
  struct Case {
    const char* dump_ptrs;
    std::size_t rows;  // 0: no dump at all
    const char* bytes;
  };
  for (const Case& c : {Case{"8", 0, ""}, Case{"40", 2, "40"}, Case{"5000", 64, "1024"}}) {
    SCOPED_TRACE(c.dump_ptrs);
    vexa::config::set("debug", "dump_ptrs", c.dump_ptrs);
    const std::string text = report();
    const std::size_t at = text.find("mem[x4] at 0x");
    if (c.rows == 0) {
      EXPECT_EQ(at, std::string::npos);
      continue;
    }
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_NE(text.find("(" + std::string(c.bytes) + " bytes):\n  0000: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f\n",
                        at),
              std::string::npos);
    const std::size_t last = text.find("  " + std::string(c.rows == 2 ? "0010" : "03f0") + ":", at);
    EXPECT_NE(last, std::string::npos);
    EXPECT_EQ(text.find(c.rows == 2 ? "  0020:" : "  0400:", at), std::string::npos);
  }
}

TEST_F(CrashReport, DumpAtFollowsPointersAndDropsUnreadableChains) {
  register_thread("worker", &ctx_, 1);
  // buffer -> second -> buffer+64
  auto second = std::make_unique<Buffer>();
  const std::uint64_t target = buffer_address() + 64;
  std::uint64_t second_address = reinterpret_cast<std::uint64_t>(second->bytes);
  std::memcpy(second->bytes, &target, 8);
  std::uint64_t head = reinterpret_cast<std::uint64_t>(&second_address);
  char list[256];
  std::snprintf(list, sizeof(list), "0x%llx>2, 0x%llx, 0x10>1, 0", static_cast<unsigned long long>(head),
                static_cast<unsigned long long>(buffer_address()));
  vexa::config::set("debug", "dump_ptrs", "16");
  vexa::config::set("debug", "dump_at", list);
  const std::string text = report();
  char followed[96], plain[96];
  std::snprintf(followed, sizeof(followed), "mem[at 0x%llx (followed)] (16 bytes):\n  0000: 40 41 42",
                static_cast<unsigned long long>(target));
  std::snprintf(plain, sizeof(plain), "mem[at 0x%llx] (16 bytes):\n  0000: 00 01 02",
                static_cast<unsigned long long>(buffer_address()));
  EXPECT_NE(text.find(followed), std::string::npos) << text;
  EXPECT_NE(text.find(plain), std::string::npos) << text;
  std::size_t count = 0;
  for (std::size_t p = text.find("mem[at "); p != std::string::npos; p = text.find("mem[at ", p + 1)) ++count;
  EXPECT_EQ(count, 2u);
}

TEST_F(CrashReport, FormatWithoutInformation) {
  EXPECT_EQ(format_crash_report(nullptr), "HOST EXCEPTION: no exception information\n");
  ExceptionPointers partial{&record_, nullptr};
  EXPECT_EQ(format_crash_report(&partial), "HOST EXCEPTION: no exception information\n");
  const std::uint32_t before = crash_report_count();
  ExceptionPointers full{&record_, &host_};
  EXPECT_EQ(format_crash_report(&full).rfind("HOST EXCEPTION 0xE0000001 (GUEST TRAP)", 0), 0u);
  EXPECT_EQ(crash_report_count(), before + 1);
}

TEST(SignalTranslation, SignalsBecomeTheCodesTheReportNames) {
  alignas(16) ThreadContext uc{};
  const std::uint64_t sp = 0x7ffd00100000;
  uc.uc_mcontext.gregs[REG_RSP] = static_cast<greg_t>(sp);
  uc.uc_mcontext.gregs[REG_RIP] = 0x401000;
  struct Case {
    int signal;
    int code;
    std::uint64_t address;
    std::uint64_t err;
    std::uint32_t expect;
    std::uint64_t access;  // parameter 0 for memory faults
  };
  const Case cases[] = {
      {SIGSEGV, SEGV_MAPERR, 0, 0x6, kAccessViolation, 1},             // write to 0
      {SIGSEGV, SEGV_ACCERR, 0x5000, 0x4, kAccessViolation, 0},        // read
      {SIGSEGV, SEGV_ACCERR, 0x5000, 0x14, kAccessViolation, 8},       // instruction fetch
      {SIGSEGV, SEGV_MAPERR, sp - 8, 0x6, kStackOverflow, 1},          // push below sp
      {SIGBUS, BUS_ADRERR, 0x5000, 0x4, kAccessViolation, 0},
      {SIGILL, ILL_ILLOPN, 0, 0, kIllegalInstruction, 0},
      {SIGFPE, FPE_INTDIV, 0, 0, kIntegerDivideByZero, 0},
      {SIGFPE, FPE_FLTINV, 0, 0, kFloatInvalid, 0},
      {SIGTRAP, TRAP_BRKPT, 0, 0, kBreakpoint, 0},
      {SIGABRT, SI_TKILL, 0, 0, kFatalAppExit, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expect);
    siginfo_t info{};
    info.si_signo = c.signal;
    info.si_code = c.code;
    info.si_addr = reinterpret_cast<void*>(c.address);
    uc.uc_mcontext.gregs[REG_ERR] = static_cast<greg_t>(c.err);
    ExceptionRecord record;
    translate_signal(c.signal, &info, &uc, &record);
    EXPECT_EQ(record.code, c.expect);
    EXPECT_EQ(record.address, 0x401000u);
    if (c.signal == SIGSEGV || c.signal == SIGBUS) {
      ASSERT_EQ(record.parameter_count, 2u);
      EXPECT_EQ(record.parameters[0], c.access);
      EXPECT_EQ(record.parameters[1], c.address);
    }
  }
}

TEST(SignalTranslation, OnlyOwnQueuedAbortsCarryARuntimeCode) {
  siginfo_t info{};
  info.si_signo = SIGABRT;
  info.si_code = SI_QUEUE;
  info.si_pid = getpid();
  info.si_value.sival_int = static_cast<int>(kUntranslatedInstruction);
  EXPECT_EQ(raised_exception_code(&info), kUntranslatedInstruction);
  info.si_value.sival_int = static_cast<int>(0xE0000004u);
  EXPECT_EQ(raised_exception_code(&info), 0u);
  info.si_value.sival_int = static_cast<int>(kGuestTrap);
  info.si_pid = getpid() + 1;
  EXPECT_EQ(raised_exception_code(&info), 0u);
  info.si_pid = getpid();
  info.si_code = SI_USER;
  EXPECT_EQ(raised_exception_code(&info), 0u);
}

TEST(CrashPaths, DefaultPathSitsBesideTheExecutable) {
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  // The test binary has no extension: the whole name stays.
  EXPECT_EQ(default_crash_report_path(), exe + "_crash.txt");
  CrashHandlerOptions none;
  none.report_path = "";
  install_crash_handler(none);
  EXPECT_EQ(crash_report_path(), "");
  CrashHandlerOptions given;
  given.report_path = "/x/report.txt";
  install_crash_handler(given);
  EXPECT_EQ(crash_report_path(), "/x/report.txt");
  CrashHandlerOptions defaults;
  install_crash_handler(defaults);
  EXPECT_EQ(crash_report_path(), exe + "_crash.txt");
  uninstall_crash_handler();
  EXPECT_FALSE(crash_handler_installed());
}

struct Captured {
  std::vector<std::string> lines;
  std::string callback_text;
  int callbacks = 0;
};

void capture_line(int level, const char* line, void* user) {
  if (level == vexa::log::kError) static_cast<Captured*>(user)->lines.push_back(line);
}
void capture_report(const char* text, void* user) {
  auto* c = static_cast<Captured*>(user);
  c->callback_text = text;
  ++c->callbacks;
}

TEST(CrashPaths, EmitReachesLogFileAndCallback) {
  TempDir dir;
  vexa::log::Options log_options;
  const std::string log_path = dir.file("vexa.log");
  log_options.path = log_path.c_str();
  log_options.echo_stderr = false;
  vexa::log::init(log_options);
  Captured captured;
  vexa::log::set_sink(capture_line, &captured);

  CrashHandlerOptions options;
  const std::string report_path = dir.file("report.txt");
  options.report_path = report_path.c_str();
  options.terminate = false;
  options.callback = capture_report;
  options.user = &captured;
  install_crash_handler(options);
  emit_crash_report("first line\nsecond line\nlast piece");
  EXPECT_EQ(read_all(report_path), "first line\nsecond line\nlast piece");
  EXPECT_EQ(captured.callback_text, "first line\nsecond line\nlast piece");
  ASSERT_EQ(captured.lines.size(), 3u);
  EXPECT_NE(captured.lines[0].find("crash: first line"), std::string::npos);
  EXPECT_NE(captured.lines[2].find("crash: last piece"), std::string::npos);

  // No file for an empty path; log and callback still get it; an empty text
  // logs nothing.
  std::filesystem::remove(report_path);
  options.report_path = "";
  install_crash_handler(options);
  captured.lines.clear();
  emit_crash_report("only line\n");
  EXPECT_FALSE(std::filesystem::exists(report_path));
  EXPECT_EQ(captured.lines.size(), 1u);
  EXPECT_EQ(captured.callbacks, 2);
  captured.lines.clear();
  emit_crash_report("");
  EXPECT_TRUE(captured.lines.empty());
  uninstall_crash_handler();
  vexa::log::set_sink(nullptr, nullptr);
}

TEST(CrashPaths, AppendFormatNeverCuts) {
  std::string out = "a";
  const std::string long_text(1000, 'z');
  append_format(out, "<%s>%d", long_text.c_str(), 7);
  EXPECT_EQ(out, "a<" + long_text + ">7");
  append_format(out, "%s", "");
  EXPECT_EQ(out.size(), 1004u);
}

}  // namespace
