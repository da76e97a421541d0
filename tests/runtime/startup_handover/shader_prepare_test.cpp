#include "startup/shader_prepare.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <SDL2/SDL.h>

#include "runtime/guest/log_capture.h"
#include "runtime/window/test_window.h"
#include "title/game_profile.h"
#include "standins/standin_controls.h"
#include "title/title_selection.h"

namespace {

using vexa::nvn::ShaderPrepareOptions;
using vexa::nvn::ShaderPrepareResult;

bool eventually(const std::function<bool()>& condition) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return condition();
}

constexpr const char* kFirstTitle = "prepare test";

// A hidden game window (under Xvfb): the preparation polls its events and
// writes its title.
class ShaderPrepare : public testing::Test {
 protected:
  void SetUp() override {
    vexa::platform::WindowOptions window;
    window.title = kFirstTitle;
    window.width = 320;
    window.height = 240;
    window.hidden = true;
    ASSERT_TRUE(open_test_window(window)) << "needs a display (xvfb-run): " << SDL_GetError();
  }
  void TearDown() override { vexa::platform::shutdown(); }
};

std::string window_title() { return SDL_GetWindowTitle(vexa::platform::sdl_window()); }

// Waits until the polling loop has gone round `rounds` more times, so that
// whatever it does for the current count has been done.
bool polled(std::uint64_t rounds) {
  const std::uint64_t ticks = vexa::standin::frame_ticks();
  return eventually([&] { return vexa::standin::frame_ticks() >= ticks + rounds; });
}

TEST_F(ShaderPrepare, AnUpToDateListIsReportedWithoutWorkOrTitleChange) {
  LogCapture log;
  ShaderPrepareOptions seen;
  vexa::standin::set_prepare_script([&](const ShaderPrepareOptions& o, ShaderPrepareResult& r) {
    seen = o;
    r.programs = 812;
    r.up_to_date = o.use_state;
    return true;
  });
  bool cancelled = true;
  EXPECT_TRUE(run_shader_prepare(true, false, "lists/p.bin", &cancelled));
  EXPECT_FALSE(cancelled);
  EXPECT_EQ(seen.programs, "lists/p.bin");
  EXPECT_TRUE(seen.use_state);
  EXPECT_FALSE(seen.force);
  EXPECT_EQ(seen.workers, 0u);
  EXPECT_TRUE(seen.progress);
  EXPECT_EQ(log.messages("zm4"), std::vector<std::string>{"shader prepare: cache already up to date (812 programs)"});
  EXPECT_EQ(window_title(), kFirstTitle);

  testing::internal::CaptureStderr();
  EXPECT_TRUE(run_shader_prepare(false, false, "", nullptr));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "shader prepare: already ready (812 programs)\n");

  // Forced: the state record is not consulted and the whole list is done.
  testing::internal::CaptureStderr();
  EXPECT_TRUE(run_shader_prepare(false, true, "", nullptr));
  EXPECT_FALSE(seen.use_state);
  EXPECT_TRUE(seen.force);
  EXPECT_EQ(log.messages("zm4").back(), "shader prepare: done (0/812 prepared, 0 parts, 0.00 s)");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "shader prepare: 0/812 prepared, 0 missing, 0 failed, 0 parts in 0.00 s\n");
}

TEST_F(ShaderPrepare, ProgressIsLoggedOncePerThousandAndAtTheEndWithManyReporters) {
  LogCapture log;
  constexpr std::uint64_t kTotal = 2500;
  vexa::standin::set_prepare_script([&](const ShaderPrepareOptions& o, ShaderPrepareResult& r) {
    std::atomic<std::uint64_t> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 8; ++w)
      workers.emplace_back([&] {
        for (std::uint64_t d; (d = next.fetch_add(1) + 1) <= kTotal;) o.progress(d, kTotal);
        o.progress(kTotal, kTotal);  // every worker reports the final count
      });
    for (auto& t : workers) t.join();
    r.programs = kTotal;
    r.prepared = kTotal - 3;
    r.failed = 3;
    r.parts = 7;
    r.seconds = 1.5;
    return true;
  });
  testing::internal::CaptureStderr();
  EXPECT_FALSE(run_shader_prepare(false, false, "", nullptr));  // failures fail the run
  const std::string err = testing::internal::GetCapturedStderr();

  // Reporters log from their own threads, so the lines may come in any order.
  std::vector<unsigned long long> reported;
  for (const auto& line : log.messages("zm4", " programs")) {
    unsigned long long d = 0, t = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "shader prepare: %llu / %llu programs", &d, &t), 2) << line;
    EXPECT_EQ(t, kTotal);
    reported.push_back(d);
  }
  std::sort(reported.begin(), reported.end());
  ASSERT_EQ(reported.size(), 3u) << err;
  EXPECT_GE(reported[0], 1000u);
  EXPECT_LT(reported[0], 2000u);
  EXPECT_GE(reported[1], reported[0] + 1000);
  EXPECT_LT(reported[1], kTotal);
  EXPECT_EQ(reported[2], kTotal);
  EXPECT_NE(err.find("shader prepare: 2500 / 2500\n"), std::string::npos);
  EXPECT_NE(err.find("shader prepare: 2497/2500 prepared, 0 missing, 3 failed, 7 parts in 1.50 s\n"),
            std::string::npos);
  EXPECT_GE(vexa::standin::frame_ticks(), kTotal);
}

TEST_F(ShaderPrepare, TheTitleFollowsTheCountAndIsRestored) {
  vexa::use_builtin_profile();
  const std::string game = vexa::title::profile_display_title();
  const std::string quarter = game + " - Preparing Shaders 25% (500 / 2000)";
  const std::string most = game + " - Preparing Shaders 75% (1500 / 2000)";
  bool in_time = true;
  std::string first, second;
  vexa::standin::set_prepare_script([&](const ShaderPrepareOptions& o, ShaderPrepareResult& r) {
    o.progress(500, 2000);
    in_time &= polled(2);
    first = window_title();
    // Several polls of the window while the count stands still.
    in_time &= polled(3);
    EXPECT_EQ(window_title(), first);
    o.progress(1500, 2000);
    in_time &= polled(2);
    second = window_title();
    r.programs = 2000;
    r.prepared = 2000;
    return true;
  });
  EXPECT_TRUE(run_shader_prepare(true, false, "", nullptr));
  EXPECT_TRUE(in_time);
  EXPECT_EQ(first, quarter);
  EXPECT_EQ(second, most);
  EXPECT_EQ(window_title(), game);
}

TEST_F(ShaderPrepare, ClosingTheWindowCancels) {
  LogCapture log;
  vexa::standin::set_prepare_script([](const ShaderPrepareOptions& o, ShaderPrepareResult& r) {
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    SDL_PushEvent(&quit);
    std::uint64_t d = 0;
    const bool stopped = eventually([&] { return !o.progress(++d % 1000, 1000); });
    r.programs = 1000;
    r.prepared = d % 1000;
    r.cancelled = stopped;
    return true;
  });
  bool cancelled = false;
  EXPECT_FALSE(run_shader_prepare(true, false, "", &cancelled));
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(log.messages("zm4", "shader prepare: cancelled (").size(), 1u);
}

TEST_F(ShaderPrepare, AMissingListIsSkippedOnlyWhenInteractive) {
  struct Case {
    bool interactive;
    const char* error;  // null: the stand-in's "not running"
    bool result;
    std::string line;
  };
  const Case cases[] = {
      {true, "cannot open lists/programs.bin", true, "shader prepare: skipped (cannot open lists/programs.bin)"},
      {false, "cannot open lists/programs.bin", false, "shader prepare failed: cannot open lists/programs.bin"},
      {true, "cannot open", false, "shader prepare failed: cannot open"},
      {true, nullptr, false, "shader prepare failed: the graphics back end is not running"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    if (c.error) {
      const std::string error = c.error;
      vexa::standin::set_prepare_script([error](const ShaderPrepareOptions&, ShaderPrepareResult& r) {
        r.error = error;
        return false;
      });
    } else {
      vexa::standin::set_prepare_script(nullptr);
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_shader_prepare(c.interactive, false, "", nullptr), c.result) << c.line;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.messages("zm4"), std::vector<std::string>{c.line});
    // Only a run without a window prints its own line (the log echoes
    // warnings with a prefix of its own).
    std::istringstream lines(err);
    bool printed = false;
    for (std::string l; std::getline(lines, l);) printed |= l == c.line;
    EXPECT_EQ(printed, !c.interactive) << err;
  }
}

}  // namespace
