// Child processes: always an argument vector, never a shell.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tsr_launcher::process {

struct SpawnOptions {
  std::filesystem::path working_dir;  // empty: inherit
  bool new_process_group = false;     // the child leads a group of its own
  bool quiet = true;                  // standard streams to /dev/null
};

// The child's id, or the system's error text.
std::variant<pid_t, std::string> spawn(const std::vector<std::string>& argv, const SpawnOptions& options);

// Starts a program and forgets it; a background thread reaps it. Ok or the
// system's error text.
std::optional<std::string> spawn_detached(const std::vector<std::string>& argv,
                                          const std::filesystem::path& working_dir = {});

// Ends a build's whole process tree (its process group) and reaps the leader
// when it is this process's child. Id 0 does nothing; failures are ignored.
void kill_setup_tree(std::uint32_t pid);

}  // namespace tsr_launcher::process
