#pragma once
// A RomFS image in the console's layout, described in memory: a header, the
// metadata tables and the file data, where the data stays in the host files
// (or a package) and is read on demand. Each build is published as one
// immutable snapshot; a read holds the snapshot it started with, so a build
// never frees tables under a reader.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vexa::services::fs {

enum class SegmentKind : std::uint8_t { Header = 0, Metadata = 1, Zero = 2, HostFile = 3, Memory = 4 };

struct RomfsSegment {
  std::uint64_t image_offset = 0;
  std::uint64_t length = 0;
  SegmentKind kind = SegmentKind::Zero;
  std::uint64_t source_offset = 0;  // in the host file or the memory blob
  std::uint32_t file_index = 0;
};

struct RomfsFileRecord {
  std::string host_path;
  std::uint64_t size = 0;
  std::uint64_t image_offset = 0;   // 0x200 + data offset
  std::uint64_t source_offset = 0;  // where the data starts in the host file
  std::string path;                 // RomFS path, "/a/b.bin"
};

// The tree a build works on; mods add and repoint nodes before layout.
struct RomfsNode {
  std::string name;       // empty for the root
  std::string path;       // "" for the root, else parent path + "/" + name
  std::string host_path;  // empty for folders made from a package
  std::uint8_t is_dir = 0;
  std::uint8_t from_memory = 0;
  std::uint64_t size = 0;
  std::uint64_t source_offset = 0;
  std::vector<RomfsNode> children;
  std::uint32_t table_offset = 0;
  std::uint32_t parent_offset = 0;
  std::uint32_t sibling = 0xFFFFFFFF;
  std::uint32_t first_child_folder = 0xFFFFFFFF;
  std::uint32_t first_file = 0xFFFFFFFF;
  std::uint64_t data_offset = 0;
};

// A shared holder of one open host file; the last reference closes it.
class HandleBox {
 public:
  explicit HandleBox(int fd) : fd_(fd) {}
  ~HandleBox();
  HandleBox(const HandleBox&) = delete;
  HandleBox& operator=(const HandleBox&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

struct HandleCacheEntry {
  std::uint32_t file_index = 0;
  std::uint64_t last_use = 0;
  int handle = -1;
  std::shared_ptr<HandleBox> box;
};

inline constexpr std::size_t kRomfsHandleCacheSize = 16;
inline constexpr std::uint32_t kNoArchiveFile = 0xFFFFFFFF;

struct ModTailSlice {
  std::string host_path;
  std::uint64_t start = 0;
  std::uint64_t size = 0;
  std::string mod;
};

struct RecordRange {
  std::string host_path;
  std::uint64_t size = 0;
};

// One build's result. Everything but the members under `lock` is fixed once
// published.
struct RomfsContent {
  std::uint64_t image_size = 0;
  std::uint32_t file_count = 0;
  std::uint32_t dir_count = 0;
  std::uint64_t data_bytes = 0;
  std::uint64_t data_offset = 0x200;
  std::array<std::uint8_t, 0x50> header{};
  std::vector<std::uint8_t> metadata;
  std::vector<std::uint8_t> memory_blob;
  std::vector<RomfsSegment> segments;
  std::vector<RomfsFileRecord> files;
  std::map<std::string, std::uint32_t> path_index;
  std::uint32_t archive_file_index = kNoArchiveFile;

  // Mods: archive records, appended data behind the game's tq6.ard.
  std::map<std::string, std::string> mod_records;
  std::vector<ModTailSlice> tail_slices;
  std::uint64_t appended_bytes = 0;
  std::uint64_t archive_base_size = 0;
  // Blocks of tq6.ard served from a record so far, by start; guarded by
  // `mods_lock`, never held across file I/O.
  mutable std::mutex mods_lock;
  mutable std::map<std::uint64_t, RecordRange> range_cache;

  // Guarded by `lock`, never held across file I/O or logging.
  mutable std::mutex lock;
  mutable std::vector<std::uint8_t> first_read;
  mutable std::vector<HandleCacheEntry> handle_cache;
  mutable std::uint64_t use_clock = 0;
};

struct RomfsStats {
  std::uint32_t files = 0;
  std::uint32_t directories = 0;
  std::uint64_t data_bytes = 0;
};

class RomfsImage {
 public:
  RomfsImage() = default;
  RomfsImage(const RomfsImage&) = delete;
  RomfsImage& operator=(const RomfsImage&) = delete;

  // True when all `length` bytes from `offset` were delivered into `buffer`.
  bool Read(std::uint64_t offset, void* buffer, std::uint64_t length) const;
  std::uint64_t Size() const;
  RomfsStats Stats() const;
  bool IsReady() const { return Snapshot() != nullptr; }

  // Null until a build succeeds.
  std::shared_ptr<const RomfsContent> Snapshot() const;
  // Replaces the content (null: not ready); drops the old content's handles.
  void Publish(std::shared_ptr<const RomfsContent> content);

 private:
  mutable std::mutex image_lock_;
  std::shared_ptr<const RomfsContent> content_;
};

// Builds from a host folder or a `.nup` package; false with the reason in
// `error` (when given), leaving the image empty. May run again on the same
// image while reads are in flight.
bool BuildRomfsImage(RomfsImage& image, const std::string& source, std::string* error);

// Fills a folder node from its host folder, recursively. Links below the
// source are refused, never followed.
bool ScanRomfsFolder(RomfsNode& folder, std::string* error);

// Host paths need no long form on this host: returned as they are.
std::string ToLongPath(const std::string& path);

// The read path's steps, over one snapshot.
void NoteFirstRead(const RomfsContent& content, std::uint32_t file_index);
bool ReadHostFileData(const RomfsContent& content, std::uint32_t file_index, std::uint64_t file_offset, void* buffer,
                      std::uint64_t length);

}  // namespace vexa::services::fs
