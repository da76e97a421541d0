// Child processes: always an argument vector, never a shell.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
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

// A child with standard input on /dev/null and its standard output and error
// on two pipes whose read ends belong to the caller.
struct PipedChild {
  pid_t pid = 0;
  int out = -1;
  int err = -1;
};

struct PipedOptions {
  std::filesystem::path working_dir;           // empty: inherit
  std::vector<std::string> environment;        // "NAME=value", the whole environment
  bool new_process_group = false;
  int nice_increment = 0;                      // added to the caller's nice value, at most 19
};

// `program` is run as given (no PATH search). The child id and the read ends,
// or the system's error text.
std::variant<PipedChild, std::string> spawn_piped(const std::string& program, const std::vector<std::string>& argv,
                                                  const PipedOptions& options);

struct Captured {
  int status = 0;  // as waitpid gives it
  std::string out;
  std::string err;
};

// Runs a program to its end with standard input on /dev/null, collecting its
// output; the system's error text when it cannot be started or waited for.
std::variant<Captured, std::string> run_captured(const std::string& program, const std::vector<std::string>& argv,
                                                const PipedOptions& options = PipedOptions());

// "exit code: N" for a normal end, "signal N" for a death by signal.
std::string describe_exit(int wait_status);

// The process environment as "NAME=value" texts.
std::vector<std::string> current_environment();

// A started child whose id may be signalled only while it has not been
// collected: the id, the collected flag and the collection share one lock, so
// a signal can never reach a process that took over a reused id.
class ChildGroup {
 public:
  // Tracks a freshly started child (of this process).
  void adopt(pid_t pid);
  // The tracked id, 0 when there is none.
  pid_t pid() const;
  // SIGKILL to the child's process group and to the child; false, sending
  // nothing, when no uncollected child is tracked.
  bool kill_group();
  // True once the tracked child has ended (it stays uncollected).
  bool exited();
  // Blocks until the child ends, then collects it: its wait status, or the
  // system's error text. The id is forgotten either way.
  std::variant<int, std::string> wait();

 private:
  mutable std::mutex mutex_;
  pid_t pid_ = 0;
};

// Ends a build's whole process tree (its process group). Does nothing when
// no running engine is tracked.
void kill_setup_tree(ChildGroup& engine);

}  // namespace tsr_launcher::process
