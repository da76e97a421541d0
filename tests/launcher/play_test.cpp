// play, the game command and the watcher, with a stub game that records its
// arguments and environment, leaves report files and ends as each case asks.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "launcher_fixture.h"
#include "paths/paths.h"
#include "play/play.h"
#include "settings/launcher_settings.h"

namespace {

using namespace launcher_test;
using tsr_launcher::Config;
using tsr_launcher::Json;
using tsr_launcher::Outcome;
namespace play = tsr_launcher::play;

struct Recorder : tsr_launcher::EventSink {
  std::mutex mutex;
  std::vector<Json> statuses;
  std::vector<std::string> window;
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mutex);
    if (event == "game-status") statuses.push_back(payload);
  }
  void main_window(std::string_view op) override {
    std::lock_guard lock(mutex);
    window.emplace_back(op);
  }
};

constexpr const char* kStub =
    "#!/bin/sh\n"
    "printf '%s\\n' \"$@\" > argv.txt\n"
    "env > env.txt\n"
    "[ -f case.sh ] && . ./case.sh\n"
    "exit 0\n";

class PlayTest : public LauncherTest {
 protected:
  void SetUp() override {
    LauncherTest::SetUp();
    app.attach_shell(&rec, nullptr, nullptr);
  }
  void TearDown() override {
    wait_not_running();
    app.detach_shell();
    LauncherTest::TearDown();
  }

  // A release package in the install folder with chosen game files and a
  // finished set-up; the work folder is the install folder.
  fs::path package(bool minimize = false) {
    make_release_package();
    make_dump(root / "dump");
    Config c;
    c.dump_dir = (root / "dump").string();
    c.minimize_on_play = minimize;
    EXPECT_EQ(tsr_launcher::settings::save_launcher_settings(app, c), std::nullopt);
    const fs::path w = app.install;
    write_text(w / "setup/status.json", R"({"state":"done"})");
    write_text(w / "tsr.exe", kStub);
    fs::permissions(w / "tsr.exe", fs::perms::owner_all);
    return w;
  }

  Json wait_exited() {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lock(app.play.mutex);
        if (app.play.value.state == "exited") return play::to_json(app.play.value);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the game never ended";
    return Json();
  }
  void wait_not_running() {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lock(app.play.mutex);
        if (app.play.value.state != "running") return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  static std::string fail_text(const Outcome& o) { return o.ok ? "<answered " + o.value.dump() + ">" : o.error; }

  Recorder rec;
};

TEST_F(PlayTest, NewVexaIniHoldsTheRowsThatApply) {
  const fs::path w = package();
  ASSERT_TRUE(call("play").ok);
  wait_exited();
  const std::string f = [](const fs::path& p) { return tsr_launcher::paths::forward_slashes(p); }(w);
  EXPECT_EQ(read_text(w / "vexa.ini"),
            "; vexa.ini: settings of the Tarnwick Skyrun recomp runtime. The launcher writes the [fs] and [aoc] paths "
            "and the keys the settings page owns; every other line is left as it is.\n\n[fs]\nexefs = " + f +
                "/exefs\nromfs = " + tsr_launcher::paths::forward_slashes(root / "dump/romfs") + "\nmods = " + f +
                "/mods\nsave_dir = save\n\n[nvn]\nshader_cache = " + f +
                "/shader_cache/spirv\nbc7_cache = " + f +
                "/shader_cache/bc7\n\n[system]\nlanguage = auto\n\n[tsr]\nfps = 60\n\n[kestrin]\nupscaler = console\n"
                "vsync = fifo\n\n[play]\ncapture_mouse = false\n\n[am]\nresolution = \noperation_mode = docked\n\n"
                "[gfx]\nwindow_width = 0\nwindow_height = 0\n\n[log]\npath = vexa.log\n");
  EXPECT_TRUE(fs::is_directory(w / "save"));
  EXPECT_TRUE(fs::is_directory(w / "mods"));

  // An existing file keeps its other lines; OFF becomes console; a file with
  // nothing to change is not rewritten.
  write_text(w / "vexa.ini", "# mine\r\n[kestrin]\r\nupscaler = OFF ; was off\r\n");
  ASSERT_TRUE(call("play").ok);
  wait_exited();
  const std::string second = read_text(w / "vexa.ini");
  EXPECT_EQ(second.substr(0, 49), "# mine\r\n[kestrin]\r\nupscaler = console ; was off\r\n");
  EXPECT_EQ(second.find("[log]"), std::string::npos);
  const auto before = fs::last_write_time(w / "vexa.ini");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(call("play").ok);
  wait_exited();
  EXPECT_EQ(fs::last_write_time(w / "vexa.ini"), before);
}

TEST_F(PlayTest, RefusalsInOrder) {
  app.setup->status.state = "running";
  EXPECT_EQ(fail_text(call("play")), "Setup is running. Wait for it or pause it first.");
  app.setup->status.state = "";
  make_release_package();
  EXPECT_EQ(fail_text(call("play")), "Choose your game files first.");
  const fs::path w = package();
  fs::remove(w / "setup/status.json");
  EXPECT_EQ(fail_text(call("play")), "Setup is not finished: open Setup and press Set up.");
  write_text(w / "setup/status.json", R"({"state":"done"})");
  {
    std::lock_guard lock(app.play.mutex);
    app.play.value.state = "running";
  }
  EXPECT_EQ(fail_text(call("play")), "The game is already running.");
  EXPECT_TRUE(fs::exists(w / "vexa.ini"));  // written before the refusal
  {
    std::lock_guard lock(app.play.mutex);
    app.play.value.state = "exited";
  }
  fs::remove(w / "tsr.exe");
  EXPECT_EQ(fail_text(call("play")),
            "tsr.exe was not found at " + tsr_launcher::paths::forward_slashes(w / "tsr.exe") + ". Run Set up first.");

  // A folder in the place of vexa.ini is never replaced.
  fs::remove(w / "vexa.ini");
  fs::create_directories(w / "vexa.ini");
  EXPECT_EQ(fail_text(call("play")),
            "cannot read " + tsr_launcher::paths::forward_slashes(w / "vexa.ini") + ": Is a directory");
  EXPECT_TRUE(fs::is_directory(w / "vexa.ini"));
}

TEST_F(PlayTest, TwoQuickCallsStartOneGame) {
  const fs::path w = package();
  write_text(w / "case.sh", "sleep 1\n");
  std::vector<Outcome> got(2);
  std::thread a([&] { got[0] = call("play"); }), b([&] { got[1] = call("play"); });
  a.join();
  b.join();
  EXPECT_NE(got[0].ok, got[1].ok);
  EXPECT_EQ(fail_text(got[0].ok ? got[1] : got[0]), "The game is already running.");
  wait_exited();
}

TEST_F(PlayTest, GameCommandAndLaunchEnv) {
  const fs::path b = root / "base";
  write_text(b / "build/exefs-patched/main", "");
  write_text(b / "launch.env",
             "# comment\r\nVEXA_FS_ROMFS = /mine\r\nVEXA_INI=/other\r\nno equals here\r\nLD_PRELOAD=/evil.so\r\n"
             "PATH=/evil\r\nVEXA_X=a=b\r\n");
  write_text(b / "vexa.ini", "[system]\nlanguage =  de \n");
  auto cmd = play::game_command(b, b / "tsr.exe");
  ASSERT_EQ(cmd.args.size(), 8u);
  EXPECT_EQ(cmd.args[1], (b / "exefs").string());  // no m3_state.json: not the patched one
  EXPECT_EQ(std::vector<std::string>(cmd.args.begin() + 2, cmd.args.begin() + 7),
            (std::vector<std::string>{"--link", "host", "--gfx", "window", "--log"}));
  EXPECT_EQ(cmd.args[7].rfind((b / "work/logs/play-").string(), 0), 0u);
  EXPECT_TRUE(fs::is_directory(b / "work/logs"));
  std::map<std::string, std::string> env;
  for (const auto& [k, v] : cmd.env) env[k] = v;
  EXPECT_EQ(env["VEXA_FS_ROMFS"], "/mine");
  EXPECT_EQ(env["VEXA_INI"], (b / "vexa.ini").string());
  EXPECT_EQ(env["VEXA_X"], "a=b");
  EXPECT_EQ(env["VEXA_SYSTEM_LANGUAGE"], "de");
  EXPECT_EQ(env["VEXA_NVN_PRESENT_INTERVAL_HZ"], "60");
  EXPECT_EQ(env.count("LD_PRELOAD") + env.count("PATH") + env.count("VEXA_AOC_DIR"), 0u);
  EXPECT_EQ(play::read_launch_env(b / "launch.env").skipped, (std::vector<std::string>{"LD_PRELOAD", "PATH"}));

  write_text(b / "build/exefs-patched/m3_state.json", "{}");
  fs::create_directories(b / "dlc");
  cmd = play::game_command(b, b / "tsr.exe");
  EXPECT_EQ(cmd.args[1], (b / "build/exefs-patched").string());
  bool aoc = false;
  for (const auto& [k, v] : cmd.env) aoc = aoc || (k == "VEXA_AOC_DIR" && v == (b / "dlc").string());
  EXPECT_TRUE(aoc);
}

TEST_F(PlayTest, WatcherTurnsTheEndIntoAMessage) {
  const fs::path w = package(true);
  write_text(w / "launch.env", "LD_PRELOAD=/nonexistent.so\nVEXA_FS_ROMFS=/mine\n");
  ::setenv("QUIB_BUILD_CPU", "fma", 1);
  struct Case {
    const char* script;
    Json code;
    bool crashed;
    const char* message;
  } cases[] = {
      {"echo x > tsr_crash.txt; exit 0", 0, true, "tsr.exe exited normally."},
      {"echo x > vexa.log; exit 1", 1, true, "tsr.exe exited with code 1 (0x00000001)."},
      {": > tsr_fatal.txt; exit 4", 4, true,
       "tsr.exe stopped before the game started: it was built for a processor with features this one lacks "
       "(tsr_fatal.txt says which). Run Set up again: it builds the version of the game for this processor."},
      {"printf 'head\\n  a\\n\\tb  ' > tsr_fatal.txt; exit 3", 3, true, "a b"},
      {"printf 'LIKELY CAUSE: GPU hang\\r\\nmore' > tsr_crash.txt; exit 1", 1, true, "The game stopped: GPU hang"},
      {"printf 'LIKELY CAUSE:\\n' > tsr_crash.txt; exit 1", 1, true, "tsr.exe exited with code 1 (0x00000001)."},
      {"kill -KILL $$", nullptr, true, "tsr.exe was ended by the system."},
      {"exit 0", 0, false, "tsr.exe exited normally."},
  };
  for (const auto& c : cases) {
    for (const char* f : play::kReportFiles) fs::remove(w / f);
    write_text(w / "case.sh", std::string(c.script) + "\n");
    {
      std::lock_guard lock(rec.mutex);
      rec.statuses.clear();
      rec.window.clear();
    }
    ASSERT_TRUE(call("play").ok) << c.script;
    const Json end = wait_exited();
    EXPECT_EQ(end["code"], c.code) << c.script;
    EXPECT_EQ(end["crashed"], c.crashed) << c.script;
    EXPECT_EQ(end["message"], c.message) << c.script;
    std::lock_guard lock(rec.mutex);
    ASSERT_EQ(rec.statuses.size(), 3u);
    EXPECT_EQ(rec.statuses[0].dump(),
              R"({"state":"running","code":null,"crashed":false,"files":[],"message":"Starting tsr.exe..."})");
    EXPECT_EQ(rec.statuses[1]["message"].get<std::string>().rfind("tsr.exe started (process ", 0), 0u);
    EXPECT_EQ(rec.statuses[2].dump(), end.dump());
    EXPECT_EQ(rec.window, (std::vector<std::string>{"minimize", "restore", "focus"}));
  }
  ::unsetenv("QUIB_BUILD_CPU");
  const std::string env = read_text(w / "env.txt");
  EXPECT_EQ(env.find("LD_PRELOAD"), std::string::npos);
  EXPECT_NE(env.find("VEXA_FS_ROMFS=/mine\n"), std::string::npos);
  EXPECT_NE(env.find("VEXA_LAUNCHER_DIR=" + app.install.string() + "\n"), std::string::npos);
  EXPECT_EQ(read_text(w / "argv.txt").substr(0, 8), "--exefs\n");
  EXPECT_EQ(call("game_status").value, wait_exited());
}

TEST_F(PlayTest, StaleReportFilesAreNotFresh) {
  const fs::path w = package();
  write_text(w / "tsr_fatal.txt", "head\nold failure\n");
  const auto old = fs::last_write_time(w / "tsr_fatal.txt") - std::chrono::seconds(3);
  fs::last_write_time(w / "tsr_fatal.txt", old);
  write_text(w / "case.sh", "exit 2\n");
  ASSERT_TRUE(call("play").ok);
  const Json end = wait_exited();
  EXPECT_EQ(end["files"].dump(), R"([{"name":"tsr_fatal.txt","fresh":false}])");
  EXPECT_EQ(end["message"], "tsr.exe exited with code 2 (0x00000002).");
}

// A checkout runs its run script through /bin/sh with "-60"; the exit code is
// the script's.
TEST_F(PlayTest, CheckoutRunsTheRunScript) {
  const fs::path repo = make_repo(root / "repo");
  make_dump(root / "dump");
  Config c;
  c.repo_dir = repo.string();
  c.dump_dir = (root / "dump").string();
  ASSERT_EQ(tsr_launcher::settings::save_launcher_settings(app, c), std::nullopt);
  const fs::path w = repo / "work/play";
  write_text(w / "setup/status.json", R"({"state":"done"})");
  write_text(tsr_launcher::paths::built_game_exe(repo), "");
  write_text(repo / "tools/run/play-tsr.sh", "printf '%s\\n' \"$0\" \"$@\" > argv.txt\nexit 7\n");
  ASSERT_TRUE(call("play").ok);
  const Json end = wait_exited();
  EXPECT_EQ(end["code"], 7);
  EXPECT_EQ(read_text(w / "argv.txt"), (repo / "tools/run/play-tsr.sh").string() + "\n-60\n");
  EXPECT_NE(read_text(w / "vexa.ini").find("exefs = " + tsr_launcher::paths::forward_slashes(repo / "game/dump/exefs")),
            std::string::npos);
}

TEST_F(PlayTest, OpenGameFile) {
  std::vector<std::string> opened;
  tsr_launcher::paths::set_opener([&](const fs::path& p) -> std::optional<std::string> {
    opened.push_back(p.string());
    return std::nullopt;
  });
  const fs::path w = package();
  for (const char* bad : {"VEXA.LOG", "../vexa.log", "x/vexa.log"})
    EXPECT_EQ(fail_text(call("open_game_file", {{"name", bad}})), "That file cannot be opened from here.");
  EXPECT_EQ(fail_text(call("open_game_file", {{"name", "vexa.log"}})), "vexa.log does not exist.");
  write_text(w / "vexa.log", "");
  EXPECT_TRUE(call("open_game_file", {{"name", "vexa.log"}}).ok);
  tsr_launcher::paths::set_opener(nullptr);
  EXPECT_EQ(opened, (std::vector<std::string>{(w / "vexa.log").string()}));
}

// The shader-cache fill takes its programs from the install, never from the
// work folder.
TEST_F(PlayTest, ShaderCacheFillIgnoresPlantedTools) {
  make_release_package();
  const fs::path w = root / "work";
  make_dump(root / "dump");
  Config c;
  c.dump_dir = (root / "dump").string();
  c.game_dir = w.string();
  ASSERT_EQ(tsr_launcher::settings::save_launcher_settings(app, c), std::nullopt);
  write_text(w / "setup/status.json", R"({"state":"done"})");
  write_text(w / "tsr.exe", kStub);
  fs::permissions(w / "tsr.exe", fs::perms::owner_all);
  write_text(w / "work/missing/code_1.bin", "");
  for (const char* f : {"tools/python/bin/python3", "tools/shader-cache/build_cache.py", "tools/spirv_harness/spirv_harness"}) {
    write_text(w / f, "#!/bin/sh\ntouch " + (root / "planted-ran").string() + "\n");
    fs::permissions(w / f, fs::perms::owner_all);
  }
  ASSERT_TRUE(call("play").ok);
  wait_exited();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(root / "planted-ran"));
  EXPECT_FALSE(fs::exists(w / "work/logs/fill-cache.log"));
}

}  // namespace
