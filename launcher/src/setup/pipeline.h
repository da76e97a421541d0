// Set up: runs the set-up engine as a child process and turns its output
// into progress, log lines and a final outcome.
#pragma once

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state.h"
#include "gamefiles/dump_check.h"

namespace tsr_launcher {
class App;
}

namespace tsr_launcher::paths {

// Where the set-up's outputs go for these game files.
std::filesystem::path game_exe(const dump::GameFilesState& state);
std::filesystem::path installed_exefs_dir(const dump::GameFilesState& state);
std::filesystem::path setup_log_path(const dump::GameFilesState& state);
std::filesystem::path in_work_dir(const dump::GameFilesState& state, std::initializer_list<std::string_view> parts);

}  // namespace tsr_launcher::paths

namespace tsr_launcher::setup {

// The Python the engine runs with; nothing when a checkout has none.
std::optional<std::filesystem::path> engine_python(const dump::GameFilesState& state,
                                                   const std::filesystem::path& install);

// What a run reports as it goes.
struct RunCallbacks {
  std::function<void(const SetupProgress&)> progress;
  std::function<void(const std::vector<std::string>&)> log;
};

struct RunInput {
  dump::GameFilesState state;
  std::uint32_t jobs = 0;
  std::filesystem::path install;  // the launcher's folder, for install/engine
};

// One whole run: start, read, wait, decide. Returns the final record.
SetupProgress run_setup_engine(Shared& shared, const RunInput& input, const RunCallbacks& callbacks);

// The commands. Ok, or the refusal.
std::optional<std::string> start_setup(App& app);
void cancel_setup(App& app);
std::optional<std::string> open_setup_log(App& app);

}  // namespace tsr_launcher::setup
