#include <atomic>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/logging/backend.h"
#include "common/logging/filter.h"
#include "common/logging/log.h"
#include "common/logging/text_formatter.h"
#include "common_test_support.h"

namespace {

using Common::Log::Class;
using Common::Log::Filter;
using Common::Log::Level;

TEST(LogNames, ClassesAndLevels) {
    EXPECT_STREQ(Common::Log::GetLogClassName(Class::Log), "Log");
    EXPECT_STREQ(Common::Log::GetLogClassName(Class::Common_Filesystem), "Common.Filesystem");
    EXPECT_STREQ(Common::Log::GetLogClassName(Class::Service_Nvnflinger), "Service.Nvnflinger");
    EXPECT_STREQ(Common::Log::GetLogClassName(Class::Render_Vulkan), "Render.Vulkan");
    EXPECT_STREQ(Common::Log::GetLogClassName(Class::WebService), "WebService");
    EXPECT_EQ(static_cast<int>(Class::Render_Vulkan), 85);
    EXPECT_EQ(static_cast<int>(Class::WebService), 98);
    EXPECT_STREQ(Common::Log::GetLogClassName(static_cast<Class>(99)), "?");
    EXPECT_STREQ(Common::Log::GetLevelName(Level::Critical), "Critical");
    EXPECT_STREQ(Common::Log::GetLevelName(static_cast<Level>(6)), "?");
}

TEST(LogFilter, RulesApplyInOrder) {
    struct Case {
        const char* text;
        Level vulkan;   // lowest level that passes for Render.Vulkan
        Level other;    // ... and for Core
    };
    const std::vector<Case> cases{
        {"*:Info", Level::Info, Level::Info},
        {"Render.Vulkan:Debug *:Warning", Level::Warning, Level::Warning},
        {"*:Warning Render.Vulkan:Debug", Level::Debug, Level::Warning},
        {"", Level::Trace, Level::Trace},
        {"   *:Error    Core:Trace  ", Level::Error, Level::Trace},
        {"*:Critical nonsense Core:Bogus Render.Vulkan:Info", Level::Info, Level::Critical},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Filter filter;
        Common::Log::ParseFilterString(filter, c.text);
        EXPECT_EQ(filter.levels[static_cast<std::size_t>(Class::Render_Vulkan)], c.vulkan);
        EXPECT_EQ(filter.levels[static_cast<std::size_t>(Class::Core)], c.other);
        EXPECT_FALSE(filter.CheckMessage(static_cast<Class>(200), Level::Critical));
    }
}

TEST(LogFilter, BadRulesLogTheirTextAndTheRestStillApply) {
    common_test::TempDir dir;
    common_test::StartLogging(dir.path());
    Filter filter;
    Common::Log::ParseFilterString(filter,
                                   "Core render.vulkan:Info Render.Vulkan:info :Info Core:Error");
    EXPECT_EQ(filter.levels[static_cast<std::size_t>(Class::Core)], Level::Error);
    EXPECT_EQ(filter.levels[static_cast<std::size_t>(Class::Render_Vulkan)], Level::Trace);

    const std::string log = common_test::LogText();
    EXPECT_NE(log.find("Log <Error> common/logging/filter.cpp:"), std::string::npos);
    EXPECT_NE(log.find(":ParseFilterRule: Invalid log filter. Must specify a log level after "
                       "`:`: Core\n"),
              std::string::npos);
    EXPECT_NE(log.find(":ParseFilterRule: Unknown log class in filter: render.vulkan:Info\n"),
              std::string::npos);
    EXPECT_NE(log.find(":ParseFilterRule: Unknown log level in filter: Render.Vulkan:info\n"),
              std::string::npos);
    EXPECT_NE(log.find(":ParseFilterRule: Unknown log class in filter: :Info\n"),
              std::string::npos);
}

TEST(LogFilter, DefaultFilterDropsDebug) {
    common_test::TempDir dir;
    common_test::StartLogging(dir.path(), /*everything=*/false);
    LOG_DEBUG(Render_Vulkan, "debug entry {}", 1);
    LOG_INFO(Render_Vulkan, "info entry {}", 2);
    LOG_TRACE(Core, "trace entry");
    const std::string log = common_test::LogText();
    EXPECT_EQ(log.find("debug entry"), std::string::npos);
    EXPECT_EQ(log.find("trace entry"), std::string::npos);
    EXPECT_NE(log.find("Render.Vulkan <Info> common/logging_test.cpp:"), std::string::npos);
    EXPECT_NE(log.find(":TestBody: info entry 2\n"), std::string::npos);
}

TEST(LogLine, FormatAndSourcePathCut) {
    const char* message = "hello";
    Common::Log::Entry entry{};
    entry.message = message;
    entry.message_length = 5;
    entry.log_class = Class::Render_Vulkan;
    entry.log_level = Level::Info;
    entry.filename = "video_core/a.cpp";
    entry.function = "Draw";
    entry.line_num = 42;

    entry.timestamp = 12034567;
    EXPECT_EQ(Common::Log::FormatLogLine(entry),
              "[  12.034567] Render.Vulkan <Info> video_core/a.cpp:42:Draw: hello\n");
    entry.timestamp = 1234500000;
    EXPECT_EQ(Common::Log::FormatLogLine(entry).substr(0, 14), "[1234.500000] ");
    entry.timestamp = 789;
    EXPECT_EQ(Common::Log::FormatLogLine(entry).substr(0, 14), "[   0.000789] ");
    entry.filename = nullptr;
    EXPECT_EQ(Common::Log::FormatLogLine(entry), "");

    struct Cut {
        const char* in;
        const char* out;
    };
    for (const Cut& c : {Cut{"C:/x/proj/src/video_core/a.cpp", "video_core/a.cpp"},
                         Cut{"C:\\x\\src\\core\\b.cpp", "core\\b.cpp"},
                         Cut{"lib/../include/c.h", "include/c.h"},
                         Cut{"..\\d.cpp", "d.cpp"},
                         Cut{"/a/src/b/src/c.cpp", "c.cpp"},
                         Cut{"/usr/include/e.h", "/usr/include/e.h"}}) {
        EXPECT_STREQ(Common::Log::TrimSourcePath(c.in), c.out) << c.in;
    }
}

std::atomic<std::int64_t> fake_now{0};
std::int64_t FakeClock() {
    return fake_now.load();
}

TEST(LogLine, WrittenLineUsesTheElapsedTime) {
    Common::Log::SetClockForTesting(&FakeClock);
    fake_now = 5'000'000'000;
    common_test::TempDir dir;
    common_test::StartLogging(dir.path());
    fake_now = 5'000'000'000 + 12'034'567'891;
    const unsigned line = __LINE__ + 1;
    LOG_WARNING(Render_Vulkan, "frame {} took {}ms", 7, 16);
    fake_now = 5'000'000'000 + 1'234'500'000'000;
    LOG_ERROR(Core, "late");
    const std::string log = common_test::LogText();
    EXPECT_NE(log.find("[  12.034567] Render.Vulkan <Warning> common/logging_test.cpp:" +
                       std::to_string(line) + ":TestBody: frame 7 took 16ms\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[1234.500000] Core <Error> "), std::string::npos) << log;
    Common::Log::SetClockForTesting(nullptr);
}

TEST(LogLine, LongMessagesAreNeverCut) {
    common_test::TempDir dir;
    common_test::StartLogging(dir.path());
    for (const std::size_t length : {510u, 511u, 512u, 5000u}) {
        const std::string text(length - 1, 'x');
        LOG_INFO(Render_Vulkan, "{}|", text);
    }
    const std::string log = common_test::LogText();
    for (const std::size_t length : {510u, 511u, 512u, 5000u}) {
        EXPECT_NE(log.find(": " + std::string(length - 1, 'x') + "|\n"), std::string::npos)
            << length;
    }
}

TEST(LogLifecycle, EntriesBeforeInitializeAreDroppedAndReinitializeWarns) {
    common_test::TempDir dir;
    LOG_CRITICAL(Render_Vulkan, "too early");
    common_test::StartLogging(dir.path());
    LOG_INFO(Render_Vulkan, "first");
    const auto first_file = common_test::LogFilePath();
    Common::Log::Initialize();
    LOG_INFO(Render_Vulkan, "second");
    const std::string flushed = common_test::LogText();
    EXPECT_EQ(flushed.find("too early"), std::string::npos);
    EXPECT_NE(flushed.find("Log <Warning> common/logging/backend.cpp:"), std::string::npos);
    EXPECT_NE(flushed.find(":Initialize: Reinitializing logging backend\n"), std::string::npos);
    // The first file stays open and keeps receiving lines.
    EXPECT_NE(flushed.find("first"), std::string::npos);
    EXPECT_NE(flushed.find("second"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(first_file.string() + ".old.txt"));
}

TEST(LogLifecycle, ManyThreadsWriteWholeLines) {
    common_test::TempDir dir;
    common_test::StartLogging(dir.path());
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 500; ++i) {
                LOG_INFO(Render_Vulkan, "thread {} line {} {}", t, i, std::string(100, 'a' + t));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const std::string log = common_test::LogText();
    std::istringstream lines{log};
    std::string line;
    std::size_t count = 0;
    while (std::getline(lines, line)) {
        if (line.find("thread ") == std::string::npos) {
            continue;
        }
        ++count;
        const auto t = line[line.find("thread ") + 7] - '0';
        EXPECT_NE(line.find(std::string(100, static_cast<char>('a' + t))), std::string::npos);
    }
    EXPECT_EQ(count, 8u * 500u);
}

} // namespace
