#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/assert.h"
#include "common_test_support.h"

namespace {

int Checked(int value) {
    ASSERT(value + 1 == 3);
    ASSERT_MSG(value != 5, "Invalid swizzle={}", value);
    return value * 10;
}

[[noreturn]] void NeverHere(int format) {
    UNREACHABLE_MSG("Unimplemented format={}", format);
}

TEST(Assert, FailedAssertionLogsOneCriticalLineAndContinues) {
    common_test::TempDir dir;
    common_test::StartLogging(dir.path());
    EXPECT_EQ(Checked(2), 20); // passes: nothing logged
    EXPECT_EQ(Checked(7), 70);
    EXPECT_EQ(Checked(5), 50);
    const std::string log = common_test::LogText();
    EXPECT_EQ(common_test::Count(log, "Debug <Critical> common/assert_test.cpp:"), 3u) << log;
    EXPECT_EQ(common_test::Count(log, ":operator(): " __FILE__ ": assert value + 1 == 3\n"), 2u);
    EXPECT_EQ(common_test::Count(log, ":operator(): " __FILE__ ": assert Invalid swizzle=5\n"),
              1u);
}

TEST(Assert, UnreachableThrowsOnlyInsideAScopeOfThisThread) {
    common_test::TempDir dir;
    common_test::StartLogging(dir.path());
    {
        Common::FatalAssertScope scope;
        EXPECT_THROW(NeverHere(3), Common::FatalAssertError);
        {
            Common::FatalAssertScope nested;
            EXPECT_THROW(NeverHere(4), Common::FatalAssertError);
        }
        EXPECT_THROW(NeverHere(5), Common::FatalAssertError);
    }
    EXPECT_NE(common_test::LogText().find(":NeverHere: " __FILE__
                                          ": unreachable Unimplemented format=3\n"),
              std::string::npos);

    // A scope on this thread does not protect another thread.
    EXPECT_DEATH(
        {
            Common::FatalAssertScope scope;
            std::thread([] { NeverHere(8); }).join();
        },
        "");
    // Outside any scope: the process ends, and the line reached the file first.
    EXPECT_DEATH(NeverHere(9), "");
    EXPECT_DEATH(UNREACHABLE(), "");
    const std::string log = common_test::ReadFile(common_test::LogFilePath());
    EXPECT_NE(log.find("unreachable Unimplemented format=8\n"), std::string::npos);
    EXPECT_NE(log.find("unreachable Unimplemented format=9\n"), std::string::npos);
    EXPECT_NE(log.find("Debug <Critical> common/assert_test.cpp:"), std::string::npos);
    EXPECT_NE(log.find(": " __FILE__ ": unreachable \n"), std::string::npos);
}

} // namespace
