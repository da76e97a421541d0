// The sample title through the runtime: the headless run, its log and exit
// status, and the runs that end in a guest fault.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runtime/startup_main/child_run.h"

namespace {

namespace fs = std::filesystem;

struct Result {
  child::Run run;
  std::string log;
  std::string crash;  // tsr_crash.txt beside the executable, when written
  bool crash_written = false;
};

// A copy of tsr.exe in a folder of its own, so its crash report is its own.
Result run_sample(const std::string& address) {
  child::Folder dir;
  const std::string exe = dir.file("tsr.exe");
  fs::copy_file(TSR_EXE_PATH, exe);
  const std::string log = dir.file("vexa.log");
  Result r;
  r.run = child::run(exe, {"--exefs", TSR_EXEFS, "--gfx", "headless", "--addr", address, "--log", log},
                     {"VEXA_INI=" + dir.file("vexa.ini")}, dir.path().string());
  r.log = child::read_file(log);
  r.crash_written = fs::exists(dir.file("tsr_crash.txt"));
  r.crash = child::read_file(dir.file("tsr_crash.txt"));
  return r;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(SampleTitle, HeadlessRunEndsWith42) {
  const Result r = run_sample("0x7100001000");
  EXPECT_EQ(r.run.status, 42) << r.run.err;
  for (const char* line : {
           "boot: module main at 0x7100000000",
           "loader: registered lifted module main (index 1): 9 of 9 functions, 13 dynamic symbols, 0 resume pads, "
           "unwind tables yes",
           "loader: linked main: 7 relocations (relative 3, abs64 0, glob_dat 2, jump_slot 2, tls 0, unhandled 0); "
           "targets: own 0, other module 2, host data 0, hle 0, weak null 1, stub 1",
           "loader: main: import sample_missing has no host implementation: bound to a logging stub",
           "boot: entering guest at 0x7100001000 (x1 = main thread handle 0x",
           "hle: UNIMPLEMENTED import sample_missing called (call #1, lr=0x710000103c",
           "sm: sm: GetServiceHandle(fsp-srv)",
           "boot: the entry function returned (x0 = 0x2a)",
           "runtime: end-of-run summary:",
           "hle stub called 1x: sample_missing",
           // The default title's boot-parameter word and rtld flag hooks, its
           // memory-manager create and render-target rebuild hooks, the SDK
           // heap probes and the six memory-manager entry probes.
           "lifted modules: 3, imports through the registry: 8, site hooks: 12 (calls: inline 1",
       }) {
    EXPECT_TRUE(has(r.log, line)) << line << "\n" << r.log;
  }
  EXPECT_FALSE(r.crash_written);
}

TEST(SampleTitle, ExitStatusIsTheLowByteOfX0) {
  const Result r = run_sample("0x7100001400");
  EXPECT_EQ(r.run.status, 255) << r.run.err;
  EXPECT_TRUE(has(r.log, "the entry function returned (x0 = 0x1ff)")) << r.log;
}

TEST(SampleTitle, GuestTrapEndsWithACrashReport) {
  const Result r = run_sample("0x7100001200");
  EXPECT_EQ(r.run.status, 4) << r.run.err;
  EXPECT_TRUE(has(r.log, "GUEST TRAP: sample trap (0x1234)")) << r.log;
  EXPECT_TRUE(has(r.run.err, "GUEST TRAP: sample trap (0x1234)")) << r.run.err;
  ASSERT_TRUE(r.crash_written);
  EXPECT_TRUE(has(r.crash, "HOST EXCEPTION 0xE0000001 (GUEST TRAP)")) << r.crash;
  EXPECT_TRUE(has(r.crash, "  main tid=")) << r.crash;
}

TEST(SampleTitle, UntranslatedInstructionEndsWithACrashReport) {
  const Result r = run_sample("0x7100001300");
  EXPECT_EQ(r.run.status, 4) << r.run.err;
  EXPECT_TRUE(has(r.log, "UNTRANSLATED INSTRUCTION at 0x7100001300: d4200000 (brk #0)")) << r.log;
  ASSERT_TRUE(r.crash_written);
  EXPECT_TRUE(has(r.crash, "HOST EXCEPTION 0xE0000002 (UNTRANSLATED INSTRUCTION)")) << r.crash;
}

}  // namespace
