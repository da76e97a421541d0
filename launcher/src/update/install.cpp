#include "update/install.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <set>

#include <sys/wait.h>

#include "app/app.h"
#include "paths/platform_names.h"
#include "paths/paths.h"
#include "text/text.h"

namespace tsr_launcher::update {

namespace {

bool is_locales(const fs::path& relative) {
  return !relative.empty() && text::ascii_lower(relative.begin()->string()) == "locales";
}

bool exists_at(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// The judgement of bsdtar's complaints: only a failed time restore is
// tolerated, and only when nothing else was reported.
bool tar_errors_tolerable(const std::string& err) {
  bool tolerated = false;
  std::size_t at = 0;
  while (at <= err.size()) {
    std::size_t end = err.find('\n', at);
    if (end == std::string::npos) end = err.size();
    const std::string line = text::ascii_lower(text::trim(std::string_view(err).substr(at, end - at)));
    at = end + 1;
    if (line.empty() || line.find("error exit delayed") != std::string::npos) continue;
    if (line.find("can't restore time") != std::string::npos || line.find("cannot utime") != std::string::npos) {
      tolerated = true;
      continue;
    }
    return false;
  }
  return tolerated;
}

// A relative path from the install's own list, when it is one that can only
// name something below the install.
std::optional<fs::path> listed_path(const std::string& line) {
  if (line.empty() || line.front() == '/') return std::nullopt;
  fs::path p(line);
  for (const auto& part : p)
    if (part == ".." || part == "." || part.empty()) return std::nullopt;
  return p;
}

std::vector<fs::path> read_package_list(const fs::path& install) {
  std::vector<fs::path> out;
  std::ifstream in(install / kPackageFilesList, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (auto p = listed_path(line)) out.push_back(*p);
  }
  return out;
}

void write_package_list(const fs::path& install, const std::vector<fs::path>& files) {
  std::string text;
  for (const auto& f : files) text += paths::forward_slashes(f) + "\n";
  // Best effort: without the list the next update prunes nothing.
  write_file(install / kPackageFilesList, text);
}

void mark_backup_done(const fs::path& backup) { std::ofstream(backup / kBackupDoneMark, std::ios::binary) << ""; }

struct JournalEntry {
  fs::path relative;
  bool moved_aside = false;
  bool placed = false;
};

}  // namespace

std::variant<fs::path, std::string> unpack_zip(const std::string& tar, const fs::path& archive, const fs::path& dest,
                                               const std::function<void()>& progress) {
  if (progress) progress();
  std::error_code ec;
  if (exists_at(dest)) {
    fs::remove_all(dest, ec);
    if (ec) return "cannot clear " + dest.string() + ": " + ec.message();
  }
  fs::create_directories(dest, ec);
  if (ec) return "cannot create " + dest.string() + ": " + ec.message();
  auto ran = downloads::run_tar(tar, archive, dest, {});
  if (auto* e = std::get_if<std::string>(&ran)) return "cannot run bsdtar: " + *e;
  const process::Captured& c = std::get<process::Captured>(ran);
  const bool exited_ok = WIFEXITED(c.status) && WEXITSTATUS(c.status) == 0;
  if (!exited_ok && !tar_errors_tolerable(text::utf8_lossy(c.err)))
    return "Unpacking failed: " + downloads::trimmed_output(c.err);
  // Links could point anywhere once installed; special files have no place
  // in a package.
  if (auto odd = downloads::first_non_regular(dest))
    return "Unpacking failed: the package contains a link (" + paths::forward_slashes(*odd) + ").";

  fs::path root;
  if (fs::is_regular_file(dest / kLauncherExecutable, ec)) {
    root = dest;
  } else {
    const auto folders = downloads::subfolders(dest);
    if (folders.size() != 1) return std::string("The package does not have the expected layout.");
    root = folders[0];
  }
  for (const char* marker : {kLauncherExecutable, platform_names::kPackageRuntime, platform_names::kPackageEngine,
                             platform_names::kPackagePython}) {
    if (!fs::is_regular_file(root / marker, ec)) return "The package is missing " + std::string(marker) + ".";
  }
  return root;
}

downloads::Failure install_package(const fs::path& install, const fs::path& root, const fs::path& backup) {
  std::error_code ec;
  if (exists_at(backup)) {
    fs::remove_all(backup, ec);
    if (ec) return "cannot clear " + backup.string() + " (close any program using it): " + ec.message();
  }
  fs::create_directories(backup, ec);
  if (ec) return "cannot create " + backup.string() + ": " + ec.message();

  const std::vector<fs::path> package = downloads::list_files(root);
  const std::set<fs::path> in_package(package.begin(), package.end());

  // Only files that an earlier package brought can be stale: whatever the
  // player keeps in the install (saves, logs, files beside the runtime) is
  // never touched.
  std::vector<fs::path> stale;
  for (const fs::path& p : read_package_list(install)) {
    if (in_package.count(p) || is_locales(p)) continue;
    const auto status = fs::symlink_status(install / p, ec);
    if (!ec && fs::exists(status) && !fs::is_directory(status)) stale.push_back(p);
  }

  std::vector<JournalEntry> journal;
  auto rollback = [&](const std::string& failure) -> downloads::Failure {
    bool complete = true;
    for (auto it = journal.rbegin(); it != journal.rend(); ++it) {
      std::error_code e;
      if (it->placed) {
        fs::remove(install / it->relative, e);
        if (e) complete = false;
      }
      if (it->moved_aside && downloads::rename_with_retry(backup / it->relative, install / it->relative))
        complete = false;
    }
    if (complete) mark_backup_done(backup);
    return failure + " Nothing was changed.";
  };

  for (const fs::path& p : stale) {
    if (auto e = downloads::move_aside(install, backup, p)) return rollback(*e);
    journal.push_back({p, true, false});
  }
  for (const fs::path& p : package) {
    const fs::path target = install / p;
    if (is_locales(p) && exists_at(target)) continue;
    JournalEntry entry{p, false, false};
    if (exists_at(target)) {
      if (auto e = downloads::move_aside(install, backup, p)) return rollback(*e);
      entry.moved_aside = true;
    }
    journal.push_back(entry);
    fs::create_directories(target.parent_path(), ec);
    if (ec) return rollback("cannot create " + target.parent_path().string() + ": " + ec.message());
    if (auto e = downloads::rename_with_retry(root / p, target))
      return rollback("cannot put " + target.string() + " in place: " + e->message());
    journal.back().placed = true;
  }
  write_package_list(install, package);
  mark_backup_done(backup);
  return std::nullopt;
}

RebuildDecision needs_rebuild(const fs::path& install, const fs::path& game) {
  std::error_code ec;
  if (!fs::is_regular_file(game / "tsr.exe", ec)) return {true, "tsr.exe is not built yet"};
  const fs::path old = install / "update" / "old";
  if (!fs::is_directory(old, ec)) return {std::nullopt, ""};
  const fs::path now_tree = install / "zm4";
  const fs::path old_tree = old / "zm4";
  if (!fs::is_directory(now_tree, ec) && !fs::is_directory(old_tree, ec)) return {false, ""};
  const auto now_files = downloads::list_files(now_tree);
  const auto old_files = downloads::list_files(old_tree);
  if (now_files != old_files) return {true, "hook tables or stub sources changed"};
  auto read = [](const fs::path& p) -> std::optional<std::string> {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return s;
  };
  for (const fs::path& rel : now_files) {
    const auto a = read(now_tree / rel);
    const auto b = read(old_tree / rel);
    if (a.has_value() != b.has_value() || (a && *a != *b)) return {true, paths::forward_slashes(rel) + " changed"};
  }
  return {false, ""};
}

}  // namespace tsr_launcher::update
