// Runs copies of the crash probe and checks how each crash ends: exit code,
// report file beside the executable, and what standard error says.
#include "probe_run.h"

namespace {

using crash_probe::ProbeRun;
using crash_probe::run_probe;
using crash_probe::starts_with;

TEST(CrashProbe, GuestTrapOnRegisteredThreadWritesReportBesideExecutable) {
  ProbeRun run = run_probe("trap-main");
  EXPECT_EQ(run.exit_code, 4);
  ASSERT_TRUE(run.report_written);
  // "HOST EXCEPTION 0xE0000001 (GUEST TRAP) at host address 0x<hex> on thread main (tid <n>)"
  const std::string head = "HOST EXCEPTION 0xE0000001 (GUEST TRAP) at host address 0x";
  ASSERT_TRUE(starts_with(run.report, head)) << run.report;
  size_t pos = head.size();
  size_t hex_end = run.report.find_first_not_of("0123456789abcdef", pos);
  ASSERT_NE(hex_end, pos) << run.report;
  const std::string mid = " on thread main (tid ";
  ASSERT_EQ(run.report.compare(hex_end, mid.size(), mid), 0) << run.report;
  pos = hex_end + mid.size();
  size_t tid_end = run.report.find_first_not_of("0123456789", pos);
  ASSERT_NE(tid_end, pos) << run.report;
  ASSERT_EQ(run.report.compare(tid_end, 2, ")\n"), 0)
      << run.report;
  EXPECT_NE(run.report.find("guest registers:\n  x0  0000000000001000   x1  0000000000001001   x2  0000000000001002\n"
                            "  x3  0000000000001003"),
            std::string::npos)
      << run.report;
  EXPECT_NE(run.report.find("  sp 0000007c00ff0000   tpidr 0000007e00001000   tpidrro 0000007e00002000\n"),
            std::string::npos);
  // The report also reaches standard error, after the trap's own log line.
  EXPECT_NE(run.err.find("GUEST TRAP: probe trap (0x42)"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("HOST EXCEPTION 0xE0000001 (GUEST TRAP)"), std::string::npos);
}

TEST(CrashProbe, ReportsOfOtherFaults) {
  struct Case {
    const char* scenario;
    const char* header;
    const char* must_contain;
  };
  const Case cases[] = {
      {"trap-unregistered", "HOST EXCEPTION 0xE0000001 (GUEST TRAP)",
       "on thread unregistered (tid "},
      {"unimpl", "HOST EXCEPTION 0xE0000002 (UNTRANSLATED INSTRUCTION)", "on thread main (tid "},
      {"null-write", "HOST EXCEPTION 0xC0000005 at host address", "\n  writing address 0x0\n"},
      {"illegal", "HOST EXCEPTION 0xC000001D at host address", "last guest function entered: (unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    // Without an extension the executable keeps its whole name.
    ProbeRun run = run_probe(c.scenario, "tsr_probe");
    EXPECT_EQ(run.exit_code, 4);
    EXPECT_TRUE(starts_with(run.report, c.header)) << run.report;
    EXPECT_NE(run.report.find(c.must_contain), std::string::npos) << run.report;
    if (std::string(c.scenario) != "unimpl") {
      EXPECT_NE(run.report.find("guest registers: (no guest context on this thread)\n"), std::string::npos);
    }
  }
}

TEST(CrashProbe, StackOverflowOnGuestThreadStillReports) {
  ProbeRun run = run_probe("overflow");
  EXPECT_EQ(run.exit_code, 4);
  ASSERT_TRUE(run.report_written) << run.err;
  EXPECT_TRUE(starts_with(run.report, "HOST EXCEPTION 0xC00000FD at host address")) << run.report;
  EXPECT_NE(run.report.find("on thread guest-7 (tid "), std::string::npos);
  EXPECT_NE(run.report.find("guest registers:\n  x0  0000000000001000"), std::string::npos);
}

TEST(CrashProbe, FaultInsideTheReportEndsWithTheExitCode) {
  for (const char* scenario : {"fault-in-report", "fault-in-report-noterm"}) {
    SCOPED_TRACE(scenario);
    ProbeRun run = run_probe(scenario);
    EXPECT_EQ(run.exit_code, 4);
    EXPECT_NE(run.err.find("vexa: second exception inside the crash handler, terminating\n"), std::string::npos)
        << run.err;
    // The file was written before the callback faulted.
    EXPECT_TRUE(run.report_written);
  }
}

// The crashing thread holds the log's mutex: the report must neither hang nor
// be lost.
TEST(CrashProbe, CrashWhileTheLogLockIsHeldStillReports) {
  ProbeRun run = run_probe("log-lock-held");
  EXPECT_EQ(run.exit_code, 4);
  ASSERT_TRUE(run.report_written);
  EXPECT_NE(run.report.find("\n  writing address 0x0\n"), std::string::npos);
  EXPECT_LT(run.seconds, 8.0);
}

// The report never finishes (its callback blocks) and a second thread faults
// meanwhile: the bound ends the process with the exit code.
TEST(CrashProbe, StuckReportEndsAfterItsBound) {
  ProbeRun run = run_probe("report-hangs");
  EXPECT_EQ(run.exit_code, 4);
  EXPECT_TRUE(run.report_written);
  EXPECT_NE(run.err.find("vexa: the crash report did not finish in time, terminating"), std::string::npos) << run.err;
  EXPECT_LT(run.seconds, 20.0);
}

TEST(CrashProbe, WithoutTerminateTheFaultTakesItsDefaultCourse) {
  ProbeRun run = run_probe("terminate-off");
  EXPECT_EQ(run.signal, SIGABRT);
  EXPECT_TRUE(run.report_written);

  ProbeRun gone = run_probe("uninstalled");
  EXPECT_EQ(gone.signal, SIGSEGV);
  EXPECT_FALSE(gone.report_written);
}

}  // namespace
