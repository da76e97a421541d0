// A stack overflow on a guest thread that the kernel started is reported
// like one on the main thread: the kernel gives every host thread it starts
// its alternate signal stack. The probe reserves the fixed guest addresses.
#include "probe_run.h"

namespace {

TEST(CrashProbeFixed, StackOverflowOnAKernelGuestThreadIsReported) {
  const crash_probe::ProbeRun run = crash_probe::run_probe("overflow-kthread");
  EXPECT_EQ(run.exit_code, 4) << "signal " << run.signal << "\n" << run.err;
  ASSERT_TRUE(run.report_written) << run.err;
  EXPECT_TRUE(crash_probe::starts_with(run.report, "HOST EXCEPTION 0xC00000FD at host address")) << run.report;
  EXPECT_NE(run.report.find("on thread guest-kt (tid "), std::string::npos) << run.report;
}

}  // namespace
