// The file-system object: one Volume operation per guest command, each path
// checked and normalised first.

#include <cstdio>
#include <cstring>
#include <string>

#include "config/log.h"
#include "diag/gauges.h"
#include "diag/thread_registry.h"
#include "fs/fs_results.h"
#include "fs/fsp_service.h"
#include "fs/guest_path.h"
#include "fs/nup_package.h"
#include "title/title_config.h"

namespace vexa::services::fs {

namespace {

constexpr std::uint64_t kNoQuotaSpace = 0x10000000000ull;  // 1 TiB

// The request's path buffer `index` (0 or 1): an A buffer with an address,
// else an X buffer with one.
const ipc::Buffer* path_buffer(const ipc::Request& r, std::size_t index) {
  if (r.a_buffers.size() > index && r.a_buffers[index].address != 0) return &r.a_buffers[index];
  if (r.x_buffers.size() > index && r.x_buffers[index].address != 0) return &r.x_buffers[index];
  return nullptr;
}

std::uint32_t read_path(const ipc::Request& r, std::size_t index, std::string& path) {
  const ipc::Buffer* b = path_buffer(r, index);
  if (!b) return kResultInvalidPath;
  std::uint32_t result = 0;
  const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(b->size, kMaxGuestPath + 1));
  if (!NormalizeGuestPath(reinterpret_cast<const std::uint8_t*>(b->address), length, path, result)) return result;
  return 0;
}

using VolumePtr = std::shared_ptr<Volume>;

// A command over one path.
template <class F>
ipc::Handler on_path(VolumePtr v, F f) {
  return [v = std::move(v), f](ipc::Request& r, ipc::Response& out) -> std::uint32_t {
    std::string path;
    if (std::uint32_t e = read_path(r, 0, path)) return e;
    return f(*v, path, r, out);
  };
}

// A command over two paths.
template <class F>
ipc::Handler on_paths(VolumePtr v, F f) {
  return [v = std::move(v), f](ipc::Request& r, ipc::Response&) -> std::uint32_t {
    std::string from, to;
    if (std::uint32_t e = read_path(r, 0, from)) return e;
    if (std::uint32_t e = read_path(r, 1, to)) return e;
    return f(*v, from, to);
  };
}

std::uint32_t open_file(Volume& v, const std::string& prefix, const std::string& path, ipc::Request& r,
                        ipc::Response& out) {
  const std::uint32_t mode = r.u32(0);
  std::shared_ptr<VFile> file;
  const std::uint32_t result = v.OpenFile(path, mode, file);
  const std::string shown = prefix + path;
  diag::add_breadcrumb("open", shown.c_str());
  if (path.size() >= 12 && path.find("stream/movie") != std::string::npos)
    log::message(log::kInfo, "fs", "movie open: %s%s -> 0x%x", prefix.c_str(), path.c_str(), result);
  if (result != 0) {
    if (log::enabled(log::kDebug))
      log::message(log::kDebug, "fs", "OpenFile %s%s (mode %u) -> 0x%x", prefix.c_str(), path.c_str(), mode, result);
    return result;
  }
  out.objects.push_back(make_file(std::move(file), path));
  return 0;
}

std::uint32_t open_directory(Volume& v, const std::string& prefix, const std::string& path, ipc::Request& r,
                             ipc::Response& out) {
  const std::uint8_t filter = static_cast<std::uint8_t>(r.u32(0) & 0xFF);
  std::vector<DirItem> items;
  const std::uint32_t result = v.ListDirectory(path, items);
  const std::string shown = prefix + path;
  diag::add_breadcrumb("dir", shown.c_str());
  if (result != 0) return result;
  std::vector<DirItem> kept;
  for (auto& item : items)
    if (((filter & 1) && item.is_dir) || ((filter & 2) && !item.is_dir)) kept.push_back(std::move(item));
  out.objects.push_back(make_dir(std::move(kept)));
  return 0;
}

void add_filesystem_commands(ipc::Service& s, const VolumePtr& v, const std::string& prefix) {
  s.add_command(0, "CreateFile", on_path(v, [](Volume& v, const std::string& p, ipc::Request& r, ipc::Response&) {
                  const std::int64_t size = r.size >= 16 ? static_cast<std::int64_t>(r.u64(8)) : 0;
                  return v.CreateFile(p, size);
                }));
  s.add_command(1, "DeleteFile", on_path(v, [](Volume& v, const std::string& p, ipc::Request&, ipc::Response&) {
                  return v.DeleteFile(p);
                }));
  s.add_command(2, "CreateDirectory", on_path(v, [](Volume& v, const std::string& p, ipc::Request&, ipc::Response&) {
                  return v.CreateDirectory(p);
                }));
  s.add_command(3, "DeleteDirectory", on_path(v, [](Volume& v, const std::string& p, ipc::Request&, ipc::Response&) {
                  return v.DeleteDirectory(p);
                }));
  s.add_command(4, "DeleteDirectoryRecursively",
                on_path(v, [](Volume& v, const std::string& p, ipc::Request&, ipc::Response&) {
                  return v.DeleteDirectoryRecursively(p);
                }));
  s.add_command(5, "RenameFile", on_paths(v, [](Volume& v, const std::string& a, const std::string& b) {
                  return v.RenameFile(a, b);
                }));
  s.add_command(6, "RenameDirectory", on_paths(v, [](Volume& v, const std::string& a, const std::string& b) {
                  return v.RenameDirectory(a, b);
                }));
  s.add_command(7, "GetEntryType", on_path(v, [](Volume& v, const std::string& p, ipc::Request&, ipc::Response& out) {
                  std::uint32_t type = 0;
                  const std::uint32_t result = v.GetEntryType(p, type);
                  if (result == 0) out.push_u32(type);
                  return result;
                }));
  s.add_command(8, "OpenFile", on_path(v, [prefix](Volume& v, const std::string& p, ipc::Request& r, ipc::Response& out) {
                  return open_file(v, prefix, p, r, out);
                }));
  s.add_command(9, "OpenDirectory",
                on_path(v, [prefix](Volume& v, const std::string& p, ipc::Request& r, ipc::Response& out) {
                  return open_directory(v, prefix, p, r, out);
                }));
  s.add_command(10, "Commit", [v](ipc::Request&, ipc::Response&) { return v->CommitSaveData(); });
  s.add_command(11, "GetFreeSpaceSize",
                on_path(v, [](Volume& v, const std::string&, ipc::Request&, ipc::Response& out) {
                  if (v.quota == 0) {
                    out.push_u64(kNoQuotaSpace);
                  } else {
                    const std::uint64_t used = v.UsedSize();
                    out.push_u64(v.quota > used ? v.quota - used : 0);
                  }
                  return 0u;
                }));
  s.add_command(12, "GetTotalSpaceSize",
                on_path(v, [](Volume& v, const std::string&, ipc::Request&, ipc::Response& out) {
                  out.push_u64(v.quota == 0 ? kNoQuotaSpace : v.quota);
                  return 0u;
                }));
  s.add_command(13, "CleanDirectoryRecursively",
                on_path(v, [](Volume& v, const std::string& p, ipc::Request&, ipc::Response&) {
                  return v.CleanDirectoryRecursively(p);
                }));
  s.add_command(14, "GetFileTimeStampRaw",
                on_path(v, [](Volume& v, const std::string& p, ipc::Request&, ipc::Response& out) {
                  FileTimeStamp stamp;
                  const std::uint32_t result = v.GetFileTimeStampRaw(p, stamp);
                  if (result != 0) return result;
                  out.push_u64(stamp.created);
                  out.push_u64(stamp.modified);
                  out.push_u64(stamp.accessed);
                  out.push_u64(stamp.valid);
                  return 0u;
                }));
  s.add_command(15, "QueryEntry", [](ipc::Request&, ipc::Response&) { return 0u; });
  s.add_command(16, "GetFileSystemAttribute", [](ipc::Request&, ipc::Response& out) {
    out.data.insert(out.data.end(), 192, 0);
    return 0u;
  });
}

}  // namespace

std::shared_ptr<ipc::Service> make_filesystem(std::shared_ptr<Volume> volume, const std::string& prefix) {
  return ipc::make_service("nn::fssrv::sf::IFileSystem",
                           [&](ipc::Service& s) { add_filesystem_commands(s, volume, prefix); });
}

std::uint32_t open_romfs_filesystem(ipc::Request&, ipc::Response& out) {
  const std::string folder = title::romfs_dir();
  // A packaged RomFS is served only as a storage.
  if (IsNupPackage(folder)) return kResultNotFound;
  auto volume = std::make_shared<Volume>(folder, false, true, 0);
  if (!volume->IsReady()) return kResultNotFound;
  out.objects.push_back(make_filesystem(std::move(volume), "rom:"));
  return 0;
}

}  // namespace vexa::services::fs
