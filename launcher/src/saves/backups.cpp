#include "saves/backups.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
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
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return R(std::in_place_index<1>, "cannot create " + paths::forward_slashes(root) + ": " + ec.message());

  // The copy goes into a fresh folder of a unique name and only then takes
  // the backup's name: a failed copy never shows as a backup, and nothing
  // already lying under a backup's name is written into or through.
  std::string staged = (root / ".backup-XXXXXX").string();
  if (!::mkdtemp(staged.data()))
    return R(std::in_place_index<1>, "cannot create " + paths::forward_slashes(root) + ": " + std::strerror(errno));
  const auto discard = [&] {
    std::error_code ignore;
    fs::remove_all(staged, ignore);
  };
  // Links in the save folder are copied as links, never followed.
  fs::copy(save_dir, staged, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) {
    discard();
    return R(std::in_place_index<1>, "cannot copy " + paths::forward_slashes(save_dir) + ": " + ec.message());
  }
  for (int n = 1;; ++n) {
    const std::string name = n == 1 ? base : base + "-" + std::to_string(n);
    const fs::path dest = root / name;
    if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) == 0)
      return R(std::in_place_index<0>, name);
    int err = errno;
    if (err == EINVAL) {
      // A file system without the no-replace rename: test the name first.
      if (fs::symlink_status(dest, ec).type() != fs::file_type::not_found) continue;
      if (::rename(staged.c_str(), dest.c_str()) == 0) return R(std::in_place_index<0>, name);
      err = errno;
    }
    if (err == EEXIST || err == ENOTEMPTY) continue;
    discard();
    return R(std::in_place_index<1>, "cannot create " + paths::forward_slashes(dest) + ": " + std::strerror(err));
  }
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
