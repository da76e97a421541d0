#include "title/launch_environment.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "config/log.h"
#include "config/settings.h"
#include "title/runtime_environment.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPathLimit = 32768;

// launch.env may only steer the runtime: a key such as LD_PRELOAD or
// LD_LIBRARY_PATH would reach the loader and the C library.
constexpr const char* kAllowedPrefixes[] = {"VEXA_", "ZM4_", "TSR_", "VELM_"};

std::vector<std::string> g_skipped;

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool allowed_key(const std::string& key) {
  for (const char* prefix : kAllowedPrefixes) {
    const std::size_t n = std::strlen(prefix);
    if (key.size() > n && key.compare(0, n, prefix) == 0) return true;
  }
  return false;
}

bool plain_file(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::regular;
}

bool plain_folder(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::directory;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

const LaunchEntry* last_named(const std::vector<LaunchEntry>& entries, const char* name) {
  const LaunchEntry* found = nullptr;
  for (const LaunchEntry& e : entries)
    if (e.key == name) found = &e;
  return found;
}

// ([zm4] fps of the install folder) -> (VEXA_ZM4_FPS, VEXA_NVN_PRESENT_INTERVAL_HZ)
std::pair<std::string, std::string> default_title_rates(const std::string& fps) {
  if (fps == "30" || fps == "0") return {"0", "30"};
  if (!fps.empty()) {
    const long long n = std::strtoll(fps.c_str(), nullptr, 10);
    if (n >= 31 && n <= 240) return {std::to_string(n), std::to_string(n)};
  }
  return {"60", "60"};
}

void copy_streamline_files(const std::string& install) {
  const fs::path source = fs::path(install) / "upscalers" / "streamline";
  const fs::path target = fs::path(install) / "user" / "streamline";
  const char* kInterposer = "libsl.interposer.so";
  if (!plain_file(source / kInterposer) || plain_file(target / kInterposer)) return;
  std::error_code ec;
  fs::create_directories(target, ec);
  for (fs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) {
    if (!plain_file(it->path())) continue;
    std::error_code copy_ec;
    fs::copy_file(it->path(), target / it->path().filename(), fs::copy_options::overwrite_existing, copy_ec);
  }
}

// Values the rebuilt launch derives itself, not the player's launch.env
// lines; start-up has not started another thread yet.
void set_runtime_var(const char* name, const std::string& value) {
  vexa::title::set_runtime_env(name, value.empty() ? nullptr : value.c_str());
}

}  // namespace

std::vector<LaunchEntry> parse_launch_entries(std::string_view text) {
  std::vector<LaunchEntry> entries;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string_view line = trim(text.substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty() || line.front() == '#') continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    entries.push_back({std::string(trim(line.substr(0, eq))), std::string(trim(line.substr(eq + 1)))});
  }
  return entries;
}

void set_env_var(const char* name, const std::string& value) {
  if (value.empty())
    unsetenv(name);
  else
    setenv(name, value.c_str(), 1);
}

std::string read_ini_value(const std::string& folder, const std::string& section, const std::string& key) {
  const fs::path path = fs::path(folder) / "vexa.ini";
  std::ifstream probe(path, std::ios::binary);
  if (!probe) return {};
  const auto values = vexa::config::parse_settings_text(read_text(path));
  auto it = values.find(vexa::config::make_key(section.c_str(), key.c_str()));
  return it == values.end() ? std::string() : it->second;
}

bool parse_launch_environment(int argc, char** argv, std::vector<std::string>& args) {
  for (int i = 1; i < argc; ++i)
    if (argv[i] && (std::strcmp(argv[i], "--exefs") == 0 || std::strcmp(argv[i], "--prepare-shaders") == 0))
      return false;
  std::string exe(kPathLimit, '\0');
  const ssize_t n = readlink("/proc/self/exe", exe.data(), exe.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= kPathLimit) return false;
  exe.resize(static_cast<std::size_t>(n));
  return parse_launch_environment_for(exe, argc, argv, args);
}

bool parse_launch_environment_for(const std::string& exe_path, int argc, char** argv,
                                  std::vector<std::string>& args) {
  for (int i = 1; i < argc; ++i)
    if (argv[i] && (std::strcmp(argv[i], "--exefs") == 0 || std::strcmp(argv[i], "--prepare-shaders") == 0))
      return false;
  if (exe_path.empty() || exe_path.size() >= kPathLimit) return false;
  const std::size_t slash = exe_path.rfind('/');
  if (slash == std::string::npos) return false;
  const std::string install = slash == 0 ? "/" : exe_path.substr(0, slash);
  const auto join = [&](std::initializer_list<const char*> parts) {
    std::string out = install;
    for (const char* p : parts) {
      if (out.empty() || out.back() != '/') out.push_back('/');
      out += p;
    }
    return out;
  };

  const std::string env_file = join({"launch.env"});
  if (!plain_file(env_file)) return false;
  if (chdir(install.c_str()) != 0) return false;

  std::vector<LaunchEntry> entries;
  g_skipped.clear();
  for (LaunchEntry& e : parse_launch_entries(read_text(env_file))) {
    if (allowed_key(e.key))
      entries.push_back(std::move(e));
    else
      g_skipped.push_back(std::move(e.key));
  }
  for (const LaunchEntry& e : entries) set_env_var(e.key.c_str(), e.value);

  set_runtime_var("VEXA_INI", join({"vexa.ini"}));
  const std::string language = read_ini_value(install, "system", "language");
  if (!language.empty()) set_runtime_var("VEXA_SYSTEM_LANGUAGE", language);
  const LaunchEntry* game = last_named(entries, "ZM4_GAME");
  const std::string title_key = game ? game->value : std::string();
  if (title_key == "tsr") {
    if (!last_named(entries, "VEXA_NVN_PRESENT_INTERVAL_HZ")) set_runtime_var("VEXA_NVN_PRESENT_INTERVAL_HZ", "60");
  } else {
    const auto [fps, interval] = default_title_rates(read_ini_value(install, "zm4", "fps"));
    set_runtime_var("VEXA_ZM4_FPS", fps);
    set_runtime_var("VEXA_NVN_PRESENT_INTERVAL_HZ", interval);
  }
  if (!last_named(entries, "VEXA_FS_ROMFS")) set_runtime_var("VEXA_FS_ROMFS", join({"romfs"}));
  set_runtime_var("VEXA_FS_SAVE_DIR", join({"save"}));
  set_runtime_var("VEXA_NVN_SHADER_CACHE", join({"shader_cache", "spirv"}));
  set_runtime_var("VEXA_NVN_DUMP_MISSING", join({"work", "missing"}));
  if (plain_folder(join({"dlc"})) && !last_named(entries, "VEXA_AOC_DIR")) set_runtime_var("VEXA_AOC_DIR", join({"dlc"}));

  std::error_code ec;
  fs::remove(join({"shader_cache", "spirv.preload.pack"}), ec);
  copy_streamline_files(install);

  const std::string patched = join({"build", "exefs-patched"});
  const bool use_patched =
      plain_file(patched + "/m3_state.json") && plain_file(patched + "/main");
  const std::string exefs = use_patched ? patched : join({"exefs"});

  const std::string logs = join({"work", "logs"});
  fs::create_directories(logs, ec);
  const std::string log_file = logs + "/play-" + std::to_string(static_cast<long long>(std::time(nullptr))) + ".log";

  args = {exe_path, "--exefs", exefs, "--link", "host", "--gfx", "window", "--log", log_file};
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  return true;
}

const std::vector<std::string>& launch_environment_skipped() { return g_skipped; }

void log_launch_environment_skipped() {
  for (const std::string& key : g_skipped)
    vexa::log::message(vexa::log::kWarn, "boot",
                       "launch.env: '%s' is not one of the runtime's variables (VEXA_, ZM4_, TSR_, VELM_); skipped",
                       key.c_str());
}
