// Starting the game and watching it: play brings vexa.ini in step with the
// game files and hands the start to a watcher thread, which runs tsr.exe,
// reads the report files it leaves and publishes how it ended.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "play/play_state.h"

namespace tsr_launcher {
class App;
}

namespace tsr_launcher::play {

namespace fs = std::filesystem;

inline constexpr const char* kReportFiles[] = {"tsr_crash.txt", "tsr_freeze.txt", "tsr_fatal.txt", "vexa.log"};

// A program with its arguments, working folder and the variables added to the
// launcher's own environment (in order; a later one of a name wins).
struct GameCommand {
  fs::path program;
  std::vector<std::string> args;
  fs::path working_dir;
  std::vector<std::pair<std::string, std::string>> env;
};

// launch.env of a work folder: the entries the game may receive, in file
// order, and the keys left out because they are not the runtime's own.
struct LaunchEnv {
  std::vector<std::pair<std::string, std::string>> entries;
  std::vector<std::string> skipped;
};
LaunchEnv read_launch_env(const fs::path& file);

GameCommand game_command(const fs::path& base, const fs::path& game_exe);

// Stores the status and sends it to the page.
void emit_game_status(App& app, const GameStatus& status);

struct LaunchRecord {
  fs::path work;
  fs::path game_exe;
  fs::path install;
  std::optional<fs::path> run_script;  // a checkout's; none in a package
  std::optional<fs::path> tools;       // the install's tools folder (package)
  bool minimize_on_play = false;
  bool packaged = false;
};

// Runs on its own thread until the run is reported.
void game_watcher(App& app, const LaunchRecord& launch);

// The commands. Ok (nothing) or the failure text.
std::optional<std::string> play(App& app);
GameStatus game_status(App& app);
std::optional<std::string> open_game_file(App& app, const std::string& name);

// The message of an ended run, from its exit code (none: ended by a signal),
// the report files found and their texts in the work folder.
struct RunEnd {
  bool crashed = false;
  std::string message;
};
RunEnd describe_run_end(std::optional<std::int32_t> code, const std::vector<ReportFile>& files, const fs::path& work,
                        bool cpu_build_known);

// The report files present in the work folder; fresh when written no earlier
// than 2 seconds before `start_ns` (real-time clock, nanoseconds).
std::vector<ReportFile> collect_report_files(const fs::path& work, std::int64_t start_ns);

}  // namespace tsr_launcher::play
