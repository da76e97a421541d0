// Set up on a real child process: a stand-in engine (standin_engine.py)
// follows a plan and records how it was started. Also the status report,
// the processor checks, the toolchain script probe and the clean-up groups.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "launcher_fixture.h"
#include "process/process.h"
#include "settings/launcher_settings.h"
#include "setup/checks.h"
#include "setup/cleanup.h"
#include "setup/engine_output.h"
#include "setup/pipeline.h"

namespace launcher_test {
namespace {

using tsr_launcher::Config;
using tsr_launcher::Json;
using tsr_launcher::Outcome;
namespace setup = tsr_launcher::setup;
using namespace std::chrono_literals;

// Sets an environment variable for one scope.
class EnvVar {
 public:
  EnvVar(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class SetupTest : public LauncherTest {
 protected:
  void SetUp() override {
    LauncherTest::SetUp();
    repo = make_repo(root / "repo");
    dump = root / "dump";
    make_dump(dump);
    Config c;
    c.repo_dir = repo.string();
    c.dump_dir = dump.string();
    save(c);
    app.free_space_probe = [](const fs::path&) { return std::optional<std::uint64_t>(); };
    app.attach_shell(&events, nullptr, nullptr);
    install_engine(repo / "tools" / "setup");
  }
  void TearDown() override {
    setup::cancel_setup(app);
    join_worker();
    app.detach_shell();
    LauncherTest::TearDown();
  }

  void save(const Config& c) { ASSERT_EQ(tsr_launcher::settings::save_launcher_settings(app, c), std::nullopt); }
  Config config() { return tsr_launcher::settings::load_launcher_settings(app); }

  void install_engine(const fs::path& dir) {
    fs::create_directories(dir);
    fs::copy_file(STANDIN_ENGINE, dir / "tsr_setup.py", fs::copy_options::overwrite_existing);
    engine_dir = dir;
  }
  void plan(const Json& p) { write_text(engine_dir / "plan.json", p.dump()); }
  Json record() { return Json::parse(read_text(engine_dir / "record.json")); }

  // A release package whose Python is this machine's.
  void make_package() {
    const fs::path py = app.install / tsr_launcher::platform_names::kPackagePython;
    fs::create_directories(py.parent_path());
    fs::create_symlink(*setup::python_path(), py);
    install_engine(app.install / "engine");
  }

  void join_worker() {
    std::thread w;
    {
      std::lock_guard lock(app.setup->worker_mutex);
      w = std::move(app.setup->worker);
    }
    if (w.joinable()) w.join();
  }

  // Starts a run and waits for its final record.
  Json run_to_end() {
    Outcome o = call("start_setup");
    EXPECT_TRUE(o.ok) << o.error;
    return wait_final();
  }
  Json wait_final() {
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard lock(events.mutex);
        for (const auto& [name, payload] : events.got)
          if (name == "setup-status" && payload["state"] != "running") return payload;
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the run never ended";
    return nullptr;
  }
  std::vector<Json> named(const std::string& which) {
    std::lock_guard lock(events.mutex);
    std::vector<Json> out;
    for (const auto& [name, payload] : events.got)
      if (name == which) out.push_back(payload);
    return out;
  }
  std::vector<std::string> tail() {
    std::lock_guard lock(app.setup->log_mutex);
    return {app.setup->log_tail.begin(), app.setup->log_tail.end()};
  }
  fs::path work() const { return repo / "work" / "play"; }

  Events events;
  fs::path repo, dump, engine_dir;
};

// ---- Output protocol --------------------------------------------------------

TEST(SetupOutput, ProtocolLines) {
  struct Case {
    const char* line;
    std::optional<setup::ProgressUpdate> progress;
    std::optional<std::string> error;
    bool logged;
  };
  using P = setup::ProgressUpdate;
  const Case cases[] = {
      {"@progress 3 10 lift Recompile main", P{3, 10, "Recompile main"}, {}, false},
      {"@progress 3 10", P{3, 10, "Setting up..."}, {}, false},
      {"@progress 3 10 lift", P{3, 10, "Setting up..."}, {}, false},
      {"@progress x 10 a b", {}, {}, false},
      {"@progress +7 18446744073709551615 s m", P{7, 18446744073709551615ull, "m"}, {}, false},
      {"@progress 1 18446744073709551616 s m", {}, {}, false},  // overflow
      {"@progress + 2 s m", {}, {}, false},
      {"@progress -1 2 s m", {}, {}, false},
      {"[12/340] Building CXX object", P{12, 340, "Setting up..."}, {}, true},
      {" [12/340] Building CXX object", {}, {}, true},
      {"[12/340 no close", {}, {}, true},
      {"[]/", {}, {}, true},
      {"scan: 5 9 files", P{5, 9, "Setting up..."}, {}, true},
      {"scan: 5", {}, {}, true},
      {"@error a\\nb", {}, std::string("a\nb"), true},
      {"@error trailing\\", {}, std::string("trailing\\"), true},
      {"plain text", {}, {}, true},
      {"@progress", {}, {}, true},  // no space after the prefix: an ordinary line
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto e = setup::read_output_line(c.line);
    ASSERT_EQ(e.progress.has_value(), c.progress.has_value());
    if (c.progress) {
      EXPECT_EQ(e.progress->done, c.progress->done);
      EXPECT_EQ(e.progress->total, c.progress->total);
      EXPECT_EQ(e.progress->message, c.progress->message);
    }
    EXPECT_EQ(e.error, c.error);
    EXPECT_EQ(e.logged, c.logged);
  }
  EXPECT_EQ(setup::clean_output_line("a\xff" "b\r"), "a\xEF\xBF\xBD" "b");
}

TEST(SetupOutput, StatusFile) {
  auto s = setup::parse_setup_status(
      R"({"state":"running","step":"lift","steps":[{"name":"lift","state":"done"},{"name":"x"},7,
          {"name":"lift","state":"failed"},{"name":"link","state":3}]})");
  EXPECT_EQ(s.state, "running");
  EXPECT_EQ(s.step, "lift");
  EXPECT_EQ(s.steps, (std::map<std::string, std::string>{{"lift", "failed"}}));
  for (const char* bad : {"", "not json", "[1,2]", R"({"state":5,"step":null,"steps":{}})"}) {
    auto e = setup::parse_setup_status(bad);
    EXPECT_TRUE(e.state.empty() && e.step.empty() && e.steps.empty()) << bad;
  }
}

// ---- Runs -------------------------------------------------------------------

TEST_F(SetupTest, LaunchAsTheEngineSeesIt) {
  fs::create_directories(dump / "dlc" / "0100ABCD00001000" / "romfs");
  Config c = config();
  c.jobs = 6;
  c.no_streamline = true;
  save(c);
  EnvVar home("HOME", root.string());
  EnvVar py("ZM4_PYTHON", std::nullopt);
  plan({{"status", {{"state", "done"}}}, {"lines", {"@progress 3 10 lift Recompile main", "hello"}}});
  Json final = run_to_end();
  EXPECT_EQ(final["state"], "done");
  EXPECT_EQ(final["message"], "Setup finished. Press Play.");

  Json r = record();
  const std::string python = setup::python_path()->string();
  const std::vector<std::string> expected = {python,          "-u",       (engine_dir / "tsr_setup.py").string(),
                                             "--repo",        repo.string(), "--install", work().string(),
                                             "--exefs",       (dump / "exefs").string(), "--romfs",
                                             (dump / "romfs").string(), "--skip", "doctor", "--no-streamline",
                                             "--jobs",        "6"};
  // argv[0] as the process shows it may be a wrapper's; the rest is ours.
  auto cmdline = r["cmdline"].get<std::vector<std::string>>();
  ASSERT_FALSE(cmdline.empty());
  cmdline[0] = python;
  EXPECT_EQ(cmdline, expected);
  EXPECT_EQ(r["cwd"], repo.string());
  EXPECT_EQ(r["stdin"], "/dev/null");
  EXPECT_EQ(r["env"]["PYTHONUNBUFFERED"], "1");
  EXPECT_EQ(r["env"]["NINJA_STATUS"], "[%f/%t] ");
  EXPECT_EQ(r["env"]["ZM4_AOC_DIR"], (dump / "dlc").string());
  EXPECT_EQ(r["pgid"], r["pid"]);  // a process group of its own
  errno = 0;
  const int ours = getpriority(PRIO_PROCESS, 0);
  EXPECT_EQ(r["nice"].get<int>(), std::min(19, ours + 10));
  EXPECT_EQ(getpriority(PRIO_PROCESS, 0), ours);  // the launcher keeps its own

  // The log file and the tail: header, command line with $HOME, engine lines.
  std::string shown = "> " + fs::path(python).filename().string() + " -u $HOME/repo/tools/setup/tsr_setup.py --repo $HOME/repo --install $HOME/repo/work/play --exefs $HOME/dump/exefs --romfs $HOME/dump/romfs --skip doctor --no-streamline --jobs 6";
  const std::vector<std::string> lines = {"--- setup: dump exefs " + (dump / "exefs").string() + ", romfs " +
                                              (dump / "romfs").string(),
                                          shown, "hello"};
  EXPECT_EQ(tail(), lines);
  EXPECT_EQ(read_text(repo / "work" / "setup.log"), lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n");
  // The progress line moved the status and stayed out of the log.
  bool saw = false;
  for (const auto& p : named("setup-status"))
    saw = saw || (p["done"] == 3 && p["total"] == 10 && p["message"] == "Recompile main" && p["step"] == "setup");
  EXPECT_TRUE(saw);

  // jobs 0: no --jobs; the log file is appended to, not replaced.
  c.jobs = 0;
  c.no_streamline = false;
  save(c);
  events.got.clear();
  run_to_end();
  auto argv = record()["cmdline"].get<std::vector<std::string>>();
  EXPECT_EQ(std::vector<std::string>(argv.end() - 2, argv.end()), (std::vector<std::string>{"--skip", "doctor"}));
  EXPECT_EQ(read_text(repo / "work" / "setup.log").substr(0, lines[0].size()), lines[0]);
  EXPECT_EQ(tail().size(), 6u);
}

TEST_F(SetupTest, ReleasePackageFailure) {
  make_package();
  plan({{"exit", 3}, {"lines", {"compiling"}}});
  Json final = run_to_end();
  const fs::path w = app.install;  // a package's default work folder
  const std::string text = "Setting up... failed (exit code: 3). The last lines of the log say why; the full log is " +
                           w.string() + "/setup.log.";
  EXPECT_EQ(final["state"], "error");
  EXPECT_EQ(final["message"], text);
  auto argv = record()["cmdline"].get<std::vector<std::string>>();
  EXPECT_EQ(tail()[1].rfind("> python3 -u ", 0), 0u);
  EXPECT_EQ(argv[2], (app.install / "engine" / "tsr_setup.py").string());
  EXPECT_EQ(std::vector<std::string>(argv.end() - 2, argv.end()), (std::vector<std::string>{"--skip", ""}));
  EXPECT_EQ(tail().back(), "error: " + text);
  const std::string log = read_text(w / "setup.log");
  EXPECT_TRUE(log.size() > text.size() && log.substr(log.size() - text.size() - 8) == "error: " + text + "\n");
}

TEST_F(SetupTest, Outcomes) {
  struct Case {
    Json plan;
    std::string state, message;
  };
  const std::string paused = "Paused. Set up continues where it stopped.";
  const std::string log = (repo / "work" / "setup.log").string();
  const Case cases[] = {
      {{{"status", {{"state", "running"}}}}, "cancelled", paused},
      {{{"status", {{"state", "done"}}}}, "done", "Setup finished. Press Play."},
      {{{"status", {{"state", "done"}}}, {"exit", 1}, {"stderr_lines", {"@error first", "@error a\\nb", "x"}}},
       "error", "a\nb"},
      {{{"signal", 15}}, "error",
       "Setting up... failed (signal 15). The last lines of the log say why; the full log is " + log + "."},
  };
  // A cancel with no run going is forgotten by the next start.
  EXPECT_EQ(call("cancel_setup").value, nullptr);
  EXPECT_TRUE(app.setup->cancel.load());
  // A log file that cannot be opened: the run goes on, lines reach the tail.
  fs::create_directories(repo / "work" / "setup.log");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plan.dump());
    events.got.clear();
    plan(c.plan);
    Json final = run_to_end();
    EXPECT_EQ(final["state"], c.state);
    EXPECT_EQ(final["message"], c.message);
    EXPECT_EQ(final["step"], "");
    EXPECT_EQ(app.setup->engine.pid(), 0);
    Json report = call("setup_status").value;
    EXPECT_GE(report["finished_at"].get<std::uint64_t>(), report["started_at"].get<std::uint64_t>());
    EXPECT_GT(report["started_at"].get<std::uint64_t>(), 0u);
    EXPECT_EQ(report["log"].back(), c.state == "error" ? "error: " + c.message : tail().back());
    fs::remove(work() / "setup" / "status.json");
  }
}

TEST_F(SetupTest, RefusalsAndEarlyFailures) {
  plan({{"sleep", 30}});
  ASSERT_TRUE(call("start_setup").ok);
  // Wait until the engine runs, then try again: the status stays as it is.
  for (int i = 0; i < 500 && app.setup->engine.pid() == 0; ++i) std::this_thread::sleep_for(10ms);
  tsr_launcher::setup::SetupProgress before;
  {
    std::lock_guard lock(app.setup->status_mutex);
    before = app.setup->status;
  }
  EXPECT_EQ(call("start_setup").error, "Setup is already running.");
  {
    std::lock_guard lock(app.setup->status_mutex);
    EXPECT_EQ(to_json(app.setup->status), to_json(before));
  }
  EXPECT_EQ(call("cancel_setup").value, nullptr);
  EXPECT_EQ(wait_final()["state"], "cancelled");
  join_worker();
  // A cancel after the engine ended finds nothing to signal.
  EXPECT_FALSE(app.setup->engine.kill_group());

  // No engine script.
  fs::remove(engine_dir / "tsr_setup.py");
  events.got.clear();
  Json final = run_to_end();
  EXPECT_EQ(final["message"], "the setup engine was not found at " + (engine_dir / "tsr_setup.py").string());
  EXPECT_EQ(tail().back(), "error: " + final["message"].get<std::string>());

  // No Python anywhere: the message, never a bare name tried.
  install_engine(engine_dir);
  {
    EnvVar path("PATH", (root / "empty").string());
    EnvVar py("ZM4_PYTHON", std::nullopt);
    events.got.clear();
    final = run_to_end();
  }
  EXPECT_EQ(final["message"],
            "Python was not found. Install Python 3.12 with zstandard, or set ZM4_PYTHON to its python.exe.");

  // Game files missing: the game-files text, nothing started.
  Config c = config();
  c.dump_dir = "";
  save(c);
  EXPECT_EQ(call("start_setup").error, "Choose your game files first.");

  // Too little space for a first build.
  c.dump_dir = dump.string();
  save(c);
  app.free_space_probe = [](const fs::path&) { return std::optional<std::uint64_t>(1ull << 30); };
  EXPECT_EQ(call("start_setup").error.rfind("Not enough disk space: building the game needs about 16 GB", 0), 0u);
}

TEST_F(SetupTest, CancelBeforeTheEngineStarts) {
  plan({{"status", {{"state", "done"}}}});
  // start_setup clears the flag, so the window between it and the worker is
  // reached through a direct run with the flag already set.
  app.setup->cancel = true;
  const auto s = std::get<tsr_launcher::dump::GameFilesState>(tsr_launcher::dump::game_files_state(config(), app.install));
  setup::RunInput input{s, 0, app.install};
  const auto final = setup::run_setup_engine(*app.setup, input, {});
  EXPECT_EQ(final.state, "cancelled");
  const auto t = tail();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].rfind("--- setup: dump exefs ", 0), 0u);
  EXPECT_FALSE(fs::exists(engine_dir / "record.json"));
}

TEST_F(SetupTest, CancelWhileTheEngineFinishesDone) {
  // The engine writes "done" and exits 0 on its own; a process it leaves in a
  // session of its own keeps the pipes open, so the run is still reading
  // when the cancel comes.
  const fs::path marker = root / "exited";
  plan({{"status", {{"state", "done"}}}, {"orphan_seconds", 1}, {"marker", marker.string()}});
  ASSERT_TRUE(call("start_setup").ok);
  for (int i = 0; i < 500 && !fs::exists(marker); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(marker));
  for (int i = 0; i < 500 && !app.setup->engine.exited(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(call("cancel_setup").ok);
  Json final = wait_final();
  EXPECT_EQ(final["state"], "cancelled");
  EXPECT_EQ(final["message"], "Paused. Set up continues where it stopped.");
}

// Live (non-zombie) processes in a process group.
int live_members(pid_t pgid) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 2, "%c %d %d", &state, &ppid, &pgrp) == 3 && pgrp == pgid && state != 'Z')
      ++n;
  }
  return n;
}

TEST_F(SetupTest, LoadAndCancelEndTheGroup) {
  Json lines = Json::array();
  for (int i = 0; i < 1000; ++i) lines.push_back("line " + std::to_string(i));
  plan({{"lines", lines}, {"fork_sleep", true}, {"sleep", 60}});
  ASSERT_TRUE(call("start_setup").ok);
  // Wait for every line to be logged.
  // A loaded machine can take a while; the batches are counted once all
  // of them have arrived.
  auto logged = [&] {
    std::size_t n = 0;
    for (const auto& b : named("setup-log")) n += b.size();
    return n;
  };
  for (int i = 0; i < 3000 && (tail().empty() || tail().back() != "line 999" || logged() < 1002); ++i)
    std::this_thread::sleep_for(10ms);
  const auto batches = named("setup-log");
  std::size_t total = 0;
  for (const auto& b : batches) {
    EXPECT_LE(b.size(), 201u);
    total += b.size();
  }
  EXPECT_EQ(total, 1002u);  // the header, the command line, the engine's lines
  EXPECT_EQ(tail().size(), 600u);
  EXPECT_EQ(tail().front(), "line 400");  // 1002 lines, the last 600 kept

  const pid_t pgid = record()["pgid"].get<int>();
  for (int i = 0; i < 500 && live_members(pgid) < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(live_members(pgid), 2);  // the engine and its sleep
  ASSERT_TRUE(call("cancel_setup").ok);
  const auto start = std::chrono::steady_clock::now();
  while (live_members(pgid) > 0 && std::chrono::steady_clock::now() - start < 1s) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(live_members(pgid), 0);
  EXPECT_EQ(wait_final()["state"], "cancelled");
}

TEST_F(SetupTest, OpenSetupLog) {
  EXPECT_EQ(call("open_setup_log").error, "There is no setup log yet.");
  Config c = config();
  c.repo_dir = (root / "nowhere").string();
  save(c);
  EXPECT_EQ(call("open_setup_log").error, tsr_launcher::paths::kRepoError);
}

TEST(SetupProcess, ChildGroupSignalsOnlyUntilCollected) {
  tsr_launcher::process::ChildGroup g;
  EXPECT_FALSE(g.kill_group());
  auto r = tsr_launcher::process::spawn({"sleep", "30"}, {{}, true, true});
  ASSERT_TRUE(std::holds_alternative<pid_t>(r));
  g.adopt(std::get<pid_t>(r));
  EXPECT_FALSE(g.exited());
  EXPECT_TRUE(g.kill_group());
  auto status = g.wait();
  ASSERT_TRUE(std::holds_alternative<int>(status));
  EXPECT_EQ(tsr_launcher::process::describe_exit(std::get<int>(status)), "signal 9");
  EXPECT_EQ(g.pid(), 0);
  EXPECT_FALSE(g.kill_group());  // the id may belong to someone else by now
}

// ---- Status report ----------------------------------------------------------

TEST_F(SetupTest, StatusReport) {
  Json s = call("setup_status").value;
  EXPECT_EQ(s["progress"]["state"], "idle");
  EXPECT_EQ(s["started_at"], 0);
  EXPECT_EQ(s["finished_at"], 0);
  EXPECT_EQ(s["package"], false);
  EXPECT_EQ(s["complete"], false);
  const unsigned n = std::thread::hardware_concurrency();
  EXPECT_EQ(s["jobs"], n > 1 ? n - 1 : (n == 0 ? 2 : 1));
  std::vector<std::string> ids;
  for (const auto& st : s["steps"]) {
    ids.push_back(st["id"]);
    EXPECT_EQ(st["state"], "todo");
    EXPECT_EQ(st["detail"], "");
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"doctor", "sources", "kestrin", "runtime", "ingest", "lift", "link",
                                           "streamline", "done"}));
  std::vector<std::string> names;
  for (const auto& t : s["tools"]) names.push_back(t["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"LLVM (clang-cl)", "CMake", "Ninja",
                                             "Python 3.12 (lz4, capstone, zstandard)", "Git"}));
  EXPECT_EQ(s["tools"][3]["found"], tsr_launcher::paths::forward_slashes(*setup::python_path()));
  EXPECT_EQ(s["tools"][3]["ok"], true);
  EXPECT_EQ(setup::reported_jobs(0, 1), 1u);
  EXPECT_EQ(setup::reported_jobs(0, 16), 15u);
  EXPECT_EQ(setup::reported_jobs(4, 16), 4u);

  write_text(work() / "setup" / "status.json",
             R"({"step":"lift","steps":[{"name":"lift","state":"failed"},{"name":"doctor","state":"done"},
                 {"name":"link","state":"skipped"}]})");
  s = call("setup_status").value;
  std::map<std::string, std::string> states;
  for (const auto& st : s["steps"]) states[st["id"]] = st["state"];
  EXPECT_EQ(states["lift"], "error");
  EXPECT_EQ(states["doctor"], "done");
  EXPECT_EQ(states["link"], "todo");

  Json all = Json::array();
  for (const auto& id : ids) all.push_back({{"name", id}, {"state", "done"}});
  write_text(work() / "setup" / "status.json", Json{{"steps", all}}.dump());
  EXPECT_EQ(call("setup_status").value["complete"], true);

  // Unusable game files: no steps.
  Config c = config();
  c.dump_dir = (root / "none").string();
  save(c);
  s = call("setup_status").value;
  EXPECT_TRUE(s["steps"].empty());
  EXPECT_EQ(s["complete"], false);
}

TEST_F(SetupTest, StatusReportOfAPackage) {
  make_package();
  Json s = call("setup_status").value;
  EXPECT_EQ(s["package"], true);
  EXPECT_TRUE(s["tools"].empty());
  std::vector<std::pair<std::string, std::string>> steps;
  for (const auto& st : s["steps"]) steps.emplace_back(st["id"], st["title"]);
  EXPECT_EQ(steps, (std::vector<std::pair<std::string, std::string>>{{"tools", "Get the compiler"},
                                                                     {"doctor", "Check this machine"},
                                                                     {"ingest", "Read the game files"},
                                                                     {"lift", "Recompile the game code"},
                                                                     {"link", "Link the game"},
                                                                     {"streamline", "Set up NVIDIA DLSS"},
                                                                     {"done", "Finish"}}));
}

TEST(SetupPaths, CheckoutAndPackage) {
  namespace paths = tsr_launcher::paths;
  tsr_launcher::dump::GameFilesState s;
  s.repository = "/r";
  s.work = "/w";
  EXPECT_EQ(paths::game_exe(s), fs::path("/r/tsr/build/133/boot-n2vel/tsr.exe"));
  EXPECT_EQ(paths::installed_exefs_dir(s), fs::path("/r/game/dump/exefs"));
  EXPECT_EQ(paths::setup_log_path(s), fs::path("/r/work/setup.log"));
  EXPECT_EQ(paths::in_work_dir(s, {"save", "account"}), fs::path("/w/save/account"));
  s.tools = fs::path("/i/tools");
  EXPECT_EQ(paths::game_exe(s), fs::path("/w/tsr.exe"));
  EXPECT_EQ(paths::installed_exefs_dir(s), fs::path("/w/exefs"));
  EXPECT_EQ(paths::setup_log_path(s), fs::path("/w/setup.log"));
  EXPECT_EQ(setup::engine_python(s, "/i"), fs::path("/i/tools/python/bin/python3"));
}

// ---- Processor --------------------------------------------------------------

std::string cpuinfo_field(const std::string& name) {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name, 0) != 0) continue;
    const auto colon = line.find(':');
    std::string v = colon == std::string::npos ? "" : line.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    while (!v.empty() && v.back() == ' ') v.pop_back();
    return v;
  }
  return {};
}

TEST(SetupCpu, FlagsAndBrandMatchTheSystem) {
  EnvVar forced("QUIB_CPU_FORCE_MISSING", std::nullopt);
  const auto f = setup::probe_cpu_features();
  std::set<std::string> flags;
  std::istringstream words(cpuinfo_field("flags"));
  for (std::string w; words >> w;) flags.insert(w);
  if (flags.empty()) GTEST_SKIP() << "no x86 flags in /proc/cpuinfo";
  EXPECT_EQ(f.brand, cpuinfo_field("model name"));
  EXPECT_EQ(f.sse42, flags.count("ssse3") && flags.count("sse4_1") && flags.count("sse4_2"));
  EXPECT_EQ(f.popcnt, flags.count("popcnt") == 1);
  EXPECT_EQ(f.avx, flags.count("avx") == 1);
  EXPECT_EQ(f.fma, flags.count("fma") == 1);
  EXPECT_TRUE(f.cx16);
}

TEST_F(SetupTest, ForcedProcessorFeatures) {
  const auto brand = setup::probe_cpu_features().brand;
  {
    EnvVar forced("QUIB_CPU_FORCE_MISSING", "sse42, cx16");
    const std::string who = brand.empty() ? "This PC's processor" : "This PC's processor (" + brand + ")";
    const std::string expected =
        who + " does not support SSE4.2, CMPXCHG16B, which the lifted game code needs. The build needs a processor "
              "with CMPXCHG16B, SSE4.2 and POPCNT: an Intel Core i3 / i5 / i7 (2008) or newer, or an AMD FX (2011) "
              "/ Ryzen or newer. Older processors (Core 2, AMD Phenom and Athlon II) cannot run it, so Set up is not "
              "started.";
    EXPECT_EQ(call("start_setup").error, expected);
    EXPECT_EQ(call("setup_status").value["cpu_problem"], expected);
    std::lock_guard lock(app.setup->status_mutex);
    EXPECT_EQ(app.setup->status.state, "");
  }
  setup::CpuFeatures all{"", true, true, true, true, true};
  setup::force_missing(all, " POPCNT ,fma,unknown,");
  EXPECT_FALSE(all.popcnt || all.fma);
  EXPECT_TRUE(all.avx && all.sse42 && all.cx16);
  EXPECT_NE(setup::cpu_requirement_message(all), std::nullopt);  // neither POPCNT nor AVX with FMA3
  setup::CpuFeatures no_popcnt{"", true, true, true, true, true};
  setup::force_missing(no_popcnt, "popcnt");
  EXPECT_EQ(setup::cpu_requirement_message(no_popcnt), std::nullopt);
  {
    EnvVar cpu("QUIB_BUILD_CPU", " FMA ");
    EXPECT_EQ(setup::check_cpu_build(), "fma");
  }
  const auto f = setup::probe_cpu_features();
  if (f.sse42 && f.popcnt) {
    EnvVar forced("QUIB_CPU_FORCE_MISSING", "avx");
    EXPECT_EQ(setup::check_cpu_build(), "compat");
    EXPECT_TRUE(call("setup_status").value["cpu_note"].is_string());
  }
  EnvVar none("QUIB_CPU_FORCE_MISSING", "");
  if (!(f.avx && f.fma)) GTEST_SKIP() << "no AVX and FMA3 here";
  EXPECT_EQ(setup::check_cpu_build(), "fma");
  EXPECT_TRUE(call("setup_status").value["cpu_note"].is_null());
}

// ---- Toolchain lookups ------------------------------------------------------

TEST_F(SetupTest, ToolchainScriptProbe) {
  // A script that puts a folder with a cmake and a git on PATH; its own output
  // is discarded.
  const fs::path bin = root / "bin";
  for (const char* t : {"cmake", "git"}) {
    write_text(bin / t, "#!/bin/sh\n");
    fs::permissions(bin / t, fs::perms::owner_all);
  }
  const fs::path odd_dir = root / "it's ’ $(touch x)";
  const fs::path script = odd_dir / "env $(touch x) '.sh";
  write_text(script, "echo noise\nPATH=\"" + bin.string() + ":$PATH\"\n");
  const fs::path cwd = fs::current_path();
  fs::current_path(root);
  const auto probe = setup::probe_env_script(script.string());
  fs::current_path(cwd);
  EXPECT_EQ(probe.error, std::nullopt);
  EXPECT_EQ(probe.tools.at("cmake"), (bin / "cmake").string());
  EXPECT_EQ(probe.tools.at("git"), (bin / "git").string());
  EXPECT_EQ(probe.tools.count("uv"), 0u);
  EXPECT_FALSE(fs::exists(root / "x"));
  EXPECT_FALSE(fs::exists(odd_dir / "x"));

  write_text(root / "quiet.sh", "true\n");
  {
    EnvVar path("PATH", (root / "empty").string());
    EXPECT_EQ(setup::probe_env_script((root / "quiet.sh").string()).error,
              "/bin/sh read " + (root / "quiet.sh").string() + " but found no tool on its PATH");
    const auto missing = setup::probe_env_script((root / "missing.sh").string());
    ASSERT_TRUE(missing.error);
    EXPECT_EQ(missing.error->rfind("/bin/sh could not read " + (root / "missing.sh").string() + ": ", 0), 0u);
  }
}

// The script is probed once per process, so the report is read in a child.
TEST_F(SetupTest, ToolchainScriptRowAndItsTools) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fs::path bin = root / "bin";
  write_text(bin / "cmake", "#!/bin/sh\n");
  fs::permissions(bin / "cmake", fs::perms::owner_all);
  const fs::path script = root / "env.sh";
  write_text(script, "PATH=\"" + bin.string() + ":$PATH\"\n");
  const auto report = [&](const fs::path& env_script, const std::string& search) {
    EnvVar env("ZM4_ENV", env_script.string());
    EnvVar path("PATH", search);
    Json tools = call("setup_status").value["tools"];
    return tools;
  };
  EXPECT_EXIT(
      {
        Json tools = report(script, "/usr/bin:/bin");
        const bool ok = tools[0]["name"] == "ZM4_ENV toolchain" && tools[0]["ok"] == true &&
                        tools[0]["found"] == script.string() &&
                        tools[0]["hint"] == "The build tools below come from this script." &&
                        tools[2]["name"] == "CMake" && tools[2]["found"] == (bin / "cmake").string();
        std::fprintf(stderr, "%s\n", tools.dump().c_str());
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  write_text(root / "quiet.sh", "true\n");
  EXPECT_EXIT(
      {
        Json tools = report(root / "quiet.sh", (root / "empty").string());
        const bool ok = tools[0]["ok"] == false &&
                        tools[0]["hint"] == "/bin/sh read " + (root / "quiet.sh").string() +
                                                " but found no tool on its PATH";
        std::fprintf(stderr, "%s\n", tools.dump().c_str());
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(SetupTest, PathLookups) {
  const fs::path a = root / "a", b = root / "b";
  write_text(a / "tool", "");  // not executable
  write_text(b / "tool", "#!/bin/sh\n");
  fs::permissions(b / "tool", fs::perms::owner_all);
  fs::create_directories(root / "c" / "dir");
  {
    EnvVar path("PATH", ":" + a.string() + "::" + b.string() + ":" + (root / "c").string());
    EXPECT_EQ(setup::find_on_path("tool"), b / "tool");
    EXPECT_EQ(setup::find_on_path("dir"), std::nullopt);
    EXPECT_EQ(setup::probe_tool({"nothing"}, {"", root / "c" / "dir"}), root / "c" / "dir");
  }
  {
    EnvVar path("PATH", std::nullopt);
    EXPECT_EQ(setup::find_on_path("sh"), std::nullopt);
  }
  // ZM4_PYTHON naming a missing file: Python is looked up on PATH instead.
  EnvVar py("ZM4_PYTHON", (root / "missing-python").string());
  EXPECT_EQ(setup::python_path(), setup::find_on_path("python3"));
  EnvVar llvm("NX_LLVM", (root / "llvm").string());
  write_text(root / "llvm" / "clang-cl", "");
  EnvVar path("PATH", (root / "empty").string());
  Json tools = call("setup_status").value["tools"];
  EXPECT_EQ(tools[0]["found"], (root / "llvm" / "clang-cl").string());
  EXPECT_EQ(tools[1]["ok"], false);
  EXPECT_EQ(tools[1]["found"], "");
  EXPECT_EQ(tools[1]["hint"], "CMake 3.25 or newer (winget install Kitware.CMake).");
}

// ---- Clean-up ---------------------------------------------------------------

class CleanupTest : public SetupTest {
 protected:
  std::map<std::string, Json> scan() {
    Outcome o = call("clean_scan");
    EXPECT_TRUE(o.ok) << o.error;
    std::map<std::string, Json> out;
    for (const auto& t : o.value) out[t["id"]] = t;
    return out;
  }
};

TEST_F(CleanupTest, GroupMembership) {
  EXPECT_EQ(call("clean_scan").value, Json::array());
  EXPECT_EQ(call("clean_run", {{"ids", {"build", "logs"}}}).value, 0);

  const fs::path w = work();
  for (const char* n : {"CRASH-01.txt", "Tsr_Fatal.txt", "dump.DMP", "notes.txt", "other.zip", "x.part"})
    write_text(w / n, "12345");
  write_text(w / "setup" / "run.log", "ab");
  write_text(w / "setup" / "run.log.1", "ab");
  write_text(w / "upscalers" / "Streamline-SDK-v2.zip", "z");
  write_text(w / "tools" / "build" / "zig-windows.zip", "z");
  write_text(w / "tools" / "build" / "other.zip", "z");
  write_text(w / "save" / "account" / "save.work.1" / "f", "s");
  write_text(w / "save" / "account" / "SAVE.WORK.1" / "f", "s");
  write_text(w / "build" / "obj" / "a.o", "0123456789");
  write_text(repo / "tsr" / "build" / "133" / "lift" / "m.cpp", "0123");
  auto groups = scan();
  const auto lines = [](const Json& t) {
    std::vector<std::string> out;
    std::istringstream in(t["path"].get<std::string>());
    for (std::string l; std::getline(in, l);) out.push_back(fs::path(l).filename().string());
    return out;
  };
  EXPECT_EQ(lines(groups["logs"]), (std::vector<std::string>{"run.log", "CRASH-01.txt", "Tsr_Fatal.txt", "dump.DMP"}));
  EXPECT_EQ(lines(groups["downloads"]),
            (std::vector<std::string>{"Streamline-SDK-v2.zip", "zig-windows.zip", "x.part"}));
  EXPECT_EQ(lines(groups["leftovers"]), (std::vector<std::string>{"save.work.1"}));
  EXPECT_EQ(groups["build"]["bytes"], 14);
  EXPECT_EQ(groups["logs"]["bytes"], 2 + 15);
  EXPECT_EQ(groups["build"]["blocked"], nullptr);
  EXPECT_EQ(groups.count("nup"), 0u);
  EXPECT_EQ(groups.count("shaders"), 0u);

  // Game running: nothing removed.
  {
    std::lock_guard lock(app.play.mutex);
    app.play.value.state = "running";
  }
  EXPECT_EQ(call("clean_run", {{"ids", {"logs"}}}).error, "Close the game first.");
  EXPECT_TRUE(fs::exists(w / "dump.DMP"));
  {
    std::lock_guard lock(app.play.mutex);
    app.play.value.state = "idle";
  }
  Outcome o = call("clean_run", {{"ids", {"logs", "leftovers", "not-a-group"}}});
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_EQ(o.value, 2 + 15 + 1);
  EXPECT_FALSE(fs::exists(w / "dump.DMP"));
  EXPECT_FALSE(fs::exists(w / "save" / "account" / "save.work.1"));
  EXPECT_TRUE(fs::exists(w / "notes.txt"));
  EXPECT_TRUE(fs::exists(w / "save" / "account" / "SAVE.WORK.1"));
  EXPECT_TRUE(fs::exists(w / "setup" / "run.log.1"));
}

TEST_F(CleanupTest, LinksAreNeverFollowed) {
  const fs::path elsewhere = root / "elsewhere";
  write_text(elsewhere / "keep.bin", std::string(1000, 'k'));
  fs::create_directories(work() / "user");
  fs::create_directory_symlink(elsewhere, work() / "user" / "cache");
  write_text(work() / "shader_cache" / "a", "abc");
  fs::create_symlink(elsewhere / "keep.bin", work() / "shader_cache" / "link");
  EXPECT_TRUE(tsr_launcher::paths::is_link(work() / "user" / "cache"));
  EXPECT_FALSE(tsr_launcher::paths::is_link(elsewhere));
  EXPECT_EQ(tsr_launcher::cleanup::dir_size(work() / "user" / "cache"), 0u);
  auto groups = scan();
  EXPECT_EQ(groups["shaders"]["bytes"], 3);
  Outcome o = call("clean_run", {{"ids", {"shaders"}}});
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_EQ(o.value, 3);
  EXPECT_FALSE(fs::exists(fs::symlink_status(work() / "user" / "cache")));
  EXPECT_FALSE(fs::exists(work() / "shader_cache"));
  EXPECT_EQ(read_text(elsewhere / "keep.bin"), std::string(1000, 'k'));
}

TEST_F(CleanupTest, UnpackFolderInUseIsBlocked) {
  const fs::path unpack = repo / "game" / "nup_dump";
  make_dump(unpack / "dump");
  Config c = config();
  c.dump_dir = (unpack / "dump").string();
  save(c);
  auto groups = scan();
  ASSERT_EQ(groups.count("nup"), 1u);
  EXPECT_EQ(groups["nup"]["blocked"], "the game's data is read from this folder");
  EXPECT_GT(groups["nup"]["bytes"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(call("clean_run", {{"ids", {"nup"}}}).error, "nup: the game's data is read from this folder");
  EXPECT_TRUE(fs::exists(unpack / "dump" / "exefs" / "main"));

  // Through a linked name as well.
  fs::create_directory_symlink(unpack, root / "linked");
  c.dump_dir = (root / "linked" / "dump").string();
  save(c);
  EXPECT_EQ(scan()["nup"]["blocked"], "the game's data is read from this folder");

  c.dump_dir = dump.string();
  save(c);
  EXPECT_EQ(scan()["nup"]["blocked"], nullptr);
  {
    std::lock_guard lock(app.setup->status_mutex);
    app.setup->status.state = "running";
  }
  EXPECT_EQ(call("clean_run", {{"ids", {"nup"}}}).error, "Wait until the build has finished.");
  {
    std::lock_guard lock(app.setup->status_mutex);
    app.setup->status.state = "";
  }
  EXPECT_TRUE(call("clean_run", {{"ids", {"nup"}}}).ok);
  EXPECT_FALSE(fs::exists(unpack));
}

}  // namespace
}  // namespace launcher_test
