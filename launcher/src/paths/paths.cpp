#include "paths/paths.h"

#include <sys/statvfs.h>

#include <cmath>
#include <mutex>
#include <system_error>

#include "app/app.h"
#include "paths/platform_names.h"
#include "process/process.h"
#include "settings/config.h"
#include "settings/launcher_settings.h"
#include "text/text.h"

namespace tsr_launcher::paths {

namespace {

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

nlohmann::ordered_json folder_info(const fs::path& folder, bool is_default, std::uint64_t need) {
  nlohmann::ordered_json j;
  j["path"] = forward_slashes(folder);
  j["is_default"] = is_default;
  if (auto free = free_space(folder))
    j["free"] = *free;
  else
    j["free"] = nullptr;
  j["need"] = need;
  return j;
}

}  // namespace

fs::path install_dir() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return ".";
  return exe.parent_path();
}

std::optional<fs::path> packaged_root(const fs::path& install) {
  if (is_file(install / platform_names::kPackagePython)) return install / "tools";
  return std::nullopt;
}

bool is_repo_root(const fs::path& dir) {
  return is_file(dir / "zm4" / "dozuve" / "zm4ns2" / "config.py") &&
         is_file(dir / "third_party" / "quib-dozuve" / "runtime" / "CMakeLists.txt");
}

std::optional<std::string> setting_path(std::string_view text) {
  auto t = text::trim(text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<fs::path> find_repo_root(std::string_view repo_dir, const fs::path& install) {
  if (packaged_root(install)) return install;
  if (auto set = setting_path(repo_dir)) {
    if (is_repo_root(*set)) return fs::path(*set);
    return std::nullopt;
  }
  if (install.empty() || install == ".") return std::nullopt;
  fs::path dir = install;
  for (int i = 0; i < 8; ++i) {
    if (is_repo_root(dir)) return dir;
    if (!dir.has_parent_path() || dir.parent_path() == dir) break;
    dir = dir.parent_path();
  }
  return std::nullopt;
}

std::variant<fs::path, std::string> repo_root_or_error(std::string_view repo_dir, const fs::path& install) {
  if (auto r = find_repo_root(repo_dir, install)) return *r;
  return std::string(kRepoError);
}

fs::path work_dir(std::string_view game_dir, const fs::path& repo, const fs::path& install) {
  if (auto set = setting_path(game_dir)) return fs::path(*set);
  if (packaged_root(install)) return install;
  return repo / "work" / "play";
}

fs::path unpack_dir(const Config& config, const fs::path& repo, const fs::path& install) {
  if (auto set = setting_path(config.unpack_dir)) return fs::path(*set) / "tsr-nup";
  if (packaged_root(install)) return work_dir(config.game_dir, repo, install) / "nup_dump";
  return repo / "game" / "nup_dump";
}

fs::path save_dir(std::string_view game_dir, const fs::path& repo, const fs::path& install) {
  if (packaged_root(install)) return work_dir(game_dir, repo, install) / "save";
  return repo / "work" / "save-tsr";
}

fs::path built_game_exe(const fs::path& repo) { return repo / "tsr" / "build" / "133" / "boot-n2vel" / "tsr.exe"; }

fs::path game_exe(std::string_view game_dir, const fs::path& repo, const fs::path& install) {
  if (packaged_root(install)) return work_dir(game_dir, repo, install) / "tsr.exe";
  return built_game_exe(repo);
}

std::variant<fs::path, std::string> game_exe_dir(App& app) {
  const Config config = settings::load_launcher_settings(app);
  auto repo = repo_root_or_error(config.repo_dir, app.install);
  if (auto* err = std::get_if<std::string>(&repo)) return *err;
  const auto& r = std::get<fs::path>(repo);
  const fs::path exe = game_exe(config.game_dir, r, app.install);
  if (exe.has_parent_path()) return exe.parent_path();
  return work_dir(config.game_dir, r, app.install);
}

fs::path locales_dir(const fs::path& install) { return install / "locales"; }

std::optional<std::uint64_t> free_space(const fs::path& path) {
  std::error_code ec;
  fs::path p = fs::absolute(path, ec);
  if (ec) return std::nullopt;
  // The folder need not exist yet: measure its nearest existing ancestor.
  for (;;) {
    if (fs::exists(p, ec)) break;
    if (!p.has_parent_path() || p.parent_path() == p) return std::nullopt;
    p = p.parent_path();
  }
  struct statvfs st {};
  if (::statvfs(p.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

std::optional<std::string> ensure_free_space(const fs::path& folder, std::uint64_t needed, std::string_view what,
                                             const FreeSpaceProbe& probe) {
  const auto free = probe(folder);
  if (!free || *free >= needed) return std::nullopt;
  const auto gb = [](std::uint64_t bytes) {
    return std::to_string(std::llround(static_cast<double>(bytes) / 1073741824.0)) + " GB";
  };
  return "Not enough disk space: " + std::string(what) + " needs about " + gb(needed) + ", and only " + gb(*free) +
         " is free where it goes (" + forward_slashes(folder) +
         "). Free some space or choose another folder on the Game files step.";
}

std::string forward_slashes(const fs::path& path) {
  std::string s = text::utf8_lossy(path.native());
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

std::variant<nlohmann::ordered_json, std::string> folders_report(App& app) {
  const Config config = settings::load_launcher_settings(app);
  auto repo = repo_root_or_error(config.repo_dir, app.install);
  if (auto* err = std::get_if<std::string>(&repo)) return *err;
  const auto& r = std::get<fs::path>(repo);
  const fs::path work = work_dir(config.game_dir, r, app.install);
  const fs::path unpack = unpack_dir(config, r, app.install);
  const bool built = is_file(game_exe(config.game_dir, r, app.install));
  nlohmann::ordered_json j;
  j["game"] = folder_info(work, !setting_path(config.game_dir), built ? 0 : kGameNeedBytes);
  j["unpack"] = folder_info(unpack, !setting_path(config.unpack_dir),
                            is_file(unpack / ".nup_done") ? 0 : kUnpackNeedBytes);
  j["built"] = built;
  return j;
}

std::variant<nlohmann::ordered_json, std::string> set_folder(App& app, std::string_view which,
                                                             std::string_view path) {
  if (auto busy = busy_guard(app)) return *busy;
  Config config = settings::load_launcher_settings(app);
  const std::string trimmed(text::trim(path));
  if (!trimmed.empty()) {
    const fs::path p(trimmed);
    if (!p.is_absolute()) return std::string("Choose a full folder path.");
    if (which == "game" && p.lexically_normal().relative_path().empty())
      return std::string("Choose a folder, not the root of a drive (for example D:/Games/TarnwickSkyrun).");
  }
  if (which == "unpack")
    config.unpack_dir = trimmed;
  else if (which == "game")
    config.game_dir = trimmed;
  else
    return std::string("unknown folder");
  if (auto err = settings::save_launcher_settings(app, config)) return *err;
  return folders_report(app);
}

std::vector<fs::path> upscaler_dirs(std::string_view user_path, std::string_view subfolder, const fs::path& work,
                                    const fs::path& game_exe, const fs::path& install) {
  std::vector<fs::path> dirs;
  if (auto set = setting_path(user_path)) {
    fs::path p(*set);
    if (is_file(p)) p = p.parent_path();
    dirs.push_back(p);
  }
  const fs::path exe_dir = game_exe.has_parent_path() ? game_exe.parent_path() : fs::path();
  for (const fs::path& base : {exe_dir, install, work}) {
    fs::path candidate = base / "upscalers" / std::string(subfolder);
    bool seen = false;
    for (const auto& d : dirs) seen = seen || d == candidate;
    if (!seen) dirs.push_back(candidate);
  }
  return dirs;
}

namespace {
std::mutex opener_mutex;
Opener opener;
}  // namespace

void set_opener(Opener o) {
  std::lock_guard lock(opener_mutex);
  opener = std::move(o);
}

std::optional<std::string> open_in_explorer(const fs::path& path) {
  {
    std::lock_guard lock(opener_mutex);
    if (opener) return opener(path);
  }
  // Absolute, so a name starting with '-' is never read as an option.
  std::error_code ec;
  const fs::path full = fs::absolute(path, ec);
  if (auto err = process::spawn_detached({"/usr/bin/xdg-open", (ec ? path : full).string()}))
    return "Could not open " + path.string() + ": " + *err;
  return std::nullopt;
}

}  // namespace tsr_launcher::paths
