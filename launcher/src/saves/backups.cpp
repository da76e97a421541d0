#include "saves/backups.h"

#include <ctime>
#include <system_error>

#include "paths/paths.h"

namespace tsr_launcher::saves {

namespace fs = std::filesystem;

namespace {

bool holds_a_file(const fs::path& dir) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec)) return true;
  return false;
}

std::string utc_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d_%H-%M-%S", &tm);
  return buf;
}

}  // namespace

std::variant<std::string, std::string> create_save_backup(const fs::path& save_dir, const fs::path& run_dir,
                                                          bool /*plain*/, bool before_restore) {
  using R = std::variant<std::string, std::string>;
  if (!holds_a_file(save_dir)) return R(std::in_place_index<1>, "There are no saves to back up yet.");
  const fs::path root = run_dir / "save-backups";
  std::string base = utc_stamp();
  if (before_restore) base += "-before-restore";
  std::string name = base;
  std::error_code ec;
  for (int n = 2; fs::exists(root / name, ec); ++n) name = base + "-" + std::to_string(n);
  const fs::path dest = root / name;
  fs::create_directories(dest, ec);
  if (ec) return R(std::in_place_index<1>, "cannot create " + paths::forward_slashes(dest) + ": " + ec.message());
  fs::copy(save_dir, dest, fs::copy_options::recursive, ec);
  if (ec) {
    std::error_code ignore;
    fs::remove_all(dest, ignore);
    return R(std::in_place_index<1>, "cannot copy " + paths::forward_slashes(save_dir) + ": " + ec.message());
  }
  return R(std::in_place_index<0>, name);
}

std::variant<fs::path, std::string> backup_folder_for_id(const fs::path& run_dir, std::string_view id) {
  const std::string refusal = "That is not a backup name.";
  if (id.empty() || id == "." || id == ".." || id.find_first_of("/\\") != std::string_view::npos ||
      id.find('\0') != std::string_view::npos)
    return refusal;
  const fs::path dir = run_dir / "save-backups" / std::string(id);
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return refusal;
  return dir;
}

}  // namespace tsr_launcher::saves
