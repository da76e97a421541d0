#include "setup/checks.h"

#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <variant>

#include "app/app.h"
#include "gamefiles/dump_check.h"
#include "paths/paths.h"
#include "paths/platform_names.h"
#include "process/process.h"
#include "settings/launcher_settings.h"
#include "text/text.h"

namespace tsr_launcher::setup {

namespace {

using Json = nlohmann::ordered_json;

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

bool path_exists(const fs::path& p) {
  if (p.empty()) return false;
  std::error_code ec;
  return fs::exists(p, ec);
}

bool executable_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(text::utf8_lossy(line));
    start = end + 1;
  }
  return out;
}

#if defined(__x86_64__) || defined(__i386__)
std::uint64_t xgetbv0() {
  std::uint32_t eax = 0, edx = 0;
  __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
  return (static_cast<std::uint64_t>(edx) << 32) | eax;
}
#endif

CpuFeatures processor_features() {
  CpuFeatures f;
  f.cx16 = true;  // every x86-64 processor the game's toolchain targets has it
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(0x80000000u, &a, &b, &c, &d) && a >= 0x80000004u) {
    std::string raw;
    for (unsigned leaf = 0x80000002u; leaf <= 0x80000004u; ++leaf) {
      __get_cpuid(leaf, &a, &b, &c, &d);
      for (unsigned r : {a, b, c, d}) raw.append(reinterpret_cast<const char*>(&r), 4);
    }
    std::string brand = text::utf8_lossy(raw);
    const auto blank = [](char ch) { return ch == '\0' || ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; };
    while (!brand.empty() && blank(brand.back())) brand.pop_back();
    std::size_t lead = 0;
    while (lead < brand.size() && blank(brand[lead])) ++lead;
    f.brand = brand.substr(lead);
  }
  if (__get_cpuid(1, &a, &b, &c, &d)) {
    const bool ssse3 = c & (1u << 9), sse41 = c & (1u << 19), sse42 = c & (1u << 20);
    f.sse42 = ssse3 && sse41 && sse42;
    f.popcnt = c & (1u << 23);
    const bool osxsave = c & (1u << 27);
    const bool ymm_enabled = osxsave && (xgetbv0() & 0x6) == 0x6;
    f.avx = ymm_enabled && (c & (1u << 28));
    f.fma = ymm_enabled && (c & (1u << 12));
  }
#endif
  return f;
}

// What the toolchain environment script found, once per process.
struct ProbeResults {
  std::once_flag once;
  std::map<std::string, std::string> tools;
  std::mutex error_mutex;
  std::optional<std::string> error;
};

ProbeResults& probe_results() {
  static ProbeResults r;
  return r;
}

// Sources the script (its output discarded) and prints one line per known
// tool it put on PATH. The script's path arrives as $1.
constexpr const char* kProbeText =
    ". \"$1\" >/dev/null\n"
    "for t in cmake ninja dotnet clang-cl git uv pwsh; do\n"
    "  c=$(command -v \"$t\") && case $c in /*) printf 'TOOL=%s|%s\\n' \"$t\" \"$c\";; esac\n"
    "done\n";

const char* step_title(std::string_view id) {
  static const std::pair<const char*, const char*> kTitles[] = {
      {"tools", "Get the compiler"},
      {"doctor", "Check this machine"},
      {"sources", "Fetch the build sources"},
      {"kestrin", "Get the Kestrin renderer"},
      {"runtime", "Build the runtime"},
      {"ingest", "Read the game files"},
      {"lift", "Recompile the game code"},
      {"link", "Link the game"},
      {"streamline", "Set up NVIDIA DLSS"},
      {"done", "Finish"},
  };
  for (const auto& [k, t] : kTitles)
    if (id == k) return t;
  return "";
}

Json tool_row(const std::string& name, const std::optional<fs::path>& found, const std::string& hint) {
  Json j;
  j["name"] = name;
  j["ok"] = found.has_value();
  j["found"] = found ? paths::forward_slashes(*found) : std::string();
  j["hint"] = hint;
  return j;
}

Json tool_rows() {
  namespace names = platform_names;
  Json rows = Json::array();
  if (auto script = env("ZM4_ENV")) {
    discover_tools();
    std::optional<std::string> error;
    {
      std::lock_guard lock(probe_results().error_mutex);
      error = probe_results().error;
    }
    Json j;
    j["name"] = "ZM4_ENV toolchain";
    j["ok"] = !error.has_value();
    j["found"] = text::is_valid_utf8(*script) ? *script : std::string();
    j["hint"] = error ? *error : std::string("The build tools below come from this script.");
    rows.push_back(std::move(j));
  }
  std::vector<fs::path> llvm;
  if (auto v = env("NX_LLVM")) llvm.push_back(fs::path(*v) / names::kClang);
  if (auto v = env("NX_TOOLCHAIN")) llvm.push_back(fs::path(*v) / "llvm" / "bin" / names::kClang);
  rows.push_back(tool_row("LLVM (clang-cl)", probe_tool({names::kClang}, llvm),
                          "LLVM 23 or newer from https://github.com/llvm/llvm-project/releases (or set NX_LLVM to its "
                          "bin folder, or NX_TOOLCHAIN to a folder with llvm\\bin)."));
  rows.push_back(tool_row("CMake", probe_tool({names::kCmake}, {}), "CMake 3.25 or newer (winget install Kitware.CMake)."));
  rows.push_back(tool_row("Ninja", probe_tool({names::kNinja}, {}), "winget install Ninja-build.Ninja"));
  rows.push_back(tool_row("Python 3.12 (lz4, capstone, zstandard)", python_path(),
                          "Python 3.12 with lz4, capstone and zstandard (pip install lz4 capstone zstandard), or set "
                          "ZM4_PYTHON to it. The Store alias on PATH is not one."));
  rows.push_back(tool_row("Git", probe_tool({names::kGit}, {}),
                          "winget install Git.Git (fetches third-party sources during setup)."));
  return rows;
}

}  // namespace

void force_missing(CpuFeatures& f, std::string_view list) {
  std::size_t start = 0;
  while (start <= list.size()) {
    auto end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    const std::string item = text::ascii_lower(text::trim(list.substr(start, end - start)));
    if (item == "fma") {
      f.fma = false;
    } else if (item == "avx") {
      f.avx = false;
      f.fma = false;
    } else if (item == "cx16") {
      f.cx16 = false;
    } else if (item == "sse4.2" || item == "sse42") {
      f.sse42 = false;
    } else if (item == "popcnt") {
      f.popcnt = false;
    }
    start = end + 1;
  }
}

CpuFeatures probe_cpu_features() {
  CpuFeatures f = processor_features();
  if (auto forced = env("QUIB_CPU_FORCE_MISSING")) force_missing(f, *forced);
  return f;
}

std::optional<std::string> cpu_requirement_message(const CpuFeatures& f) {
  if (f.sse42 && f.cx16 && (f.popcnt || (f.avx && f.fma))) return std::nullopt;
  std::string missing;
  const auto add = [&](const char* name) { missing += (missing.empty() ? "" : ", ") + std::string(name); };
  if (!f.sse42) add("SSE4.2");
  if (!f.popcnt) add("POPCNT");
  if (!f.cx16) add("CMPXCHG16B");
  const std::string who = f.brand.empty() ? "This PC's processor" : "This PC's processor (" + f.brand + ")";
  return who + " does not support " + missing +
         ", which the lifted game code needs. The build needs a processor with CMPXCHG16B, SSE4.2 and POPCNT: an "
         "Intel Core i3 / i5 / i7 (2008) or newer, or an AMD FX (2011) / Ryzen or newer. Older processors (Core 2, "
         "AMD Phenom and Athlon II) cannot run it, so Set up is not started.";
}

std::optional<std::string> cpu_requirement_message() { return cpu_requirement_message(probe_cpu_features()); }

std::optional<std::string> check_cpu_build() {
  if (auto forced = env("QUIB_BUILD_CPU")) {
    const std::string v = text::ascii_lower(text::trim(*forced));
    if (v == "fma" || v == "compat") return v;
  }
  const CpuFeatures f = probe_cpu_features();
  if (f.avx && f.fma && f.sse42 && f.cx16) return std::string("fma");
  if (f.sse42 && f.popcnt && f.cx16) return std::string("compat");
  return std::nullopt;
}

std::optional<fs::path> find_on_path(std::string_view name) {
  auto path = env("PATH");
  if (!path || name.empty()) return std::nullopt;
  std::string_view rest = *path;
  while (true) {
    const auto sep = rest.find(platform_names::kPathSeparator);
    const std::string_view folder = rest.substr(0, sep);
    // An empty entry would mean the working folder: never searched.
    if (!folder.empty()) {
      std::error_code ec;
      const fs::path candidate = fs::absolute(fs::path(folder) / std::string(name), ec);
      if (!ec && executable_file(candidate)) return candidate;
    }
    if (sep == std::string_view::npos) break;
    rest.remove_prefix(sep + 1);
  }
  return std::nullopt;
}

std::optional<fs::path> probe_tool(const std::vector<std::string>& names, const std::vector<fs::path>& candidates) {
  discover_tools();
  if (!names.empty()) {
    std::string key = names.front();
    if (key.size() >= 4 && text::ascii_lower(key.substr(key.size() - 4)) == ".exe") key.resize(key.size() - 4);
    key = text::ascii_lower(key);
    const auto& tools = probe_results().tools;
    if (auto it = tools.find(key); it != tools.end() && path_exists(it->second)) return fs::path(it->second);
  }
  for (const auto& n : names)
    if (auto hit = find_on_path(n)) return hit;
  for (const auto& c : candidates)
    if (path_exists(c)) return c;
  return std::nullopt;
}

std::optional<fs::path> python_path() {
  if (auto v = env("ZM4_PYTHON"); v && path_exists(*v)) return fs::path(*v);
  return probe_tool({platform_names::kPython}, {});
}

ToolProbe probe_env_script(const std::string& script) {
  ToolProbe probe;
  const std::string program = platform_names::kShell;
  // A bare name would make the shell search PATH for the script.
  const std::string arg = script.find('/') == std::string::npos ? "./" + script : script;
  auto run = process::run_captured(program, {"sh", "-c", kProbeText, "sh", arg});
  if (auto* e = std::get_if<std::string>(&run)) {
    probe.error = "could not run " + program + ": " + *e;
    return probe;
  }
  const auto& captured = std::get<process::Captured>(run);
  for (const auto& raw : lines_of(captured.out)) {
    const std::string_view line = text::trim(raw);
    if (line.substr(0, 5) != "TOOL=") continue;
    const auto bar = line.find('|');
    if (bar == std::string_view::npos) continue;
    probe.tools[text::ascii_lower(line.substr(5, bar - 5))] = std::string(line.substr(bar + 1));
  }
  if (probe.tools.empty()) {
    const auto err = lines_of(captured.err);
    std::string joined;
    for (std::size_t i = err.size() > 3 ? err.size() - 3 : 0; i < err.size(); ++i)
      joined += (joined.empty() ? "" : " / ") + err[i];
    const std::string shown = text::utf8_lossy(script);
    probe.error = joined.empty() ? program + " read " + shown + " but found no tool on its PATH"
                                 : program + " could not read " + shown + ": " + joined;
  }
  return probe;
}

void discover_tools() {
  ProbeResults& r = probe_results();
  std::call_once(r.once, [&r] {
    auto script = env("ZM4_ENV");
    if (!script) return;
    ToolProbe probe = probe_env_script(*script);
    r.tools = std::move(probe.tools);
    std::lock_guard lock(r.error_mutex);
    r.error = std::move(probe.error);
  });
}

EngineStatus read_setup_status(const fs::path& work) {
  auto text = read_regular_file(work / "setup" / "status.json", 16u << 20);
  return parse_setup_status(text ? *text : std::string());
}

bool setup_done(const fs::path& work) { return read_setup_status(work).state == "done"; }

std::uint64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

std::uint64_t reported_jobs(std::uint32_t jobs, unsigned processors) {
  if (jobs != 0) return jobs;
  if (processors == 0) return 2;
  return processors > 1 ? processors - 1 : 1;
}

Json setup_status(App& app) {
  const Config config = settings::load_launcher_settings(app);
  Shared& shared = *app.setup;
  SetupProgress progress;
  {
    std::lock_guard lock(shared.status_mutex);
    progress = shared.status;
  }
  if (progress.state.empty()) progress.state = "idle";

  Json steps = Json::array();
  bool complete = false;
  auto state = dump::game_files_state(config, app.install);
  if (auto* s = std::get_if<dump::GameFilesState>(&state)) {
    const EngineStatus engine = read_setup_status(s->work);
    std::vector<const char*> ids;
    if (s->tools) {
      ids = {"tools", "doctor", "ingest", "lift", "link", "streamline", "done"};
    } else {
      ids = {"doctor", "sources", "kestrin", "runtime", "ingest", "lift", "link", "streamline", "done"};
    }
    complete = true;
    for (const char* id : ids) {
      const auto it = engine.steps.find(id);
      const std::string value = it == engine.steps.end() ? std::string() : it->second;
      std::string st = "todo";
      if (value == "failed")
        st = "error";
      else if (value == "done")
        st = "done";
      else if (engine.step == id)
        st = "running";
      complete = complete && st == "done";
      Json j;
      j["id"] = id;
      j["title"] = step_title(id);
      j["state"] = st;
      j["detail"] = "";
      steps.push_back(std::move(j));
    }
  }
  const bool package = paths::packaged_root(app.install).has_value();
  const Json tools = package ? Json::array() : tool_rows();

  Json report;
  report["progress"] = to_json(progress);
  report["steps"] = std::move(steps);
  report["complete"] = complete;
  report["tools"] = tools;
  Json log = Json::array();
  {
    std::lock_guard lock(shared.log_mutex);
    for (const auto& l : shared.log_tail) log.push_back(l);
  }
  report["log"] = std::move(log);
  report["jobs"] = reported_jobs(config.jobs, std::thread::hardware_concurrency());
  report["package"] = package;
  if (auto m = cpu_requirement_message())
    report["cpu_problem"] = *m;
  else
    report["cpu_problem"] = nullptr;
  if (check_cpu_build() == std::optional<std::string>("compat"))
    report["cpu_note"] =
        "This processor has no FMA3 (Intel before Haswell, AMD before Piledriver), so Set up builds the compatible "
        "version of the game for it. It plays the same, a little slower in busy scenes.";
  else
    report["cpu_note"] = nullptr;
  report["started_at"] = shared.start_time.load();
  report["finished_at"] = shared.finish_time.load();
  report["now"] = unix_now();
  return report;
}

}  // namespace tsr_launcher::setup
