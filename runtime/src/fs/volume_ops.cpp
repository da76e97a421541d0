// The file operations of a Volume over one merged view: on a journaled
// Volume the write area hides the root, deletions of root content wait in
// `pending_deletions`, and the root itself is never changed here.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "fs/fs_results.h"
#include "fs/volume.h"
#include "fs/volume_state.h"

namespace vexa::services::fs {

namespace stdfs = std::filesystem;

namespace {

struct EntryInfo {
  bool exists = false;
  bool is_dir = false;
  stdfs::path host_path;
};

using Lock = std::lock_guard<std::mutex>;

bool host_exists(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::exists(p, ec);
}

bool host_is_dir(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_directory(p, ec);
}

stdfs::path join(const stdfs::path& base, const std::string& p) {
  return p == "/" ? base : base / std::string_view(p).substr(1);
}

std::string child_path(const std::string& p, const std::string& name) { return p == "/" ? "/" + name : p + "/" + name; }

std::string parent_of(const std::string& p) {
  const std::size_t slash = p.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : p.substr(0, slash);
}

// Moves within the write area; copies when the two lie on different devices.
bool move_path(const stdfs::path& from, const stdfs::path& to) {
  std::error_code ec;
  stdfs::rename(from, to, ec);
  if (!ec) return true;
  if (ec != std::errc::cross_device_link) return false;
  ec.clear();
  stdfs::copy(from, to, stdfs::copy_options::recursive | stdfs::copy_options::overwrite_existing, ec);
  if (ec) return false;
  stdfs::remove_all(from, ec);
  return true;
}

class Ops {
 public:
  explicit Ops(VolumeState& s) : s_(s) {}

  stdfs::path WritePath(const std::string& p) const { return join(s_.work_folder, p); }
  stdfs::path RootPath(const std::string& p) const { return join(s_.root, p); }

  bool IsRootVisible(const std::string& p) const {
    if (!s_.staged) return false;
    for (std::size_t at = p.find('/', 1);; at = p.find('/', at + 1)) {
      if (s_.pending_deletions.count(p.substr(0, at))) return false;
      if (at == std::string::npos) break;
    }
    return host_exists(RootPath(p));
  }

  EntryInfo Lookup(const std::string& p) const {
    EntryInfo info;
    if (p == "/") {
      info = {true, true, WritePath("/")};
      return info;
    }
    const stdfs::path w = WritePath(p);
    if (host_exists(w)) return {true, host_is_dir(w), w};
    if (IsRootVisible(p)) {
      const stdfs::path r = RootPath(p);
      return {true, host_is_dir(r), r};
    }
    return info;
  }

  std::uint32_t EnsureParent(const std::string& p) const {
    const std::string parent = parent_of(p);
    const EntryInfo info = Lookup(parent);
    if (!info.exists || !info.is_dir) return kResultPathNotFound;
    std::error_code ec;
    stdfs::create_directories(WritePath(parent), ec);
    return ec ? kResultHostFailure : 0;
  }

  std::uint32_t CopyUp(const std::string& p) const {
    if (!s_.staged || host_exists(WritePath(p))) return 0;
    if (!IsRootVisible(p)) return kResultPathNotFound;
    if (std::uint32_t r = EnsureParent(p)) return r;
    std::error_code ec;
    stdfs::copy_file(RootPath(p), WritePath(p), stdfs::copy_options::overwrite_existing, ec);
    return ec ? kResultHostFailure : 0;
  }

  std::uint32_t CopyUpTree(const std::string& p) const {
    std::vector<DirItem> items;
    if (std::uint32_t r = ListMerged(p, items)) return r;
    std::error_code ec;
    stdfs::create_directories(WritePath(p), ec);
    for (const auto& item : items) {
      const std::string c = child_path(p, item.name);
      if (std::uint32_t r = item.is_dir ? CopyUpTree(c) : CopyUp(c)) return r;
    }
    return 0;
  }

  void AddFolderEntries(const stdfs::path& folder, const std::string& p, bool root_pass,
                        std::map<std::string, DirItem>& out) const {
    std::error_code ec;
    stdfs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (root_pass && (s_.pending_deletions.count(child_path(p, name)) || out.count(name))) continue;
      DirItem item;
      item.name = name;
      std::error_code kind_ec;
      item.is_dir = it->is_directory(kind_ec);
      if (!item.is_dir) {
        std::error_code size_ec;
        const auto size = it->file_size(size_ec);
        item.size = size_ec ? -1 : static_cast<std::int64_t>(size);
      }
      out[name] = std::move(item);
    }
  }

  std::uint32_t ListMerged(const std::string& p, std::vector<DirItem>& out) const {
    const EntryInfo info = Lookup(p);
    if (!info.exists || !info.is_dir) return kResultPathNotFound;
    std::map<std::string, DirItem> items;
    const stdfs::path w = WritePath(p);
    if (host_exists(w)) AddFolderEntries(w, p, false, items);
    if (s_.staged && IsRootVisible(p)) AddFolderEntries(RootPath(p), p, true, items);
    out.clear();
    out.reserve(items.size());
    for (auto& [name, item] : items) out.push_back(std::move(item));
    return 0;
  }

  std::uint64_t SumFileSizes(const std::string& p) const {
    std::vector<DirItem> items;
    if (ListMerged(p, items) != 0) return 0;
    std::uint64_t total = 0;
    for (const auto& item : items) {
      if (item.is_dir)
        total += SumFileSizes(child_path(p, item.name));
      else if (item.size > 0)
        total += static_cast<std::uint64_t>(item.size);
    }
    return total;
  }

  bool IsVisible(const std::string& p, bool dir) const {
    const EntryInfo info = Lookup(p);
    return info.exists && info.is_dir == dir;
  }

  // The root copy, if still visible, leaves the view until the commit
  // deletes it.
  void HideRoot(const std::string& p) {
    if (IsRootVisible(p)) s_.pending_deletions.insert(p);
  }

  void Remove(const std::string& p, bool tree) {
    std::error_code ec;
    if (tree)
      stdfs::remove_all(WritePath(p), ec);
    else
      stdfs::remove(WritePath(p), ec);
    HideRoot(p);
  }

 private:
  VolumeState& s_;
};

bool inside(const std::string& p, const std::string& dir) {
  return p.size() > dir.size() && p.compare(0, dir.size(), dir) == 0 && p[dir.size()] == '/';
}

std::uint64_t unix_seconds(const struct statx_timestamp& t) {
  return t.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(t.tv_sec);
}

}  // namespace

std::uint32_t Volume::CreateFile(const std::string& p, std::int64_t size) {
  if (read_only) return kResultReadOnly;
  if (size < 0) return kResultOutOfRange;
  Lock hold(state->lock);
  Ops ops(*state);
  if (p == "/" || ops.Lookup(p).exists) return kResultPathExists;
  if (std::uint32_t r = ops.EnsureParent(p)) return r;
  const stdfs::path w = ops.WritePath(p);
  const int fd = ::open(w.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return kResultHostFailure;
  std::uint32_t result = 0;
  if (size > 0 && ::ftruncate(fd, static_cast<off_t>(size)) != 0) result = kResultHostFailure;
  ::close(fd);
  // A root copy that is a folder stays marked deleted: its contents must
  // not show through, and the commit must remove it before the file lands.
  if (!host_is_dir(ops.RootPath(p))) state->pending_deletions.erase(p);
  return result;
}

std::uint32_t Volume::DeleteFile(const std::string& p) {
  if (read_only) return kResultReadOnly;
  Lock hold(state->lock);
  Ops ops(*state);
  if (!ops.IsVisible(p, false)) return kResultPathNotFound;
  ops.Remove(p, false);
  return 0;
}

std::uint32_t Volume::CreateDirectory(const std::string& p) {
  if (read_only) return kResultReadOnly;
  Lock hold(state->lock);
  Ops ops(*state);
  if (p == "/" || ops.Lookup(p).exists) return kResultPathExists;
  if (std::uint32_t r = ops.EnsureParent(p)) return r;
  std::error_code ec;
  if (!stdfs::create_directory(ops.WritePath(p), ec) || ec) return kResultHostFailure;
  return 0;
}

std::uint32_t Volume::DeleteDirectory(const std::string& p) {
  if (read_only) return kResultReadOnly;
  Lock hold(state->lock);
  Ops ops(*state);
  if (p == "/" || !ops.IsVisible(p, true)) return kResultPathNotFound;
  std::vector<DirItem> items;
  ops.ListMerged(p, items);
  if (!items.empty()) return kResultDirectoryNotEmpty;
  ops.Remove(p, false);
  return 0;
}

std::uint32_t Volume::DeleteDirectoryRecursively(const std::string& p) {
  if (read_only) return kResultReadOnly;
  Lock hold(state->lock);
  Ops ops(*state);
  if (p == "/" || !ops.IsVisible(p, true)) return kResultPathNotFound;
  ops.Remove(p, true);
  auto& pending = state->pending_deletions;
  for (auto it = pending.lower_bound(p + "/"); it != pending.end() && inside(*it, p);) it = pending.erase(it);
  return 0;
}

std::uint32_t Volume::CleanDirectoryRecursively(const std::string& p) {
  if (read_only) return kResultReadOnly;
  std::vector<DirItem> items;
  {
    Lock hold(state->lock);
    if (std::uint32_t r = Ops(*state).ListMerged(p, items)) return r;
  }
  for (const auto& item : items) {
    const std::string c = child_path(p, item.name);
    if (std::uint32_t r = item.is_dir ? DeleteDirectoryRecursively(c) : DeleteFile(c)) return r;
  }
  return 0;
}

std::uint32_t Volume::RenameFile(const std::string& from, const std::string& to) {
  if (read_only) return kResultReadOnly;
  Lock hold(state->lock);
  Ops ops(*state);
  if (!ops.IsVisible(from, false)) return kResultPathNotFound;
  if (from == to) return 0;
  if (ops.Lookup(to).exists) return kResultPathExists;
  if (std::uint32_t r = ops.EnsureParent(to)) return r;
  if (std::uint32_t r = ops.CopyUp(from)) return r;
  if (!move_path(ops.WritePath(from), ops.WritePath(to))) return kResultHostFailure;
  ops.HideRoot(from);
  return 0;
}

std::uint32_t Volume::RenameDirectory(const std::string& from, const std::string& to) {
  if (read_only) return kResultReadOnly;
  Lock hold(state->lock);
  Ops ops(*state);
  if (from == "/" || !ops.IsVisible(from, true)) return kResultPathNotFound;
  if (from == to) return 0;
  if (inside(to, from)) return kResultInvalidPath;
  if (ops.Lookup(to).exists) return kResultPathExists;
  if (std::uint32_t r = ops.EnsureParent(to)) return r;
  if (state->staged)
    if (std::uint32_t r = ops.CopyUpTree(from)) return r;
  if (!move_path(ops.WritePath(from), ops.WritePath(to))) return kResultHostFailure;
  ops.HideRoot(from);
  return 0;
}

std::uint32_t Volume::GetEntryType(const std::string& p, std::uint32_t& type) {
  Lock hold(state->lock);
  const EntryInfo info = Ops(*state).Lookup(p);
  if (!info.exists) return kResultPathNotFound;
  type = info.is_dir ? 0 : 1;
  return 0;
}

std::uint32_t Volume::OpenFile(const std::string& p, std::uint32_t mode, std::shared_ptr<VFile>& file) {
  Lock hold(state->lock);
  Ops ops(*state);
  const EntryInfo info = ops.Lookup(p);
  if (!info.exists || info.is_dir) return kResultPathNotFound;
  const bool writing = (mode & (kOpenWrite | kOpenAppend)) != 0;
  if (writing && read_only) return kResultReadOnly;
  stdfs::path host = info.host_path;
  if (writing) {
    if (std::uint32_t r = ops.CopyUp(p)) return r;
    host = ops.WritePath(p);
  }
  const int fd = ::open(host.c_str(), (writing ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) return kResultPathNotFound;
  file = make_host_file(fd, mode);
  return 0;
}

std::uint32_t Volume::ListDirectory(const std::string& p, std::vector<DirItem>& items) {
  Lock hold(state->lock);
  return Ops(*state).ListMerged(p, items);
}

std::uint64_t Volume::UsedSize() {
  Lock hold(state->lock);
  return Ops(*state).SumFileSizes("/");
}

std::uint32_t Volume::GetFileTimeStampRaw(const std::string& p, FileTimeStamp& stamp) {
  Lock hold(state->lock);
  const EntryInfo info = Ops(*state).Lookup(p);
  if (!info.exists) return kResultPathNotFound;
  struct statx st {};
  if (::statx(AT_FDCWD, info.host_path.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &st) != 0)
    return kResultHostFailure;
  // Without a birth time the change time is the closest the host has.
  stamp.created = unix_seconds((st.stx_mask & STATX_BTIME) ? st.stx_btime : st.stx_ctime);
  stamp.modified = unix_seconds(st.stx_mtime);
  stamp.accessed = unix_seconds(st.stx_atime);
  stamp.valid = 1;
  return 0;
}

}  // namespace vexa::services::fs
