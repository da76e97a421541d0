// Mounting, journaled commits and their recovery.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "config/log.h"
#include "fs/fs_results.h"
#include "fs/volume.h"
#include "fs/volume_state.h"

namespace vexa::services::fs {

namespace stdfs = std::filesystem;

namespace {

void (*g_phase_hook)(const char*) = nullptr;

void phase_done(const char* phase) {
  if (g_phase_hook) g_phase_hook(phase);
}

std::string own_pid_text() { return std::to_string(static_cast<unsigned long>(::getpid())); }

bool fsync_path(const stdfs::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

void fsync_dir(const stdfs::path& dir) { fsync_path(dir.empty() ? stdfs::path(".") : dir, O_RDONLY | O_DIRECTORY); }

// The cross-process save mutex: an exclusive flock on a file in the user's
// runtime folder. Without that folder, or when the file cannot be opened,
// recovery and commits go on unlocked.
class SaveMutex {
 public:
  explicit SaveMutex(const std::string& folder) {
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    if (!dir || !*dir) {
      warn_once("XDG_RUNTIME_DIR is not set");
      return;
    }
    const std::string path = std::string(dir) + "/" + save_mutex_name(folder);
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      warn_once(std::strerror(errno));
      return;
    }
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
    }
  }
  ~SaveMutex() {
    if (fd_ >= 0) ::close(fd_);  // closing drops the lock
  }
  SaveMutex(const SaveMutex&) = delete;
  SaveMutex& operator=(const SaveMutex&) = delete;

 private:
  static void warn_once(const char* why) {
    static std::once_flag once;
    std::call_once(once, [why] {
      log::message(log::kWarn, "fs", "save data lock unavailable (%s): commits are not serialised between processes",
                   why);
    });
  }
  int fd_ = -1;
};

// Reads a process id from the digits at the start of `text`; 0 when there
// are none or the number cannot be a process id.
unsigned long read_pid(const std::string& text) {
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) return 0;
  }
  return static_cast<unsigned long>(v);
}

bool process_alive(unsigned long pid) {
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

bool all_digits(const std::string& s) {
  if (s.empty() || s.size() > 19) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A relative path of the journal: names joined by "/", none empty, "." or
// "..". Anything else could reach outside the save.
bool safe_relative(const std::string& rel) {
  if (rel.empty() || rel[0] == '/') return false;
  std::size_t at = 0;
  while (at <= rel.size()) {
    const std::size_t end = std::min(rel.find('/', at), rel.size());
    const std::string name = rel.substr(at, end - at);
    if (name.empty() || name == "." || name == "..") return false;
    at = end + 1;
  }
  return true;
}

// No folder on the way from `base` to base/rel (the last name excluded) is a
// symbolic link, so the path stays below `base`.
bool no_link_on_the_way(const stdfs::path& base, const std::string& rel) {
  stdfs::path at = base;
  std::size_t from = 0;
  for (std::size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', from)) {
    at /= rel.substr(from, slash - from);
    from = slash + 1;
    std::error_code ec;
    if (stdfs::is_symlink(stdfs::symlink_status(at, ec))) return false;
  }
  return true;
}

// rename, or copy, flush and unlink when the two lie on different devices.
bool move_file(const stdfs::path& from, const stdfs::path& to, std::error_code& ec) {
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  if (errno != EXDEV) {
    ec.assign(errno, std::generic_category());
    return false;
  }
  const stdfs::path temp = to.string() + ".tmp";
  if (!stdfs::copy_file(from, temp, stdfs::copy_options::overwrite_existing, ec)) return false;
  if (!fsync_path(temp, O_RDONLY) || ::rename(temp.c_str(), to.c_str()) != 0) {
    ec.assign(errno ? errno : EIO, std::generic_category());
    std::error_code ignored;
    stdfs::remove(temp, ignored);
    return false;
  }
  stdfs::remove(from, ec);
  ec.clear();
  return true;
}

bool write_synced(const stdfs::path& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  const char* at = text.data();
  std::size_t left = text.size();
  bool ok = true;
  while (ok && left > 0) {
    const ssize_t k = ::write(fd, at, left);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) {
      ok = false;
      break;
    }
    at += k;
    left -= static_cast<std::size_t>(k);
  }
  ok = ok && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  return ok;
}

stdfs::path dir_or_dot(const stdfs::path& p) { return p.empty() ? stdfs::path(".") : p; }

std::string strip_separators(std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

}  // namespace

std::string save_mutex_name(const std::string& folder) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : folder) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  char name[32];
  std::snprintf(name, sizeof name, "vexa_save_%016" PRIx64, h);
  return name;
}

namespace testing {
void set_replay_phase_hook(void (*hook)(const char*)) { g_phase_hook = hook; }
}  // namespace testing

int ReplayCommit(const std::string& marker, const std::string& root_text) {
  std::ifstream in(marker, std::ios::binary);
  if (!in) return -1;
  const stdfs::path root(root_text);
  const std::string work_prefix = root.filename().string() + ".work.";
  stdfs::path work;
  bool have_root = false;
  std::vector<std::string> deletions, folders, files;
  int refused = 0;
  auto refuse = [&](const std::string& line) {
    if (++refused <= 8)
      log::message(log::kWarn, "fs", "commit marker %s: line refused: %s", marker.c_str(), line.c_str());
  };
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (line.size() < 3) continue;
    // A zero byte would end the host path early: "a\0/b" names "a".
    if (line.find('\0') != std::string::npos) {
      refuse(line.substr(0, line.find('\0')));
      continue;
    }
    const char op = line[0];
    std::string arg = line.substr(2);
    if (op == 'R') {
      // The save's own folder is used whatever the line names.
      std::error_code ec;
      if (arg != root_text && !stdfs::equivalent(arg, root, ec)) refuse(line);
      have_root = true;
      continue;
    }
    if (op == 'W') {
      // Only a write area beside the save is accepted, named by its own
      // folder's path whatever text the line uses for it.
      const stdfs::path named(arg);
      const std::string name = named.filename().string();
      std::error_code ec;
      if (name.compare(0, work_prefix.size(), work_prefix) == 0 && all_digits(name.substr(work_prefix.size())) &&
          stdfs::equivalent(dir_or_dot(named.parent_path()), dir_or_dot(root.parent_path()), ec))
        work = dir_or_dot(root.parent_path()) / name;
      else
        refuse(line);
      continue;
    }
    if (!have_root || work.empty()) continue;
    if (op != 'D' && op != 'M' && op != 'F') continue;
    if (!safe_relative(arg)) {
      refuse(line);
      continue;
    }
    (op == 'D' ? deletions : op == 'M' ? folders : files).push_back(std::move(arg));
  }
  in.close();
  phase_done("read");
  int count = 0;

  for (const auto& rel : deletions) {
    if (no_link_on_the_way(root, rel)) {
      std::error_code ec;
      stdfs::remove_all(root / rel, ec);
    }
    ++count;
  }
  // A path deleted and created again gives "D x" and then "F x/...": a
  // replay that ran again from the start after the moves would delete the
  // moved files. The marker loses its deletions before anything is moved.
  if (!deletions.empty()) {
    std::string text = "W " + work.string() + "\nR " + root_text + "\n";
    for (const auto& rel : folders) text += "M " + rel + "\n";
    for (const auto& rel : files) text += "F " + rel + "\n";
    const stdfs::path temp = marker + ".tmp";
    if (!write_synced(temp, text) || ::rename(temp.c_str(), marker.c_str()) != 0) {
      log::message(log::kError, "fs", "commit: rewriting %s failed: %s", marker.c_str(), std::strerror(errno));
      std::error_code ignored;
      stdfs::remove(temp, ignored);
      return -1;
    }
    fsync_dir(stdfs::path(marker).parent_path());
  }
  phase_done("deletions");

  for (const auto& rel : folders) {
    if (no_link_on_the_way(root, rel)) {
      std::error_code ec;
      stdfs::create_directories(root / rel, ec);
    }
    ++count;
  }
  std::set<stdfs::path> touched;
  for (const auto& rel : files) {
    ++count;
    const stdfs::path source = work / rel;
    const stdfs::path target = root / rel;
    std::error_code ec;
    if (!stdfs::exists(stdfs::symlink_status(source, ec))) continue;  // moved by an earlier run
    if (!no_link_on_the_way(work, rel) || !no_link_on_the_way(root, rel)) {
      refuse("F " + rel);
      continue;
    }
    stdfs::create_directories(target.parent_path(), ec);
    ec.clear();
    if (!move_file(source, target, ec)) {
      log::message(log::kError, "fs", "commit: moving %s failed: %s", rel.c_str(), ec.message().c_str());
      return -1;
    }
    touched.insert(target.parent_path());
  }
  // The moves must be on disk before the marker that would redo them goes.
  for (const auto& dir : touched) fsync_dir(dir);
  phase_done("files");
  std::error_code ec;
  stdfs::remove(marker, ec);
  fsync_dir(stdfs::path(marker).parent_path());
  return count;
}

void RecoverSaveCommits(const std::string& folder_text) {
  SaveMutex mutex(folder_text);
  const stdfs::path folder(folder_text);
  const std::string marker = folder_text + ".commit";
  std::error_code ec;
  bool marker_left = false;
  if (stdfs::exists(stdfs::symlink_status(marker, ec))) {
    const int n = ReplayCommit(marker, folder_text);
    if (n >= 0) {
      log::message(log::kWarn, "fs", "a commit of %s was interrupted after it was decided: finished now (%d changes)",
                   folder_text.c_str(), n);
    } else {
      marker_left = true;
      log::message(log::kError, "fs",
                   "a commit of %s was interrupted after it was decided and cannot be finished now: it is kept for "
                   "the next mount",
                   folder_text.c_str());
    }
  }
  const std::string base = folder.filename().string();
  stdfs::path parent = folder.parent_path();
  if (parent.empty()) parent = ".";
  const std::string work_prefix = base + ".work.";
  const std::string journal_prefix = base + ".journal.";
  const unsigned long self = static_cast<unsigned long>(::getpid());
  stdfs::directory_iterator it(parent, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const bool is_work = name.compare(0, work_prefix.size(), work_prefix) == 0;
    const bool is_journal = !is_work && name.compare(0, journal_prefix.size(), journal_prefix) == 0;
    if (!is_work && !is_journal) continue;
    const unsigned long pid = read_pid(name.substr(is_work ? work_prefix.size() : journal_prefix.size()));
    if (pid == 0 || pid == self || process_alive(pid)) continue;
    // A marker that could not be replayed still needs the write area it names.
    if (is_work && marker_left) continue;
    std::error_code ignored;
    stdfs::remove_all(it->path(), ignored);
    log::message(log::kInfo, "fs", "uncommitted %s of process %lu discarded (%s)", is_work ? "work folder" : "journal",
                 pid, name.c_str());
  }
}

Volume::Volume(const std::string& folder_in, bool journaled_in, bool read_only_in, std::uint64_t quota_in)
    : state(std::make_unique<VolumeState>()), quota(quota_in), journaled(journaled_in), read_only(read_only_in) {
  const std::string folder = strip_separators(folder_in);
  VolumeState& s = *state;
  s.root = folder;
  s.journaled = journaled;
  s.read_only = read_only;
  s.staged = journaled && !read_only;
  s.work_folder = s.root;
  s.commit_marker = folder + ".commit";
  s.journal = folder + ".journal." + own_pid_text();
  std::error_code ec;
  // No folder: nothing to mount, and no siblings to recover or discard.
  if (folder.empty()) return;
  if (!journaled) {
    s.ready = stdfs::is_directory(s.root, ec);
    if (!s.ready && !read_only) {
      stdfs::create_directories(s.root, ec);
      s.ready = stdfs::is_directory(s.root, ec);
    }
    return;
  }
  stdfs::create_directories(s.root, ec);
  RecoverSaveCommits(folder);
  if (s.staged) {
    s.work_folder = folder + ".work." + own_pid_text();
    stdfs::remove_all(s.work_folder, ec);
    stdfs::create_directory(s.work_folder, ec);
  }
  s.ready = stdfs::is_directory(s.root, ec) && stdfs::is_directory(s.work_folder, ec);
}

Volume::~Volume() {
  if (state && state->staged) {
    std::error_code ec;
    if (!stdfs::exists(stdfs::symlink_status(state->commit_marker, ec))) stdfs::remove_all(state->work_folder, ec);
  }
}

bool Volume::IsReady() const { return state->ready; }

std::uint32_t Volume::CommitSaveData() {
  VolumeState& s = *state;
  if (!s.staged) return 0;
  std::lock_guard hold(s.lock);
  SaveMutex mutex(s.root.string());
  std::error_code ec;
  if (s.pending_deletions.empty() && !stdfs::exists(s.work_folder, ec)) return 0;

  std::string text = "W " + s.work_folder.string() + "\nR " + s.root.string() + "\n";
  int changes = 0;
  for (const auto& p : s.pending_deletions) {
    text += "D " + p.substr(1) + "\n";
    ++changes;
  }
  std::string folders, files;
  if (stdfs::exists(s.work_folder, ec)) {
    stdfs::recursive_directory_iterator it(s.work_folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      const std::string rel = it->path().lexically_relative(s.work_folder).generic_string();
      std::error_code kind_ec;
      if (it->is_directory(kind_ec)) {
        folders += "M " + rel + "\n";
      } else {
        files += "F " + rel + "\n";
        fsync_path(it->path(), O_WRONLY | O_NOFOLLOW);
      }
      ++changes;
    }
    if (ec) {
      // A journal that misses a staged entry would lose it when the write
      // area is emptied: nothing is decided.
      log::message(log::kError, "fs", "commit %s: the write area cannot be read: %s", s.root.c_str(),
                   ec.message().c_str());
      return kResultHostFailure;
    }
  }
  text += folders;
  text += files;
  if (!write_synced(s.journal, text)) return kResultHostFailure;
  if (::rename(s.journal.c_str(), s.commit_marker.c_str()) != 0) return kResultHostFailure;
  fsync_dir(s.root.parent_path());
  if (ReplayCommit(s.commit_marker.string(), s.root.string()) < 0) return kResultHostFailure;
  s.pending_deletions.clear();
  stdfs::remove_all(s.work_folder, ec);
  stdfs::create_directory(s.work_folder, ec);
  if (log::enabled(log::kDebug)) log::message(log::kDebug, "fs", "commit %s: %d changes", s.root.c_str(), changes);
  return 0;
}

}  // namespace vexa::services::fs
