#include "process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace tsr_launcher::process {

namespace {

struct Pipe {
  int read = -1, write = -1;
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read = fds[0];
    write = fds[1];
    return true;
  }
  void close_all() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
    read = write = -1;
  }
};

std::vector<char*> c_strings(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (const auto& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

// Spawn attributes: signal mask and dispositions back to the defaults (so the
// child does not inherit what the launcher's threads block or ignore), and
// optionally a process group of the child's own.
void init_spawn(posix_spawn_file_actions_t& actions, posix_spawnattr_t& attr, bool new_group) {
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (new_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
}

struct PipedSpawn {
  const std::string* program;
  const std::vector<std::string>* argv;
  const PipedOptions* options;
};

std::variant<PipedChild, std::string> spawn_with_pipes(const PipedSpawn& s) {
  Pipe out, err;
  if (!out.open()) return std::string(std::strerror(errno));
  if (!err.open()) {
    const int e = errno;
    out.close_all();
    return std::string(std::strerror(e));
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  init_spawn(actions, attr, s.options->new_process_group);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write, 1);
  posix_spawn_file_actions_adddup2(&actions, err.write, 2);
  // Nothing else of the launcher's (its window, sockets, other children's
  // pipes) leaks into the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!s.options->working_dir.empty())
    posix_spawn_file_actions_addchdir_np(&actions, s.options->working_dir.c_str());

  auto args = c_strings(*s.argv);
  auto env = s.options->environment.empty() ? std::vector<char*>() : c_strings(s.options->environment);
  char* const* envp = s.options->environment.empty() ? environ : env.data();

  pid_t pid = 0;
  int rc = 0;
  const auto start = [&] { rc = ::posix_spawn(&pid, s.program->c_str(), &actions, &attr, args.data(), envp); };
  if (s.options->nice_increment > 0) {
    // The nice value is per thread on Linux and a child inherits its
    // starting thread's: a short-lived thread lowers its own priority and
    // starts the child, so no launcher thread stays lowered.
    std::thread([&] {
      const pid_t tid = ::gettid();
      errno = 0;
      int current = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
      if (errno != 0) current = 0;
      const int target = std::min(19, current + s.options->nice_increment);
      ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), target);
      start();
    }).join();
  } else {
    start();
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out.write);
  ::close(err.write);
  if (rc != 0) {
    ::close(out.read);
    ::close(err.read);
    return std::string(std::strerror(rc));
  }
  return PipedChild{pid, out.read, err.read};
}

}  // namespace

std::variant<pid_t, std::string> spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty()) return std::string("no program given");
  auto args = c_strings(argv);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  init_spawn(actions, attr, options.new_process_group);
  if (options.quiet) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (!options.working_dir.empty())
    posix_spawn_file_actions_addchdir_np(&actions, options.working_dir.c_str());

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::string(std::strerror(rc));
  return pid;
}

std::optional<std::string> spawn_detached(const std::vector<std::string>& argv,
                                          const std::filesystem::path& working_dir) {
  auto r = spawn(argv, SpawnOptions{working_dir, false, true});
  if (auto* err = std::get_if<std::string>(&r)) return *err;
  pid_t pid = std::get<pid_t>(r);
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return std::nullopt;
}

std::variant<PipedChild, std::string> spawn_piped(const std::string& program, const std::vector<std::string>& argv,
                                                  const PipedOptions& options) {
  if (argv.empty()) return std::string("no program given");
  return spawn_with_pipes({&program, &argv, &options});
}

std::variant<Captured, std::string> run_captured(const std::string& program, const std::vector<std::string>& argv,
                                                const PipedOptions& options) {
  auto started = spawn_piped(program, argv, options);
  if (auto* e = std::get_if<std::string>(&started)) return *e;
  const PipedChild child = std::get<PipedChild>(started);
  Captured c;
  pollfd fds[2] = {{child.out, POLLIN, 0}, {child.err, POLLIN, 0}};
  std::string* sinks[2] = {&c.out, &c.err};
  int open = 2;
  char buf[8192];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int status = 0;
  while (::waitpid(child.pid, &status, 0) < 0) {
    if (errno != EINTR) return std::string(std::strerror(errno));
  }
  c.status = status;
  return c;
}

std::string describe_exit(int wait_status) {
  if (WIFSIGNALED(wait_status)) return "signal " + std::to_string(WTERMSIG(wait_status));
  return "exit code: " + std::to_string(WEXITSTATUS(wait_status));
}

std::vector<std::string> current_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

void ChildGroup::adopt(pid_t pid) {
  std::lock_guard lock(mutex_);
  pid_ = pid;
}

pid_t ChildGroup::pid() const {
  std::lock_guard lock(mutex_);
  return pid_;
}

bool ChildGroup::kill_group() {
  std::lock_guard lock(mutex_);
  if (pid_ <= 0) return false;
  // Uncollected, the child (a zombie at worst) still holds its id and its
  // group's id, so neither can name another process here.
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);  // in case it never became a group leader
  return true;
}

bool ChildGroup::exited() {
  std::lock_guard lock(mutex_);
  if (pid_ <= 0) return true;
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno != EINTR;
  return info.si_pid == pid_;
}

std::variant<int, std::string> ChildGroup::wait() {
  const pid_t pid = this->pid();
  if (pid <= 0) return std::string("no process to wait for");
  // Wait without collecting, so the id stays reserved while others may
  // still signal it; collect under the lock.
  siginfo_t info{};
  int rc;
  while ((rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT)) != 0 && errno == EINTR) {
  }
  const int wait_errno = errno;
  std::lock_guard lock(mutex_);
  pid_ = 0;
  if (rc != 0) return std::string(std::strerror(wait_errno));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::string(std::strerror(errno));
  }
  return status;
}

void kill_setup_tree(ChildGroup& engine) { engine.kill_group(); }

}  // namespace tsr_launcher::process
