#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <string>

#include <gtest/gtest.h>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/settings.h"
#include "common_test_support.h"

// The logging and the assertions as the renderer settings steer them.
namespace {

TEST(LogSettings, FilterTextComesFromTheSetting) {
    struct Case {
        const char* filter;
        bool vulkan_debug, vulkan_warning, core_info, core_trace;
    };
    common_test::TempDir dir;
    int run = 0;
    for (const Case& c : {Case{"", true, true, true, true},
                          Case{"Render.Vulkan:Debug *:Warning", false, true, false, false},
                          Case{"*:Warning Render.Vulkan:Debug", true, true, false, false}}) {
        const auto root = dir.path() / std::to_string(run++);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            Settings::holder.log_filter.SetValue(c.filter);
            common_test::StartLogging(root, /*everything=*/false);
            LOG_DEBUG(Render_Vulkan, "vulkan debug");
            LOG_WARNING(Render_Vulkan, "vulkan warning");
            LOG_INFO(Core, "core info");
            LOG_TRACE(Core, "core trace");
            const std::string log = common_test::LogText();
            const bool ok = (log.find("vulkan debug") != std::string::npos) == c.vulkan_debug &&
                            (log.find("vulkan warning") != std::string::npos) ==
                                c.vulkan_warning &&
                            (log.find("core info") != std::string::npos) == c.core_info &&
                            (log.find("core trace") != std::string::npos) == c.core_trace;
            ::_exit(ok ? 0 : 1);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "filter \"" << c.filter
                                                                   << "\"";
    }
}

TEST(LogSettings, FlushLineWritesEveryLineAtOnce) {
    common_test::TempDir dir;
    Settings::holder.flush_line.SetValue(true);
    common_test::StartLogging(dir.path());
    LOG_INFO(Render_Vulkan, "quiet but flushed");
    EXPECT_NE(common_test::ReadFile(common_test::LogFilePath()).find("quiet but flushed\n"),
              std::string::npos);
}

TEST(LogSettings, CensoringCanBeSwitchedOff) {
    common_test::TempDir dir;
    ::setenv("LOGNAME", "alice", 1);
    Settings::holder.censor_username.SetValue(false);
    common_test::StartLogging(dir.path());
    LOG_INFO(Render_Vulkan, "/home/alice/x");
    EXPECT_NE(common_test::LogText().find("/home/alice/x\n"), std::string::npos);
}

TEST(LogSettings, ExtendedLoggingRaisesTheLimit) {
    common_test::TempDir dir;
    Settings::holder.extended_logging.SetValue(true);
    common_test::StartLogging(dir.path());
    const std::string filler(4000, 'f');
    const int saved = ::dup(STDERR_FILENO);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, STDERR_FILENO);
    for (int i = 0; i < 27000; ++i) {
        LOG_INFO(Render_Vulkan, "line {} {}", i, filler);
    }
    LOG_INFO(Render_Vulkan, "past one hundred MiB");
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(null_fd);
    const std::string text = common_test::LogText();
    EXPECT_GT(text.size(), 104857600u);
    EXPECT_NE(text.find("past one hundred MiB\n"), std::string::npos);
}

TEST(LogSettings, DebugAssertsFlushThenBreak) {
    common_test::TempDir dir;
    Settings::holder.use_debug_asserts.SetValue(true);
    common_test::StartLogging(dir.path());
    const auto log_file = common_test::LogFilePath();
    EXPECT_EXIT(
        {
            LOG_INFO(Render_Vulkan, "before the check");
            ASSERT_MSG(false, "Invalid bytes_per_pixel={}", 3);
        },
        testing::KilledBySignal(SIGTRAP), "");
    const std::string log = common_test::ReadFile(log_file);
    EXPECT_NE(log.find("before the check\n"), std::string::npos);
    EXPECT_NE(log.find(": assert Invalid bytes_per_pixel=3\n"), std::string::npos);
}

} // namespace
