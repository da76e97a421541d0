// The runtime entry's command line, route file and window size rules.
#include "startup/startup_options.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "config/settings.h"
#include "startup/guest_bringup.h"

namespace {

using namespace vexa::startup;

struct Args {
  std::vector<std::string> text;
  std::vector<char*> argv;
  explicit Args(std::vector<std::string> a) : text(std::move(a)) {
    text.insert(text.begin(), "tsr.exe");
    for (auto& s : text) argv.push_back(s.data());
    argv.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(text.size()); }
};

bool parse(std::vector<std::string> a, StartOptions& o, std::string& fatal) {
  Args args(std::move(a));
  return parse_command_line(args.argc(), args.argv.data(), o, &fatal);
}

TEST(CommandLine, FailuresEndInTheUsageOrTheExefsRule) {
  const struct {
    std::vector<std::string> args;
    const char* fatal;
  } cases[] = {
      {{"--exefs", "x", "--bogus"}, kUsage},
      {{"--exefs", "x", "--gfx"}, kUsage},  // an option's value missing falls through
      {{"--exefs"}, kUsage},
      {{"--gfx", "headless"}, kExefsRequired},
      {{}, kExefsRequired},
  };
  for (const auto& c : cases) {
    StartOptions o;
    std::string fatal;
    EXPECT_FALSE(parse(c.args, o, fatal));
    EXPECT_EQ(fatal, c.fatal);
  }
}

TEST(CommandLine, ValuesLaterOccurrencesAndTrailingBackslash) {
  StartOptions o;
  std::string fatal;
  // The log path points into argv, which lives as long as the process.
  Args args({"--exefs", "a", "--exefs", "C:\\dump\\\\", "--link", "rtld", "--log", "run.log", "--entry", "main",
             "--addr", "0x7100001000", "--programs", "p.bin", "--force-prepare", "--game", "tsr", "--nvn", "x"});
  ASSERT_TRUE(parse_command_line(args.argc(), args.argv.data(), o, &fatal)) << fatal;
  EXPECT_EQ(o.exefs, "C:\\dump\\");  // one backslash removed, one stays
  EXPECT_EQ(o.link_mode, "rtld");
  EXPECT_STREQ(o.log_path, "run.log");
  EXPECT_EQ(o.entry_mode, "main");
  EXPECT_EQ(o.entry_address, 0x7100001000u);
  EXPECT_EQ(o.programs, "p.bin");
  EXPECT_TRUE(o.force_prepare);
  EXPECT_FALSE(o.prepare_only);

  StartOptions slash;
  ASSERT_TRUE(parse({"--exefs", "dump/", "--addr", "010"}, slash, fatal));
  EXPECT_EQ(slash.exefs, "dump/");
  EXPECT_EQ(slash.entry_address, 8u);  // leading 0: octal
}

TEST(CommandLine, PrepareShadersNeedsNoExefsAndRunsHeadless) {
  StartOptions o;
  std::string fatal;
  ASSERT_TRUE(parse({"--prepare-shaders", "--gfx", "window"}, o, fatal));
  Args args({"--prepare-shaders", "--gfx", "window"});
  parse_graphics_options(args.argc(), args.argv.data(), nullptr, o);
  EXPECT_TRUE(o.headless);
}

TEST(CommandLine, SecondPassGraphicsModeAndKestrinPath) {
  const struct {
    std::vector<std::string> args;
    const char* env;
    bool headless, kestrin;
  } cases[] = {
      {{"--gfx", "window", "--gfx", "headless"}, nullptr, true, false},
      {{"--gfx", "headless", "--gfx", "window"}, nullptr, false, false},
      {{"--gfx", "fancy"}, nullptr, false, false},
      {{"--nvn", "n2vel", "--gfx", "headless"}, nullptr, true, true},
      {{"--nvn", "other"}, nullptr, false, false},
      {{}, "n2vel", false, true},
      {{}, "N2VEL", false, false},
  };
  for (const auto& c : cases) {
    Args args(c.args);
    StartOptions o;
    parse_graphics_options(args.argc(), args.argv.data(), c.env, o);
    EXPECT_EQ(o.headless, c.headless) << args.text.size();
    EXPECT_EQ(o.kestrin, c.kestrin) << args.text.size();
  }
}

TEST(RouteFile, ButtonAndStickLinesParseOthersAreSkipped) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  std::fputs(
      "# a route\n"
      "  +1500 ZL\n"
      "  +1500 zl\n"
      "+1600\n"
      "-1700 PLUS\n"
      "L2000 -32767 0\n"
      "R2100 5\n"
      "R2200 7 -8\n"
      "X 1 2\n"
      "\t\n",
      f);
  std::rewind(f);
  const std::vector<RouteEvent> events = read_route(f);
  std::fclose(f);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].kind, 'B');
  EXPECT_EQ(events[0].time_ms, 1500);
  EXPECT_EQ(events[0].down, 1);
  EXPECT_EQ(events[0].mask, 256u);
  EXPECT_EQ(events[1].mask, 1024u);
  EXPECT_EQ(events[1].down, 0);
  EXPECT_EQ(events[2].kind, 'L');
  EXPECT_EQ(events[2].time_ms, 2000);
  EXPECT_EQ(events[2].x, -32767);
  EXPECT_EQ(events[2].y, 0);
  EXPECT_EQ(events[3].kind, 'R');
  EXPECT_EQ(events[3].y, -8);
}

TEST(Counter, NanosecondsWithoutOverflow) {
  EXPECT_EQ(counter_to_ns(10'000'000, 10'000'000), 1'000'000'000u);
  EXPECT_EQ(counter_to_ns(24'000'000ull * 1'000'000 + 12'000'000, 24'000'000), 1'000'000'500'000'000u);
  EXPECT_EQ(counter_to_ns(~0ull, 1'000'000'000), ~0ull);
}

TEST(WindowSize, SourcesAndDesktopRules) {
  const struct {
    WindowMode mode;
    int ini_w, ini_h, ctl_w, ctl_h, scr_w, scr_h;
    int w, h;
    const char* source;
  } cases[] = {
      {WindowMode::kWindowed, 0, 0, 0, 0, 3840, 2160, 2560, 1440, "auto display"},
      {WindowMode::kBorderless, 0, 0, 0, 0, 3840, 2160, 3840, 2160, "auto display"},
      {WindowMode::kExclusive, 1600, 900, 1920, 1080, 3840, 2160, 3840, 2160, "auto display"},
      {WindowMode::kWindowed, 1600, 0, 1920, 1080, 2560, 1440, 1920, 1080, "controls.ini"},
      {WindowMode::kWindowed, 1600, 0, 300, 200, 2560, 1440, 2560, 1440, "auto display"},
      {WindowMode::kWindowed, 1600, 900, 1920, 1080, 2560, 1440, 1600, 900, "[gfx] window_width/height"},
      {WindowMode::kWindowed, 0, 0, 0, 0, 100, 100, 1280, 720, "auto display"},
  };
  for (const auto& c : cases) {
    const WindowSize s = choose_window_size(c.mode, c.ini_w, c.ini_h, c.ctl_w, c.ctl_h, c.scr_w, c.scr_h);
    EXPECT_EQ(s.width, c.w);
    EXPECT_EQ(s.height, c.h);
    EXPECT_STREQ(s.source, c.source);
  }
  EXPECT_EQ(window_mode_of("borderless"), WindowMode::kBorderless);
  EXPECT_EQ(window_mode_of("Exclusive"), WindowMode::kWindowed);
}

TEST(LinkSettings, GuestRelinksOnlyForHostLinkingFromRtldWithoutAnAddress) {
  const struct {
    const char* link;
    const char* entry;
    std::uint64_t address;
    const char* relinks;
  } cases[] = {
      {"host", "rtld", 0, "1"},
      {"host", "rtld", 0x7100001000, "0"},
      {"rtld", "rtld", 0, "0"},
      {"host", "main", 0, "0"},
  };
  for (const auto& c : cases) {
    BringupOptions o;
    o.link_mode = c.link;
    o.entry_mode = c.entry;
    o.entry_address = c.address;
    store_link_settings(o);
    EXPECT_EQ(vexa::config::get_string("boot", "link", ""), c.link);
    EXPECT_EQ(vexa::config::get_string("boot", "guest_relinks", ""), c.relinks);
  }
}

}  // namespace
