// Reading a `.nup` dump package far enough to serve its RomFS: the package
// is checked as a whole before anything is listed, and every offset is held
// to the bytes actually read.

#include "fs/nup_package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vexa::services::fs {

namespace {

constexpr std::uint32_t kPackageMagic = 0x0150554E;
constexpr std::uint32_t kTocMagic = 0x01434F54;
constexpr std::uint64_t kHeaderSize = 128;
constexpr std::uint64_t kMinToc = 48;
constexpr std::uint64_t kMaxToc = 0x40000000;
constexpr std::uint32_t kMaxDepth = 64;
constexpr std::uint32_t kNoFolder = 0xFFFFFFFF;

std::uint32_t rd32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

std::uint64_t rd64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

bool fail(std::string* error, std::string message) {
  if (error) *error = std::move(message);
  return false;
}

// A regular file only: a FIFO or device would block or never end.
class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) return;
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    size_ = static_cast<std::uint64_t>(st.st_size);
  }
  ~ReadOnlyFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  bool is_open() const { return fd_ >= 0; }
  std::uint64_t size() const { return size_; }

  bool read_at(std::uint64_t offset, void* buffer, std::uint64_t length) const {
    auto* at = static_cast<std::uint8_t*>(buffer);
    while (length > 0) {
      const ssize_t n = ::pread(fd_, at, length, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      at += n;
      offset += static_cast<std::uint64_t>(n);
      length -= static_cast<std::uint64_t>(n);
    }
    return true;
  }

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// The name a record's reference names, or false when it is unusable.
bool record_name(const NupToc& toc, const std::uint8_t* record, std::string& name) {
  const std::uint64_t offset = rd32(record);
  const std::uint64_t length = rd32(record + 4);
  if (offset > toc.strings_size || length < 1 || length > toc.strings_size - offset) return false;
  name.assign(reinterpret_cast<const char*>(toc.bytes + toc.strings + offset), length);
  if (name == "." || name == "..") return false;
  for (char c : name)
    if (c == '/' || c == '\\' || c == ':' || c == '\0') return false;
  return true;
}

}  // namespace

bool IsNupPackage(const std::string& path) {
  ReadOnlyFile file(path);
  std::uint8_t magic[4];
  return file.is_open() && file.read_at(0, magic, 4) && rd32(magic) == kPackageMagic;
}

bool ListNupFolder(NupToc& toc, std::uint64_t folder, const std::string& prefix, std::uint32_t depth,
                   std::vector<NupFileEntry>& entries, std::string* error) {
  if (depth > kMaxDepth || folder >= toc.folders || toc.visited[folder])
    return fail(error, "the .nup folder tree is invalid");
  toc.visited[folder] = 1;
  const std::uint8_t* record = toc.bytes + toc.folder_records + 24 * folder;
  const std::uint64_t first = rd32(record + 8);
  const std::uint64_t count = rd32(record + 12);
  if (first > toc.child_words || count > toc.child_words - first)
    return fail(error, "the .nup folder listing is out of bounds");
  std::string name;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t child = rd32(toc.bytes + toc.child_list + 4 * (first + i));
    if (child < toc.folders) {
      if (!record_name(toc, toc.bytes + toc.folder_records + 24 * child, name))
        return fail(error, "the .nup holds an invalid folder name");
      if (!ListNupFolder(toc, child, prefix + name + "/", depth + 1, entries, error)) return false;
    } else if (child - toc.folders < toc.files) {
      const std::uint8_t* file = toc.bytes + toc.file_records + 80 * (child - toc.folders);
      if (!record_name(toc, file, name)) return fail(error, "the .nup holds an invalid file name");
      const std::string path = prefix + name;
      const std::uint64_t size = rd64(file + 0x08);
      const std::uint64_t offset = rd64(file + 0x10);
      const std::uint64_t stored = rd64(file + 0x18);
      if (size != 0 && file[0x40] != 0)
        return fail(error, path +
                               " is compressed in the .nup; the game reads packages directly and needs stored files. "
                               "Repack without compression (nup pack with the zstandard module unavailable writes "
                               "stored files)");
      const bool inside = stored == size && offset <= toc.package_size && size <= toc.package_size - offset;
      if (size != 0 && !inside) return fail(error, path + " points outside the .nup file");
      // A file listed from two folders would otherwise repeat without end.
      if (entries.size() >= toc.files) return fail(error, "the .nup folder tree is invalid");
      entries.push_back({path, size, offset});
    } else {
      return fail(error, "the .nup refers to a file that does not exist");
    }
  }
  return true;
}

bool OpenNupPackage(const std::string& path, NupContents& contents, std::string* error) {
  contents = NupContents{};
  ReadOnlyFile file(path);
  if (!file.is_open()) return fail(error, "cannot open " + path);
  const std::uint64_t file_size = file.size();
  std::uint8_t header[kHeaderSize];
  if (!file.read_at(0, header, kHeaderSize) || rd32(header) != kPackageMagic)
    return fail(error, path + " is not a .nup package");
  if (rd32(header + 0x4C) != 0) return fail(error, path + " uses .nup features this build does not know");
  const std::uint64_t toc_offset = rd64(header + 0x08);
  const std::uint64_t toc_size = rd64(header + 0x10);
  const std::uint64_t total = rd64(header + 0x40);
  if (total != file_size || toc_offset > file_size || toc_size < kMinToc || toc_size > kMaxToc ||
      file_size - toc_offset < toc_size)
    return fail(error, path + " is damaged or incomplete (size mismatch)");

  std::vector<std::uint8_t> bytes(toc_size);
  if (!file.read_at(toc_offset, bytes.data(), toc_size) || rd32(bytes.data()) != kTocMagic)
    return fail(error, path + ": the table of contents is invalid");
  const std::uint64_t c = rd32(bytes.data() + 0x04);
  const std::uint64_t g = rd64(bytes.data() + 0x08);
  const std::uint64_t h = rd64(bytes.data() + 0x10);
  const std::uint64_t l = rd64(bytes.data() + 0x18);
  const std::uint64_t m = rd64(bytes.data() + 0x20);
  if (c > toc_size / 64 || g > toc_size / 24 || h > toc_size / 80)
    return fail(error, path + ": the table of contents is invalid");
  // Each count is bounded by the table size (at most 2^30), so E fits.
  const std::uint64_t end = 0x30 + 64 * c + 24 * g + 80 * h;
  if (l < end || l % 4 != 0 || l > toc_size || m > toc_size - l)
    return fail(error, path + ": the table of contents is invalid");

  NupToc toc;
  toc.bytes = bytes.data();
  toc.size = toc_size;
  toc.package_size = total;
  toc.folders = g;
  toc.files = h;
  toc.folder_records = 0x30 + 64 * c;
  toc.file_records = toc.folder_records + 24 * g;
  toc.child_list = end;
  toc.child_words = (l - end) / 4;
  toc.strings = l;
  toc.strings_size = m;
  toc.visited.assign(g, 0);

  // Base game ranks 0, an update its version + 1; the earlier entry wins a tie.
  std::int64_t exefs_rank = -1, romfs_rank = -1;
  std::uint32_t exefs_folder = kNoFolder, romfs_folder = kNoFolder, romfs_version = 0;
  for (std::uint64_t i = 0; i < c; ++i) {
    const std::uint8_t* entry = bytes.data() + 0x30 + 64 * i;
    const std::uint8_t kind = entry[0x18];
    if (kind > 1) continue;
    const std::uint32_t version = rd32(entry + 0x14);
    const std::int64_t rank = kind == 0 ? 0 : static_cast<std::int64_t>(version) + 1;
    const std::uint32_t exefs = rd32(entry + 0x0C);
    const std::uint32_t romfs = rd32(entry + 0x10);
    if (exefs != kNoFolder && rank > exefs_rank) {
      exefs_rank = rank;
      exefs_folder = exefs;
    }
    if (romfs != kNoFolder && rank > romfs_rank) {
      romfs_rank = rank;
      romfs_folder = romfs;
      romfs_version = version;
    }
  }
  if (exefs_folder == kNoFolder && romfs_folder == kNoFolder)
    return fail(error, path + " holds no base game or update");
  contents.version = romfs_folder == kNoFolder ? 0 : romfs_version;
  if (exefs_folder != kNoFolder && !ListNupFolder(toc, exefs_folder, "", 0, contents.exefs, error)) return false;
  if (romfs_folder != kNoFolder) {
    // The two listings are separate trees; one may share folders with the other.
    toc.visited.assign(g, 0);
    return ListNupFolder(toc, romfs_folder, "", 0, contents.romfs, error);
  }
  return true;
}

}  // namespace vexa::services::fs
