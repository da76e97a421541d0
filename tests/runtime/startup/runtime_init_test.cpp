// Runtime initialisation without the fixed guest address space, and the
// end-of-run summary.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/log.h"
#include "config/settings.h"
#include "startup/crash_handler.h"
#include "startup/runtime_init.h"
#include "runtime/config/temp_dir.h"

namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

// The message part of a log line ("[time L tid name] tag: message").
std::string message_of(const std::string& line) {
  std::size_t close = line.find("] ");
  return close == std::string::npos ? line : line.substr(close + 2);
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

class RuntimeInit : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    unsetenv("VEXA_INI");
    unsetenv("VEXA_SYSTEM_LANGUAGE");
    log_path_ = dir_.file("run.log");
    options_.settings_path = nullptr;
    options_.log_file = log_path_.c_str();
    options_.crash_handler = false;
    options_.watchdog = false;
    options_.memory_monitor = false;
    options_.address_space = false;
    options_.symbols = false;
    options_.services = false;
  }
  std::string log_text() {
    vexa::log::flush();
    return read_all(log_path_);
  }

  TempDir dir_;
  std::string log_path_;
  vexa::RuntimeInitOptions options_;
};

TEST_F(RuntimeInit, LogStartsWithAbiLineThenSettingsAndRunsOnce) {
  write_all(dir_.file("vexa.ini"), "[gfx]\nwidth = 1280\n");
  setenv("VEXA_INI", dir_.file("other.ini").c_str(), 1);
  options_.settings_path = "";  // empty: "vexa.ini", VEXA_INI not consulted
  ASSERT_TRUE(vexa::runtime_init(options_));
  EXPECT_TRUE(vexa::runtime_initialised());
  EXPECT_EQ(vexa::config::ini_path(), "vexa.ini");
  EXPECT_EQ(vexa::config::get_int("gfx", "width", 0), 1280);

  auto lines = lines_of(log_text());
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(message_of(lines[0]), "runtime: vexa starting (ABI dozuve/include/plexon/ctx, ABI version 3)");
  EXPECT_EQ(message_of(lines[1]), "config: file: 'vexa.ini'");
  EXPECT_EQ(message_of(lines[2]), "config: [system] language = '<none>', VEXA_SYSTEM_LANGUAGE = '<unset>'");
  // Then the settings dump, which lists the key just read.
  bool dumped = false;
  for (std::size_t i = 3; i < lines.size(); ++i) {
    dumped = dumped || message_of(lines[i]) == "config: [system] language = <none> (default)";
  }
  EXPECT_TRUE(dumped);

  ASSERT_TRUE(vexa::runtime_init(options_));
  EXPECT_EQ(count_of(log_text(), "vexa starting"), 1u);
}

TEST_F(RuntimeInit, SettingsFileChoice) {
  write_all(dir_.file("vexa.ini"), "[t]\nfrom = default\n");
  write_all(dir_.file("other.ini"), "[t]\nfrom = other\n");
  struct Case {
    const char* settings_path;
    const char* env;  // null: unset
    const char* expect;
  };
  const std::string other = dir_.file("other.ini");
  const Case cases[] = {
      {"", other.c_str(), "default"},
      {nullptr, "", "default"},
      {nullptr, other.c_str(), "other"},
      {nullptr, nullptr, "default"},
      {other.c_str(), nullptr, "other"},
  };
  for (const Case& c : cases) {
    if (c.env) setenv("VEXA_INI", c.env, 1);
    else unsetenv("VEXA_INI");
    options_.settings_path = c.settings_path;
    ASSERT_TRUE(vexa::runtime_init(options_));
    EXPECT_EQ(vexa::config::get_string("t", "from", "?"), c.expect);
    vexa::log_run_summary();  // back to uninitialised, so the next init runs again
    EXPECT_FALSE(vexa::runtime_initialised());
  }
}

TEST_F(RuntimeInit, LanguageLineShowsSettingAndRawVariable) {
  setenv("VEXA_SYSTEM_LANGUAGE", "fr", 1);
  ASSERT_TRUE(vexa::runtime_init(options_));
  EXPECT_NE(log_text().find("config: [system] language = 'fr', VEXA_SYSTEM_LANGUAGE = 'fr'"), std::string::npos);
}

TEST_F(RuntimeInit, SymbolsLineAndCrashHandlerFollowTheirSwitches) {
  options_.symbols = true;
  options_.crash_handler = true;
  ASSERT_TRUE(vexa::runtime_init(options_));
  EXPECT_NE(log_text().find("runtime: host symbols: no map next to the exe or in its PDB's folder: host frames show "
                            "module+offset only"),
            std::string::npos);
  EXPECT_TRUE(vexa::diag::crash_handler_installed());
  EXPECT_EQ(vexa::diag::crash_report_path(), vexa::diag::default_crash_report_path());
}

TEST_F(RuntimeInit, SummaryIsLoggedOnceAndOnlyAfterInit) {
  vexa::log_run_summary();  // before init: nothing
  ASSERT_TRUE(vexa::runtime_init(options_));
  vexa::log_run_summary();
  vexa::log_run_summary();
  const std::string text = log_text();
  EXPECT_EQ(count_of(text, "end-of-run summary:"), 1u);
  // The log puts the summary on one line.
  EXPECT_NE(text.find("runtime: end-of-run summary: svc: "), std::string::npos);
  EXPECT_NE(text.find(" hle: 0 thunks, 0 logging stubs (0 called) "), std::string::npos);
  EXPECT_FALSE(vexa::runtime_initialised());
}

TEST(RunSummary, RowsFromTheLiveSources) {
  const std::string summary = vexa::build_run_summary();
  auto lines = lines_of(summary);
  ASSERT_EQ(lines.size(), 7u) << summary;
  EXPECT_EQ(summary.back(), '\n');
  EXPECT_EQ(lines[0].rfind("svc: ", 0), 0u);
  EXPECT_EQ(lines[1], "ipc: no service requests");
  EXPECT_EQ(lines[2], "audio: no audio sink");
  EXPECT_EQ(lines[3], "hle: 0 thunks, 0 logging stubs (0 called)");
  EXPECT_EQ(lines[4], "lifted modules: 0, imports through the registry: 0, site hooks: 0 (calls: inline 0, mid 0, entry 0)");
  EXPECT_EQ(lines[5], "c++ exceptions: 0 raised, 0 resumed, 0 caught, 0 cleanup landings, 0 uncaught, 0 frames walked");
  EXPECT_EQ(lines[6], "lifted functions: 0, modules: 0, live threads: 0, handles open: 0");
}

TEST(RunSummary, StubRowsCountOnlyCalledLoggingStubs) {
  vexa::RunSummarySources s;
  s.svc_stats = "svc: 12 calls";
  s.ipc_stats = "sm:: 3 requests, 0 unhandled commands\nfsp-srv: 1 requests, 1 unhandled commands (stub)";
  s.audio = "sink null: written 1";
  s.hle = {{"nnA", 5, true}, {"nnB", 0, true}, {"nnC", 9, false}, {"nnD", 1, true}};
  s.hle_thunks = 4;
  s.lifted_modules = 3;
  s.registry_imports = 123;
  s.site_hooks = 2;
  s.inline_calls = 10;
  s.mid_calls = 20;
  s.entry_calls = 30;
  for (int i = 0; i < 6; ++i) s.eh[i] = static_cast<std::uint64_t>(i + 1);
  s.lifted_functions = 4000;
  s.loaded_modules = 5;
  s.live_threads = 7;
  s.open_handles = 42;
  EXPECT_EQ(vexa::format_run_summary(s),
            "svc: 12 calls\n"
            "sm:: 3 requests, 0 unhandled commands\nfsp-srv: 1 requests, 1 unhandled commands (stub)\n"
            "audio: sink null: written 1\n"
            "hle stub called 5x: nnA\n"
            "hle stub called 1x: nnD\n"
            "hle: 4 thunks, 3 logging stubs (2 called)\n"
            "lifted modules: 3, imports through the registry: 123, site hooks: 2 (calls: inline 10, mid 20, entry 30)\n"
            "c++ exceptions: 1 raised, 2 resumed, 3 caught, 4 cleanup landings, 5 uncaught, 6 frames walked\n"
            "lifted functions: 4000, modules: 5, live threads: 7, handles open: 42\n");
}

}  // namespace
