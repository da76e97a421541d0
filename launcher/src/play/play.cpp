#include "play/play.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <regex>
#include <thread>

#include "app/app.h"
#include "gamefiles/dump_check.h"
#include "ini/ini_document.h"
#include "paths/paths.h"
#include "paths/platform_names.h"
#include "process/process.h"
#include "settings/launcher_settings.h"
#include "setup/checks.h"
#include "setup/pipeline.h"
#include "text/text.h"

extern char** environ;

namespace tsr_launcher::play {

namespace {

constexpr const char* kHeaderComment =
    "; vexa.ini: settings of the Tarnwick Skyrun recomp runtime. The launcher writes the [fs] and [aoc] paths and "
    "the keys the settings page owns; every other line is left as it is.\n";
constexpr std::int64_t kFreshSlackNs = 2'000'000'000;

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

std::string slashes(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

std::int64_t realtime_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Applies the keys play owns; true when some key was set. The refusal text of
// the editor when a value cannot be stored.
struct KeyPass {
  ini::IniDocument& doc;
  bool changed = false;
  std::optional<std::string> error;

  void set(std::string_view s, std::string_view k, std::string_view v) {
    if (error) return;
    error = doc.set(s, k, v);
    if (!error) changed = true;
  }
  void if_differs(std::string_view s, std::string_view k, std::string_view v) {
    if (slashes(doc.get(s, k).value_or("")) != v) set(s, k, v);
  }
  bool blank(std::string_view s, std::string_view k) const {
    auto v = doc.get(s, k);
    return !v || text::trim(*v).empty();
  }
  void if_blank(std::string_view s, std::string_view k, std::string_view v) {
    if (blank(s, k)) set(s, k, v);
  }
};

void copy_locales(const std::vector<fs::path>& sources, const fs::path& dest) {
  for (const auto& src : sources) {
    std::error_code ec;
    fs::directory_iterator it(src, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path p = it->path();
      if (text::ascii_lower(p.extension().string()) != ".ini" || !is_file(p)) continue;
      const fs::path target = dest / p.filename();
      std::error_code e2;
      if (fs::exists(fs::symlink_status(target, e2))) continue;
      fs::create_directories(dest, e2);
      fs::copy_file(p, target, fs::copy_options::none, e2);
      if (e2)
        std::fprintf(stderr, "[locales] could not copy %s to %s: %s\n", p.string().c_str(), target.string().c_str(),
                     e2.message().c_str());
    }
  }
}

std::optional<std::int64_t> mtime_ns(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// A package's runtime library, replaced by a strictly newer non-empty build.
void refresh_runtime(const fs::path& work, const fs::path& install) {
  const fs::path lib = fs::path(platform_names::kPackageRuntime);
  std::optional<fs::path> best;
  for (const fs::path& c : {work / lib, install / lib}) {
    if (!is_file(c)) continue;
    if (!best) {
      best = c;
      continue;
    }
    auto bt = mtime_ns(*best), ct = mtime_ns(c);
    if (!bt || !ct || *bt <= *ct) best = c;
  }
  if (!best) return;
  const fs::path target = work / lib.filename();
  struct stat cs{}, ts{};
  if (::stat(best->c_str(), &cs) != 0 || ::stat(target.c_str(), &ts) != 0) return;
  const auto cm = mtime_ns(*best), tm = mtime_ns(target);
  if (!cm || !tm || *cm <= *tm || cs.st_size <= 0) return;
  std::error_code ec;
  fs::copy_file(*best, target, fs::copy_options::overwrite_existing, ec);
}

void mirror_streamline(const fs::path& base) {
  const fs::path from = base / "upscalers" / "streamline", to = base / "user" / "streamline";
  if (!is_file(from / "sl.interposer.dll") || is_file(to / "sl.interposer.dll")) return;
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return;
  fs::directory_iterator it(from, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!is_file(it->path())) continue;
    std::error_code e2;
    fs::copy_file(it->path(), to / it->path().filename(), fs::copy_options::overwrite_existing, e2);
  }
}

// The launcher's environment with the additions applied, as "NAME=value".
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& add) {
  std::vector<std::string> env;
  std::map<std::string, std::size_t> index;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    index[entry.substr(0, eq)] = env.size();
    env.push_back(std::move(entry));
  }
  for (const auto& [k, v] : add) {
    auto it = index.find(k);
    if (it != index.end()) {
      env[it->second] = k + "=" + v;
    } else {
      index[k] = env.size();
      env.push_back(k + "=" + v);
    }
  }
  return env;
}

struct Started {
  pid_t pid = 0;
  std::string error;
};

Started spawn_game(const GameCommand& cmd, const std::optional<fs::path>& log_to) {
  std::vector<std::string> argv_s{cmd.program.string()};
  argv_s.insert(argv_s.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = child_environment(cmd.env);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (log_to) {
    posix_spawn_file_actions_addopen(&fa, 1, log_to->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  }
  if (!cmd.working_dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, cmd.working_dir.c_str());
  Started s;
  const int rc = ::posix_spawn(&s.pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    s.pid = 0;
    s.error = std::strerror(rc);
  }
  return s;
}

// A package's shader-cache fill: the tools come from the install, never from
// the work folder, which the game and its mods can write.
void fill_shader_cache(const fs::path& work, const fs::path& tools) {
  std::error_code ec;
  fs::directory_iterator it(work / "work" / "missing", ec);
  if (ec) return;
  bool any = false;
  for (; !any && it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = text::utf8_lossy(it->path().filename().string());
    any = name.size() >= 9 && name.rfind("code_", 0) == 0 && name.substr(name.size() - 4) == ".bin";
  }
  const fs::path python = tools / "python" / "bin" / "python3";
  const fs::path script = tools / "shader-cache" / "build_cache.py";
  const fs::path harness = tools / "spirv_harness" / "spirv_harness";
  if (!any || !is_file(python) || !is_file(script) || !is_file(harness)) return;
  fs::create_directories(work / "work" / "logs", ec);
  GameCommand fill{python,
                   {script.string(), "--blocks", (work / "work" / "missing").string(), "--cache",
                    (work / "shader_cache" / "spirv").string(), "--harness", harness.string(), "--jobs", "4"},
                   work,
                   {}};
  const fs::path log = work / "work" / "logs" / "fill-cache.log";
  std::optional<fs::path> log_to;
  if (int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644); fd >= 0) {
    ::close(fd);
    log_to = log;
  }
  Started s = spawn_game(fill, log_to);
  if (s.pid > 0) std::thread([pid = s.pid] {
      int st = 0;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
    }).detach();
}

GameStatus running_status(std::string message) {
  GameStatus s;
  s.state = "running";
  s.message = std::move(message);
  return s;
}

}  // namespace

nlohmann::ordered_json to_json(const GameStatus& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["state"] = s.state;
  j["code"] = s.code ? nlohmann::ordered_json(*s.code) : nlohmann::ordered_json(nullptr);
  j["crashed"] = s.crashed;
  j["files"] = nlohmann::ordered_json::array();
  for (const auto& f : s.files) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["name"] = f.name;
    o["fresh"] = f.fresh;
    j["files"].push_back(std::move(o));
  }
  j["message"] = s.message;
  return j;
}

LaunchEnv read_launch_env(const fs::path& file) {
  LaunchEnv env;
  auto bytes = read_regular_file(file, 1u << 20);
  if (!bytes || !text::is_valid_utf8(*bytes)) return env;
  static const std::regex allowed("^(VEXA|VELM|ZM4|TSR)_[A-Z0-9_]+$");
  std::string_view rest = *bytes;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto t = text::trim(line);
    if (!t.empty() && t.front() == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(text::trim(line.substr(0, eq)));
    std::string value(text::trim(line.substr(eq + 1)));
    // Only the runtime's own variables: PATH or LD_PRELOAD from a file in
    // the work folder would change what the game runs.
    if (!std::regex_match(key, allowed)) {
      env.skipped.push_back(std::move(key));
      continue;
    }
    env.entries.emplace_back(std::move(key), std::move(value));
  }
  return env;
}

GameCommand game_command(const fs::path& base, const fs::path& game_exe) {
  std::error_code ec;
  const fs::path logs = base / "work" / "logs";
  fs::create_directories(logs, ec);
  const std::int64_t now = std::max<std::int64_t>(0, realtime_ns() / 1'000'000'000);
  const fs::path log = logs / ("play-" + std::to_string(now) + ".log");
  fs::remove(base / "shader_cache" / "spirv.preload.pack", ec);
  const fs::path patched = base / "build" / "exefs-patched";
  const fs::path exefs = is_file(patched / "m3_state.json") && is_file(patched / "main") ? patched : base / "exefs";

  GameCommand cmd;
  cmd.program = game_exe;
  cmd.working_dir = base;
  cmd.args = {"--exefs", exefs.string(), "--link", "host", "--gfx", "window", "--log", log.string()};

  const LaunchEnv launch = read_launch_env(base / "launch.env");
  for (const auto& k : launch.skipped)
    std::fprintf(stderr, "[play] launch.env: %s is not a runtime variable; left out\n", k.c_str());
  auto in_launch_env = [&](std::string_view key) {
    for (const auto& e : launch.entries)
      if (e.first == key) return true;
    return false;
  };
  cmd.env = launch.entries;
  cmd.env.emplace_back("VEXA_INI", (base / "vexa.ini").string());
  if (auto bytes = read_regular_file(base / "vexa.ini", 16u << 20); bytes && text::is_valid_utf8(*bytes)) {
    auto lang = ini::IniDocument::parse(*bytes).get("system", "language");
    if (lang && !text::trim(*lang).empty()) cmd.env.emplace_back("VEXA_SYSTEM_LANGUAGE", std::string(text::trim(*lang)));
  }
  if (!in_launch_env("VEXA_NVN_PRESENT_INTERVAL_HZ")) cmd.env.emplace_back("VEXA_NVN_PRESENT_INTERVAL_HZ", "60");
  if (!in_launch_env("VEXA_FS_ROMFS")) cmd.env.emplace_back("VEXA_FS_ROMFS", (base / "romfs").string());
  cmd.env.emplace_back("VEXA_FS_SAVE_DIR", (base / "save").string());
  cmd.env.emplace_back("VEXA_NVN_SHADER_CACHE", (base / "shader_cache" / "spirv").string());
  cmd.env.emplace_back("VEXA_NVN_DUMP_MISSING", (base / "work" / "missing").string());
  if (is_dir(base / "dlc") && !in_launch_env("VEXA_AOC_DIR"))
    cmd.env.emplace_back("VEXA_AOC_DIR", (base / "dlc").string());
  mirror_streamline(base);
  return cmd;
}

void emit_game_status(App& app, const GameStatus& status) {
  {
    std::lock_guard lock(app.play.mutex);
    app.play.value = status;
  }
  try {
    app.emit("game-status", to_json(status));
  } catch (...) {
  }
}

std::vector<ReportFile> collect_report_files(const fs::path& work, std::int64_t start_ns) {
  std::vector<ReportFile> files;
  for (const char* name : kReportFiles) {
    auto t = mtime_ns(work / name);
    if (!t) continue;
    files.push_back({name, *t + kFreshSlackNs >= start_ns});
  }
  return files;
}

RunEnd describe_run_end(std::optional<std::int32_t> code, const std::vector<ReportFile>& files, const fs::path& work,
                        bool cpu_build_known) {
  auto fresh = [&](std::string_view name) {
    for (const auto& f : files)
      if (f.name == name) return f.fresh;
    return false;
  };
  RunEnd end;
  for (const auto& f : files)
    if (f.fresh && f.name != "vexa.log") end.crashed = true;
  if (!end.crashed) end.crashed = !code || *code != 0;

  std::string report;
  bool cpu_hint = false;
  if (fresh("tsr_fatal.txt")) {
    auto bytes = read_regular_file(work / "tsr_fatal.txt", 1u << 20);
    if (!bytes || !text::is_valid_utf8(*bytes) || bytes->empty() ||
        bytes->rfind("quib cannot start on this processor", 0) == 0) {
      cpu_hint = true;
    } else {
      auto nl = bytes->find('\n');
      std::string_view rest = nl == std::string::npos ? std::string_view(*bytes) : std::string_view(*bytes).substr(nl + 1);
      std::string joined;
      std::size_t i = 0;
      while (i < rest.size()) {
        while (i < rest.size() && text::trim(rest.substr(i, 1)).empty()) ++i;
        std::size_t b = i;
        while (i < rest.size() && !text::trim(rest.substr(i, 1)).empty()) ++i;
        if (i > b) {
          if (!joined.empty()) joined += ' ';
          joined += rest.substr(b, i - b);
        }
      }
      report = joined;
    }
  }
  if (report.empty() && fresh("tsr_crash.txt")) {
    if (auto bytes = read_regular_file(work / "tsr_crash.txt", 1u << 20); bytes && text::is_valid_utf8(*bytes)) {
      std::string_view line(*bytes);
      line = line.substr(0, line.find('\n'));
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      constexpr std::string_view kCause = "LIKELY CAUSE: ";
      if (line.size() >= kCause.size() && line.substr(0, kCause.size()) == kCause) {
        auto rest = text::trim(line.substr(kCause.size()));
        if (!rest.empty()) report = "The game stopped: " + std::string(rest);
      }
    }
  }

  if (!code) {
    end.message = "tsr.exe was ended by the system.";
  } else if (*code == 0) {
    end.message = "tsr.exe exited normally.";
  } else if (!report.empty()) {
    end.message = report;
  } else if (*code == 4 && cpu_hint) {
    end.message = cpu_build_known
                      ? "tsr.exe stopped before the game started: it was built for a processor with features this one "
                        "lacks (tsr_fatal.txt says which). Run Set up again: it builds the version of the game for "
                        "this processor."
                      : "tsr.exe stopped before the game started: this processor lacks CMPXCHG16B, SSE4.2 or POPCNT, "
                        "which the game needs (an Intel Core i3 / i5 / i7 of 2008 or an AMD FX of 2011, or newer). "
                        "tsr_fatal.txt says which.";
  } else {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08X", static_cast<std::uint32_t>(*code));
    end.message = "tsr.exe exited with code " + std::to_string(*code) + " (0x" + hex + ").";
  }
  return end;
}

void game_watcher(App& app, const LaunchRecord& launch) {
  GameCommand cmd;
  if (launch.run_script) {
    cmd.program = platform_names::kShell;
    cmd.args = {launch.run_script->string(), "-60"};
  } else {
    cmd = game_command(launch.work, launch.game_exe);
  }
  cmd.working_dir = launch.work;
  cmd.env.emplace_back("VEXA_LAUNCHER_DIR", launch.install.string());

  const std::int64_t start = realtime_ns();
  Started s = spawn_game(cmd, std::nullopt);
  if (!s.pid) {
    GameStatus st;
    st.state = "exited";
    st.crashed = true;
    st.message = "Could not start tsr.exe: " + s.error;
    emit_game_status(app, st);
    return;
  }
  emit_game_status(app, running_status("tsr.exe started (process " + std::to_string(s.pid) + ")"));
  if (launch.minimize_on_play) app.main_window("minimize");

  int wstatus = 0;
  pid_t r;
  while ((r = ::waitpid(s.pid, &wstatus, 0)) < 0 && errno == EINTR) {
  }
  const int wait_errno = r < 0 ? errno : 0;

  if (launch.packaged && launch.tools) fill_shader_cache(launch.work, *launch.tools);

  GameStatus st;
  st.state = "exited";
  st.files = collect_report_files(launch.work, start);
  if (wait_errno) {
    RunEnd end = describe_run_end(std::nullopt, st.files, launch.work, false);
    st.crashed = end.crashed;
    st.message = std::string("Lost track of tsr.exe: ") + std::strerror(wait_errno);
  } else {
    if (WIFEXITED(wstatus)) st.code = WEXITSTATUS(wstatus);
    RunEnd end = describe_run_end(st.code, st.files, launch.work, setup::check_cpu_build().has_value());
    st.crashed = end.crashed;
    st.message = end.message;
  }
  emit_game_status(app, st);
  if (launch.minimize_on_play) {
    app.main_window("restore");
    app.main_window("focus");
  }
}

std::optional<std::string> play(App& app) {
  {
    std::lock_guard lock(app.setup->status_mutex);
    if (app.setup->status.state == "running") return "Setup is running. Wait for it or pause it first.";
  }
  const Config config = settings::load_launcher_settings(app);
  auto ctx_or = dump::game_files_state(config, app.install);
  if (auto* err = std::get_if<std::string>(&ctx_or)) return *err;
  const dump::GameFilesState& ctx = std::get<dump::GameFilesState>(ctx_or);
  const fs::path& work = ctx.work;
  if (!setup::setup_done(work)) return "Setup is not finished: open Setup and press Set up.";

  const fs::path ini_path = work / "vexa.ini";
  auto loaded = ini::load_existing(ini_path);
  if (loaded.error) return *loaded.error;  // never replaced by a new file
  const bool is_new = !loaded.doc;
  ini::IniDocument doc = is_new ? ini::IniDocument::parse(kHeaderComment) : std::move(*loaded.doc);

  std::error_code ec;
  fs::create_directories(work / "mods", ec);
  std::vector<fs::path> locale_sources;
  if (ctx.tools) locale_sources.push_back(ctx.tools->parent_path() / "locales");
  locale_sources.push_back(ctx.repository / "locales");
  copy_locales(locale_sources, work / "locales");

  const bool packaged = ctx.tools.has_value();
  const auto fwd = [](const fs::path& p) { return paths::forward_slashes(p); };
  KeyPass k{doc, false, std::nullopt};
  k.if_differs("fs", "exefs", fwd(paths::installed_exefs_dir(ctx)));
  if (doc.get("fs", "main")) k.if_differs("fs", "main", "");
  k.if_differs("fs", "romfs", fwd(ctx.romfs));
  k.if_differs("fs", "mods", fwd(work / "mods"));
  k.if_differs("aoc", "dir", ctx.dlc ? fwd(*ctx.dlc) : std::string());
  k.if_differs("nvn", "shader_cache",
               fwd(packaged ? work / "shader_cache" / "spirv" : ctx.repository / "work" / "shaders" / "spirv"));
  k.if_differs("nvn", "bc7_cache", fwd(packaged ? work / "shader_cache" / "bc7" : ctx.repository / "work" / "bc7_cache"));
  if (k.blank("fs", "save_dir")) {
    fs::create_directories(work / "save", ec);
    k.set("fs", "save_dir", "save");
  }
  k.if_blank("system", "language", "auto");
  if (auto up = doc.get("kestrin", "upscaler"); up && text::ascii_lower(text::trim(*up)) == "off") k.set("kestrin", "upscaler", "console");
  k.if_blank("tsr", "fps", "60");
  k.if_blank("kestrin", "upscaler", "console");
  k.if_blank("kestrin", "vsync", "fifo");
  k.if_blank("play", "capture_mouse", "false");
  const bool resolution_missing = !doc.get("am", "resolution");
  if (resolution_missing) {
    k.set("am", "resolution", "");
    if (!doc.get("gfx", "window_width") && !doc.get("gfx", "window_height")) {
      k.set("gfx", "window_width", "0");
      k.set("gfx", "window_height", "0");
    }
  }
  if (is_new) {
    k.set("log", "path", "vexa.log");
    k.set("am", "operation_mode", "docked");
  }
  if (k.error) return *k.error;
  if (resolution_missing || k.changed)
    if (auto err = write_file(ini_path, doc.render())) return *err;

  // One hold of the play lock from the running test to the announcement, so
  // two quick calls start one game.
  GameStatus starting = running_status("Starting tsr.exe...");
  LaunchRecord launch;
  {
    std::lock_guard lock(app.play.mutex);
    if (app.play.value.state == "running") return "The game is already running.";
    const fs::path exe = paths::game_exe(ctx);
    if (!is_file(exe)) return "tsr.exe was not found at " + fwd(exe) + ". Run Set up first.";
    launch.work = work;
    launch.game_exe = exe;
    launch.install = app.install;
    launch.packaged = packaged;
    launch.tools = ctx.tools;
    launch.minimize_on_play = config.minimize_on_play;
    if (!packaged)
      launch.run_script = ctx.repository / "tools" / "run" / "play-tsr.sh";
    else
      refresh_runtime(work, app.install);
    app.play.value = starting;
  }
  emit_game_status(app, starting);
  try {
    std::thread([&app, launch] { game_watcher(app, launch); }).detach();
  } catch (const std::system_error& e) {
    GameStatus st;
    st.state = "exited";
    st.crashed = true;
    st.message = std::string("Could not start tsr.exe: ") + e.what();
    emit_game_status(app, st);
    return st.message;
  }
  return std::nullopt;
}

GameStatus game_status(App& app) {
  std::lock_guard lock(app.play.mutex);
  return app.play.value;
}

std::optional<std::string> open_game_file(App& app, const std::string& name) {
  bool known = false;
  for (const char* n : kReportFiles) known = known || name == n;
  if (!known) return "That file cannot be opened from here.";
  const Config config = settings::load_launcher_settings(app);
  auto repo = paths::repo_root_or_error(config.repo_dir, app.install);
  if (auto* err = std::get_if<std::string>(&repo)) return *err;
  const fs::path file = paths::work_dir(config.game_dir, std::get<fs::path>(repo), app.install) / name;
  if (!is_file(file)) return name + " does not exist.";
  return paths::open_in_explorer(file);
}

}  // namespace tsr_launcher::play
