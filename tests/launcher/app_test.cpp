#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cstdio>
#include <thread>
#include <variant>

#include "commands/task_runtime.h"
#include "launcher_fixture.h"
#include "process/process.h"

namespace launcher_test {
namespace {

using tsr_launcher::busy_guard;

TEST_F(LauncherTest, BusyGuardChecksTheGameFirst) {
  const struct {
    const char* play;
    const char* setup;
    std::optional<std::string> expected;
  } cases[] = {
      {"running", "running", "Close the game first."},
      {"idle", "running", "Wait until the build has finished."},
      {"running", "", "Close the game first."},
      {"exited", "done", std::nullopt},
      {"idle", "", std::nullopt},
      {"Running", "RUNNING", std::nullopt},
  };
  for (const auto& c : cases) {
    app.play.value.state = c.play;
    app.setup->status.state = c.setup;
    EXPECT_EQ(busy_guard(app), c.expected) << c.play << "/" << c.setup;
  }
}

TEST(LauncherApp, StartPageComesFromTheEnvironment) {
  unsetenv("TSR_LAUNCHER_PAGE");
  EXPECT_EQ(tsr_launcher::start_page(), "");
  setenv("TSR_LAUNCHER_PAGE", "saves", 1);
  EXPECT_EQ(tsr_launcher::start_page(), "saves");
  setenv("TSR_LAUNCHER_PAGE", "sa\xFFves", 1);
  EXPECT_EQ(tsr_launcher::start_page(), "");
  unsetenv("TSR_LAUNCHER_PAGE");
}

TEST_F(LauncherTest, UpdateLeftoversAreClearedOnlyInAReleasePackage) {
  const fs::path update = app.install / "update";
  auto populate = [&] {
    write_text(update / "old/x", "");
    write_text(update / "old/.done", "");
    write_text(update / "stage/y", "");
    write_text(update / "a.part", "");
    write_text(update / "b.PART", "");
    write_text(update / "keep.txt", "");
  };
  populate();
  tsr_launcher::clean_update_leftovers(app.install, false);
  EXPECT_TRUE(fs::exists(update / "old/x"));
  EXPECT_TRUE(fs::exists(update / "a.part"));

  tsr_launcher::clean_update_leftovers(app.install, true);
  EXPECT_FALSE(fs::exists(update / "old"));
  EXPECT_FALSE(fs::exists(update / "stage"));
  EXPECT_FALSE(fs::exists(update / "a.part"));
  EXPECT_TRUE(fs::exists(update / "b.PART"));
  EXPECT_TRUE(fs::exists(update / "keep.txt"));

  fs::remove(update / "b.PART");
  fs::remove(update / "keep.txt");
  tsr_launcher::clean_update_leftovers(app.install, true);
  EXPECT_FALSE(fs::exists(update));

  // Without the mark of a finished installation or rollback the backup holds
  // the only copy of the replaced files: it stays.
  write_text(update / "old/runtime/libzm4_rt.so", "previous");
  tsr_launcher::clean_update_leftovers(app.install, true);
  EXPECT_EQ(read_text(update / "old/runtime/libzm4_rt.so"), "previous");
}

TEST_F(LauncherTest, RestartWithoutTheLauncherFileKeepsRunning) {
  bool exit_requested = false;
  app.attach_shell(nullptr, nullptr, [&](int) { exit_requested = true; });
  auto err = tsr_launcher::restart_launcher(app);
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "cannot start " + (app.install / "tsr-launcher").string() + ": No such file or directory");
  EXPECT_FALSE(exit_requested);
  app.detach_shell();
}

TEST_F(LauncherTest, RestartStartsTheInstalledLauncherAndEnds) {
  const fs::path marker = root / "started";
  write_text(app.install / "tsr-launcher", "#!/bin/sh\ntouch \"" + marker.string() + "\"\n");
  fs::permissions(app.install / "tsr-launcher", fs::perms::owner_all);
  int exit_code = -1;
  app.attach_shell(nullptr, nullptr, [&](int code) { exit_code = code; });
  EXPECT_EQ(tsr_launcher::restart_launcher(app), std::nullopt);
  EXPECT_EQ(exit_code, 0);
  for (int i = 0; i < 1000 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(fs::exists(marker));
  app.detach_shell();
}

// Live (non-zombie) members of a process group; this process reaps orphans.
// A process can end between listing /proc and reading its stat file; that
// read then fails (ESRCH) and the process simply doesn't count.
std::string read_proc_stat(const fs::path& p) {
  std::string text;
  if (FILE* f = std::fopen(p.c_str(), "rb")) {
    char buf[512];
    const std::size_t n = std::fread(buf, 1, sizeof buf, f);
    text.assign(buf, n);
    std::fclose(f);
  }
  return text;
}

int live_members(pid_t pgid) {
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  int n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_proc_stat(it->path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 2, "%c %d %d", &state, &ppid, &pgrp) == 3 && pgrp == pgid &&
        state != 'Z')
      ++n;
  }
  return n;
}

TEST_F(LauncherTest, WindowDestroyedEndsTheBuildsProcessGroup) {
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  auto r = tsr_launcher::process::spawn({"sh", "-c", "sleep 300 & sleep 300; wait"}, {{}, true, true});
  ASSERT_TRUE(std::holds_alternative<pid_t>(r)) << std::get<std::string>(r);
  const pid_t pid = std::get<pid_t>(r);
  for (int i = 0; i < 200 && live_members(pid) < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(live_members(pid), 3);  // sh and its two sleeps
  app.setup->engine.adopt(pid);
  app.on_window_destroyed();
  EXPECT_TRUE(app.setup->cancel.load());
  for (int i = 0; i < 200 && live_members(pid) > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(live_members(pid), 0);
}

TEST(LauncherProcess, SpawnTakesAnArgumentVectorNotAShellLine) {
  const fs::path out = fs::temp_directory_path() / ("tsr-spawn-" + std::to_string(getpid()));
  fs::remove(out);
  // A shell would split this and run the second command.
  auto r = tsr_launcher::process::spawn({"touch", out.string() + "; echo injected"}, {});
  ASSERT_TRUE(std::holds_alternative<pid_t>(r));
  int status = 0;
  waitpid(std::get<pid_t>(r), &status, 0);
  EXPECT_TRUE(fs::exists(out.string() + "; echo injected"));
  EXPECT_FALSE(fs::exists(out));
  fs::remove(out.string() + "; echo injected");
  auto missing = tsr_launcher::process::spawn({"/no/such/program"}, {});
  ASSERT_TRUE(std::holds_alternative<std::string>(missing));
  EXPECT_EQ(std::get<std::string>(missing), "No such file or directory");
}

TEST(LauncherTasks, JobsRunOffTheCallersThread) {
  tsr_launcher::TaskRuntime tasks(2);
  std::promise<std::thread::id> ran;
  tasks.post([&] { ran.set_value(std::this_thread::get_id()); });
  auto f = ran.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_NE(f.get(), std::this_thread::get_id());
}

}  // namespace
}  // namespace launcher_test
