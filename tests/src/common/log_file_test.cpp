#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/logging/log.h"
#include "common_test_support.h"

namespace {

namespace fs = std::filesystem;

// Sends the debugger output (standard error here) to a file while it lives.
class StderrCapture {
public:
    explicit StderrCapture(fs::path file) : path_{std::move(file)} {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~StderrCapture() {
        Restore();
    }
    std::string Restore() {
        if (saved_ >= 0) {
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
            saved_ = -1;
        }
        return common_test::ReadFile(path_);
    }

private:
    fs::path path_;
    int saved_ = -1;
};

TEST(LogFile, PreviousRunIsKeptOneGeneration) {
    common_test::TempDir dir;
    const fs::path log_dir = dir.path() / "log";
    // Three starts, each in its own process, each leaving one line.
    for (int run = 1; run <= 3; ++run) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            common_test::StartLogging(dir.path(), false);
            LOG_INFO(Render_Vulkan, "run number {}", run);
            std::exit(0); // the exit-time clean-up closes the file
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0);
    }
    const std::string current = common_test::ReadFile(log_dir / "velm_log.txt");
    const std::string previous = common_test::ReadFile(log_dir / "velm_log.txt.old.txt");
    EXPECT_NE(current.find("run number 3\n"), std::string::npos);
    EXPECT_EQ(current.find("run number 2"), std::string::npos);
    EXPECT_NE(previous.find("run number 2\n"), std::string::npos);
    EXPECT_EQ(previous.find("run number 1"), std::string::npos);
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(log_dir)) {
        ++files;
    }
    EXPECT_EQ(files, 2u);
}

TEST(LogFile, LoginNameIsHiddenInTheFileOnly) {
    common_test::TempDir dir;
    ::setenv("LOGNAME", "alice", 1);
    common_test::StartLogging(dir.path());
    StderrCapture capture{dir.path() / "stderr.txt"};
    LOG_INFO(Render_Vulkan, "opened /home/alice/x and /home/alice/y, not /home/Alice/z");
    const std::string debugger = capture.Restore();
    const std::string file = common_test::LogText();
    EXPECT_NE(file.find("opened /home/user/x and /home/user/y, not /home/Alice/z\n"),
              std::string::npos);
    EXPECT_EQ(file.find("alice"), std::string::npos);
    EXPECT_NE(debugger.find("opened /home/alice/x and /home/alice/y"), std::string::npos);
}

TEST(LogFile, WithoutALoginNameLinesAreUnchanged) {
    common_test::TempDir dir;
    for (const char* variable : {"LOGNAME", "USERNAME", "USER"}) {
        ::unsetenv(variable);
    }
    common_test::StartLogging(dir.path());
    LOG_INFO(Render_Vulkan, "opened /home/alice/x as user");
    EXPECT_NE(common_test::LogText().find("opened /home/alice/x as user\n"), std::string::npos);
}

TEST(LogFile, LaterVariablesStandInForLogname) {
    common_test::TempDir dir;
    ::unsetenv("LOGNAME");
    ::setenv("USERNAME", "bob", 1);
    ::setenv("USER", "carol", 1);
    common_test::StartLogging(dir.path());
    LOG_INFO(Render_Vulkan, "bob and carol");
    EXPECT_NE(common_test::LogText().find("user and carol\n"), std::string::npos);
}

TEST(LogFile, ErrorLinesReachTheFileAtOnce) {
    common_test::TempDir dir;
    common_test::StartLogging(dir.path());
    const fs::path file = common_test::LogFilePath();
    LOG_INFO(Render_Vulkan, "quiet line");
    EXPECT_EQ(common_test::ReadFile(file).find("quiet line"), std::string::npos);
    LOG_ERROR(Render_Vulkan, "loud line");
    const std::string text = common_test::ReadFile(file); // no explicit flush
    EXPECT_NE(text.find("quiet line\n"), std::string::npos);
    EXPECT_NE(text.find("Render.Vulkan <Error>"), std::string::npos);
    EXPECT_NE(text.find("loud line\n"), std::string::npos);
}

TEST(LogFile, SizeLimitEndsTheFileAfterAWholeLine) {
    common_test::TempDir dir;
    common_test::StartLogging(dir.path());
    constexpr std::uint64_t limit = 104857600;
    const std::string filler(4000, 'f');
    {
        // 100 MiB of debugger output would flood the test log.
        StderrCapture quiet{"/dev/null"};
        for (int i = 0; i < 27000; ++i) {
            LOG_INFO(Render_Vulkan, "line {} {} end", i, filler);
        }
        LOG_CRITICAL(Render_Vulkan, "after the limit");
    }
    const std::string text = common_test::LogText();
    ASSERT_GT(text.size(), limit);
    ASSERT_EQ(text.back(), '\n');
    const auto last_start = text.rfind('\n', text.size() - 2) + 1;
    EXPECT_LE(last_start, limit); // the crossing line is the last one
    const std::string last_line = text.substr(last_start);
    EXPECT_NE(last_line.find(filler + " end\n"), std::string::npos);
    EXPECT_EQ(text.find("after the limit"), std::string::npos);
    EXPECT_LT(text.size(), limit + 5000);
}

TEST(LogFile, FailingFlushDoesNotRecurse) {
    common_test::TempDir dir;
    fs::create_directories(dir.path() / "log");
    // The log file name points at a device that refuses every write.
    fs::create_symlink("/dev/full", dir.path() / "log" / "velm_log.txt");
    StderrCapture capture{dir.path() / "stderr.txt"};
    common_test::StartLogging(dir.path());
    LOG_ERROR(Render_Vulkan, "cannot be stored");
    LOG_CRITICAL(Render_Vulkan, "still alive");
    Common::Log::FlushAll();
    const std::string debugger = capture.Restore();
    EXPECT_NE(debugger.find("still alive"), std::string::npos);
    EXPECT_NE(debugger.find(":Flush: Failed to flush the file at path=" +
                            (dir.path() / "log" / "velm_log.txt").string() +
                            ", ec_message=No space left on device\n"),
              std::string::npos)
        << debugger;
    EXPECT_TRUE(fs::is_symlink(dir.path() / "log" / "velm_log.txt"));
}

} // namespace
