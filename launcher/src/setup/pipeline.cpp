#include "setup/pipeline.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>

#include "app/app.h"
#include "paths/paths.h"
#include "paths/platform_names.h"
#include "process/process.h"
#include "settings/launcher_settings.h"
#include "setup/checks.h"
#include "setup/engine_output.h"

namespace tsr_launcher::paths {

std::filesystem::path game_exe(const dump::GameFilesState& s) {
  return s.tools ? s.work / "tsr.exe" : built_game_exe(s.repository);
}

std::filesystem::path installed_exefs_dir(const dump::GameFilesState& s) {
  return s.tools ? s.work / "exefs" : s.repository / "game" / "dump" / "exefs";
}

std::filesystem::path setup_log_path(const dump::GameFilesState& s) {
  return s.tools ? s.work / "setup.log" : s.repository / "work" / "setup.log";
}

std::filesystem::path in_work_dir(const dump::GameFilesState& s, std::initializer_list<std::string_view> parts) {
  std::filesystem::path p = s.work;
  for (auto part : parts) p /= std::string(part);
  return p;
}

}  // namespace tsr_launcher::paths

namespace tsr_launcher::setup {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kPythonMissing =
    "Python was not found. Install Python 3.12 with zstandard, or set ZM4_PYTHON to its python.exe.";
constexpr std::size_t kBatchLines = 200;
constexpr auto kFlushInterval = std::chrono::milliseconds(250);
constexpr auto kWake = std::chrono::milliseconds(150);
// How long output may still be read once the engine itself has ended: a
// process it left behind holding its pipes must not keep the run open.
constexpr auto kOrphanGrace = std::chrono::seconds(2);

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return !p.empty() && fs::exists(p, ec);
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

void replace_all(std::string& s, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// The environment with each given variable set (replacing an inherited one).
std::vector<std::string> with_vars(std::vector<std::string> env,
                                   const std::vector<std::pair<std::string, std::string>>& vars) {
  for (const auto& [name, value] : vars) {
    const std::string prefix = name + "=";
    std::erase_if(env, [&](const std::string& e) { return e.compare(0, prefix.size(), prefix) == 0; });
    env.push_back(prefix + value);
  }
  return env;
}

// Lines from the two pipe readers to the run loop.
class LineChannel {
 public:
  void send(std::string line) {
    {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(line));
    }
    cv_.notify_one();
  }
  void reader_done() {
    {
      std::lock_guard lock(mutex_);
      ++ended_;
    }
    cv_.notify_one();
  }
  // A line, or nothing after the timeout or once both readers have ended and
  // every line was taken.
  std::optional<std::string> receive(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [&] { return !lines_.empty() || ended_ == 2; });
    if (lines_.empty()) return std::nullopt;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
  }
  bool finished() {
    std::lock_guard lock(mutex_);
    return ended_ == 2 && lines_.empty();
  }
  void close_receiver() { receiver_gone_ = true; }
  bool receiver_gone() const { return receiver_gone_; }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  int ended_ = 0;
  std::atomic<bool> receiver_gone_{false};
};

void read_pipe(int fd, LineChannel& channel) {
  char buf[8192];
  std::string pending;
  pollfd p{fd, POLLIN, 0};
  while (!channel.receiver_gone()) {
    const int ready = ::poll(&p, 1, 100);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
      channel.send(clean_output_line(std::string_view(pending).substr(start, nl - start)));
      start = nl + 1;
    }
    pending.erase(0, start);
  }
  if (!pending.empty() && !channel.receiver_gone()) channel.send(clean_output_line(pending));
  ::close(fd);
  channel.reader_done();
}

class Run {
 public:
  Run(Shared& shared, const RunInput& input, const RunCallbacks& callbacks)
      : shared_(shared), in_(input), cb_(callbacks) {}

  SetupProgress go() {
    const auto& s = in_.state;
    std::error_code ec;
    fs::create_directories(s.repository / "work", ec);
    const fs::path log_path = paths::setup_log_path(s);
    fs::create_directories(log_path.parent_path(), ec);
    log_fd_ = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);

    shared_.start_time = unix_now();
    shared_.finish_time = 0;
    flush_one("--- setup: dump exefs " + paths::forward_slashes(s.exefs) + ", romfs " +
              paths::forward_slashes(s.romfs));
    SetupProgress result = engine(log_path);
    if (log_fd_ >= 0) ::close(log_fd_);
    return result;
  }

 private:
  SetupProgress engine(const fs::path& log_path) {
    const auto& s = in_.state;
    fs::path script = in_.install / "engine" / "tsr_setup.py";
    if (in_.install.empty() || !path_exists(script)) script = s.repository / "tools" / "setup" / "tsr_setup.py";
    if (!path_exists(script)) return fail("the setup engine was not found at " + script.string());

    const auto program = engine_python(s, in_.install);
    if (!program || (!python_path() && !path_exists(*program))) return fail(kPythonMissing);

    std::vector<std::string> args = {"-u",
                                     script.string(),
                                     "--repo",
                                     s.repository.string(),
                                     "--install",
                                     s.work.string(),
                                     "--exefs",
                                     s.exefs.string(),
                                     "--romfs",
                                     s.romfs.string(),
                                     "--skip",
                                     s.tools ? "" : "doctor"};
    if (s.no_streamline) args.push_back("--no-streamline");
    if (in_.jobs != 0) {
      args.push_back("--jobs");
      args.push_back(std::to_string(in_.jobs));
    }
    std::vector<std::pair<std::string, std::string>> vars;
    if (s.dlc) vars.emplace_back("ZM4_AOC_DIR", s.dlc->string());
    vars.emplace_back("PYTHONUNBUFFERED", "1");
    vars.emplace_back("NINJA_STATUS", "[%f/%t] ");
    process::PipedOptions options;
    options.working_dir = s.repository;
    options.environment = with_vars(process::current_environment(), vars);
    options.new_process_group = true;
    options.nice_increment = 10;

    if (shared_.cancel.load()) return finish(Outcome::cancelled, {});
    progress({"running", "setup", 0, 0, "Setting up..."});

    std::string shown = program->filename().string();
    for (const auto& a : args) shown += " " + a;
    if (const char* home = std::getenv(platform_names::kHomeVariable)) {
      std::string h = home;
      while (h.size() > 1 && h.back() == '/') h.pop_back();
      if (!h.empty() && h != "/") replace_all(shown, h, std::string("$") + platform_names::kHomeVariable);
    }
    flush_one("> " + shown);

    std::vector<std::string> argv = {program->string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto started = process::spawn_piped(program->string(), argv, options);
    if (auto* e = std::get_if<std::string>(&started))
      return fail("could not start " + quoted(program->string()) + ": " + *e);
    const auto child = std::get<process::PipedChild>(started);
    shared_.engine.adopt(child.pid);

    LineChannel channel;
    std::thread out_reader(read_pipe, child.out, std::ref(channel));
    std::thread err_reader(read_pipe, child.err, std::ref(channel));
    std::optional<std::string> last_error;
    std::optional<Clock::time_point> engine_ended;
    last_flush_ = Clock::now();
    while (!channel.finished()) {
      if (shared_.cancel.load()) process::kill_setup_tree(shared_.engine);
      if (auto line = channel.receive(kWake)) {
        const LineEffect effect = read_output_line(*line);
        if (effect.progress)
          progress({"running", "setup", effect.progress->done, effect.progress->total, effect.progress->message});
        if (effect.error) last_error = effect.error;
        if (effect.logged) batch_.push_back(std::move(*line));
      }
      if (!batch_.empty() && (Clock::now() - last_flush_ > kFlushInterval || batch_.size() > kBatchLines)) flush();
      if (!channel.receiver_gone()) {
        if (!engine_ended && shared_.engine.exited()) engine_ended = Clock::now();
        if (engine_ended && Clock::now() - *engine_ended > kOrphanGrace) channel.close_receiver();
      }
    }
    flush();
    out_reader.join();
    err_reader.join();
    auto waited = shared_.engine.wait();
    if (auto* e = std::get_if<std::string>(&waited)) return fail(*e);
    const int status = std::get<int>(waited);

    if (shared_.cancel.load()) return finish(Outcome::cancelled, {});
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
      return finish(setup_done(s.work) ? Outcome::done : Outcome::cancelled, {});
    if (last_error) return fail(*last_error);
    return fail("Setting up... failed (" + process::describe_exit(status) +
                "). The last lines of the log say why; the full log is " + paths::forward_slashes(log_path) + ".");
  }

  enum class Outcome { done, cancelled, failed };

  SetupProgress fail(const std::string& text) { return finish(Outcome::failed, text); }

  SetupProgress finish(Outcome outcome, const std::string& error) {
    if (outcome == Outcome::failed) flush_one("error: " + error);
    shared_.finish_time = unix_now();
    SetupProgress p;
    switch (outcome) {
      case Outcome::done:
        p = {"done", "", 0, 0, "Setup finished. Press Play."};
        break;
      case Outcome::cancelled:
        p = {"cancelled", "", 0, 0, "Paused. Set up continues where it stopped."};
        break;
      case Outcome::failed:
        p = {"error", "", 0, 0, error};
        break;
    }
    std::lock_guard lock(shared_.status_mutex);
    shared_.status = p;
    return p;
  }

  void progress(const SetupProgress& p) {
    {
      std::lock_guard lock(shared_.status_mutex);
      shared_.status = p;
    }
    if (cb_.progress) cb_.progress(p);
  }

  void flush_one(std::string line) {
    batch_.push_back(std::move(line));
    flush();
  }

  void flush() {
    last_flush_ = Clock::now();
    if (batch_.empty()) return;
    {
      std::lock_guard lock(shared_.log_mutex);
      for (const auto& l : batch_) shared_.log_tail.push_back(l);
      while (shared_.log_tail.size() > kLogTailLines) shared_.log_tail.pop_front();
    }
    if (log_fd_ >= 0) {
      std::string bytes;
      for (const auto& l : batch_) bytes += l + "\n";
      std::size_t off = 0;
      while (off < bytes.size()) {
        const ssize_t n = ::write(log_fd_, bytes.data() + off, bytes.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the run goes on without its log file
        off += static_cast<std::size_t>(n);
      }
    }
    if (cb_.log) cb_.log(batch_);
    batch_.clear();
  }

  Shared& shared_;
  const RunInput& in_;
  const RunCallbacks& cb_;
  int log_fd_ = -1;
  std::vector<std::string> batch_;
  Clock::time_point last_flush_ = Clock::now();
};

}  // namespace

std::optional<fs::path> engine_python(const dump::GameFilesState& s, const fs::path& install) {
  if (s.tools) return install / platform_names::kPackagePython;
  if (const char* v = std::getenv("ZM4_PYTHON"); v && *v) return fs::path(v);
  const fs::path venv = s.repository / platform_names::kVenvPython;
  if (path_exists(venv)) return venv;
  return python_path();
}

SetupProgress run_setup_engine(Shared& shared, const RunInput& input, const RunCallbacks& callbacks) {
  return Run(shared, input, callbacks).go();
}

std::optional<std::string> start_setup(App& app) {
  if (auto m = cpu_requirement_message()) return m;
  const Config config = settings::load_launcher_settings(app);
  auto state = dump::game_files_state(config, app.install);
  if (auto* e = std::get_if<std::string>(&state)) return *e;
  const auto& s = std::get<dump::GameFilesState>(state);
  if (!path_exists(paths::game_exe(s))) {
    const paths::FreeSpaceProbe probe = app.free_space_probe ? app.free_space_probe : paths::FreeSpaceProbe(paths::free_space);
    if (auto m = paths::ensure_free_space(s.work, paths::kGameNeedBytes, "building the game", probe)) return m;
  }
  std::shared_ptr<Shared> shared = app.setup;
  {
    std::lock_guard lock(shared->status_mutex);
    if (shared->status.state == "running") return std::string("Setup is already running.");
    shared->status = {"running", "python", 0, 0, "Starting..."};
  }
  shared->cancel = false;

  RunInput input{s, config.jobs, app.install};
  std::lock_guard lock(shared->worker_mutex);
  if (shared->worker.joinable()) shared->worker.join();  // the last run has already ended
  shared->worker = std::thread([&app, shared, input = std::move(input)] {
    RunCallbacks callbacks;
    callbacks.progress = [&app](const SetupProgress& p) { app.emit("setup-status", to_json(p)); };
    callbacks.log = [&app](const std::vector<std::string>& lines) {
      nlohmann::ordered_json j = nlohmann::ordered_json::array();
      for (const auto& l : lines) j.push_back(l);
      app.emit("setup-log", j);
    };
    const SetupProgress final = run_setup_engine(*shared, input, callbacks);
    app.emit("setup-status", to_json(final));
  });
  return std::nullopt;
}

void cancel_setup(App& app) {
  app.setup->cancel.exchange(true);
  process::kill_setup_tree(app.setup->engine);
}

std::optional<std::string> open_setup_log(App& app) {
  const Config config = settings::load_launcher_settings(app);
  auto repo = paths::repo_root_or_error(config.repo_dir, app.install);
  if (auto* e = std::get_if<std::string>(&repo)) return *e;
  const fs::path& r = std::get<fs::path>(repo);
  const fs::path log = paths::packaged_root(app.install)
                           ? paths::work_dir(config.game_dir, r, app.install) / "setup.log"
                           : r / "work" / "setup.log";
  if (!path_exists(log)) return std::string("There is no setup log yet.");
  return paths::open_in_explorer(log);
}

}  // namespace tsr_launcher::setup
