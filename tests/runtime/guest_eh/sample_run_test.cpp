// The sample title end to end: its catcher, thrower and fiber user run in a
// child process through the whole runtime.
#include <gtest/gtest.h>

#include <string>

#include "runtime/startup_main/child_run.h"

TEST(SampleTitle, CatchesItsThrowAndRunsItsFiber) {
  child::Folder dir;
  const std::string log = dir.file("vexa.log");
  const child::Run r = child::run(TSR_EXE_PATH,
                                  {"--exefs", TSR_EXEFS, "--gfx", "headless", "--addr", "0x7100001000", "--log", log},
                                  {"VEXA_INI=" + dir.file("vexa.ini")}, dir.path().string());
  const std::string text = child::read_file(log);
  ASSERT_EQ(r.status, 42) << r.err << text;
  EXPECT_NE(text.find("c++ exceptions: 1 raised, 0 resumed, 1 caught, 0 cleanup landings, 0 uncaught, 2 frames walked"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("starts (entry 0x7100001800, arg 0x5,"), std::string::npos) << text;
  EXPECT_NE(text.find("returned 0x0"), std::string::npos) << text;
  EXPECT_EQ(text.find("GUEST TRAP"), std::string::npos) << text;
}
