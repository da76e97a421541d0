#pragma once
// Runs copies of the crash probe, each in a folder of its own, and collects
// how each run ended: exit code, the report beside the executable, and what
// standard error said.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/config/temp_dir.h"

extern char** environ;

namespace crash_probe {

namespace fs = std::filesystem;

struct ProbeRun {
  int exit_code = -1;  // -1 when ended by a signal
  int signal = 0;
  std::string report;  // the report file's text, empty when none was written
  bool report_written = false;
  std::string err;
  double seconds = 0;
};

// A copy of the probe in a folder of its own, so that parallel runs never
// share a report file; the report name follows the copy's name.
// The folder lies in the build tree, beside the test.
class ProbeDir {
 public:
  ProbeDir() {
    static int serial = 0;
    // The dot in the folder's name must not pass for an extension.
    path_ = fs::current_path() / ("probe." + std::to_string(getpid()) + "-" + std::to_string(serial++));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~ProbeDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

inline ProbeRun run_probe(const std::string& scenario, const std::string& exe_name = "tsr_probe.exe") {
  ProbeDir dir;
  const std::string exe = dir.file(exe_name);
  fs::copy_file(CRASH_PROBE_PATH, exe);
  const std::string err_path = dir.file("stderr.txt");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&actions, dir.path().c_str());

  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0) env_text.emplace_back(*e);
  }
  // The sanitizer's own fault handling would report these crashes first.
  env_text.emplace_back("ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_abort=0:handle_sigill=0:handle_sigfpe=0:"
                        "allow_user_segv_handler=1:detect_leaks=0");
  std::vector<char*> env;
  for (auto& s : env_text) env.push_back(s.data());
  env.push_back(nullptr);
  std::string arg0 = exe, arg1 = scenario;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};

  ProbeRun run;
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0);
  if (rc != 0) return run;
  int status = 0;
  waitpid(pid, &status, 0);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  const std::string report_path = dir.file("tsr_probe_crash.txt");
  run.report_written = fs::exists(report_path);
  if (run.report_written) run.report = read_all(report_path);
  run.err = read_all(err_path);
  return run;
}

inline bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace crash_probe
