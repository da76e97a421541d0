// A --prepare-shaders run of the sample title ends with the preparation's
// outcome as its exit status.
#include <gtest/gtest.h>

#include "runtime/startup_main/child_run.h"

namespace {

TEST(PrepareRun, AFailedPreparationEndsTheRunWithStatusOne) {
  child::Folder dir;
  // No NVN back end runs in this build, so the preparation fails.
  const child::Run r = child::run(TSR_EXE_PATH, {"--prepare-shaders", "--log", dir.file("run.log")}, {}, dir.path());
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("shader prepare failed: the graphics back end is not running\n"), std::string::npos) << r.err;
}

}  // namespace
