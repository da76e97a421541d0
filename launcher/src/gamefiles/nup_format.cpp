#include "gamefiles/nup_format.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>

#include "text/text.h"

namespace tsr_launcher::nup {
namespace {

constexpr std::uint32_t kMagic = 0x0150554E;
constexpr std::uint32_t kTocMagic = 0x01434F54;
constexpr std::uint64_t kMaxToc = 0x40000000;
constexpr std::uint64_t kHead = 48, kTitleSize = 64, kFolderSize = 24, kFileSize = 80;

constexpr const char* kTruncated = "The .nup file is truncated.";

std::uint64_t le(const unsigned char* p, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Reads exactly n bytes at offset; false on a short read, errno kept.
bool read_at(int fd, std::uint64_t offset, void* out, std::size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
      errno = EINVAL;
      return false;
    }
    ssize_t got = ::pread(fd, p, n, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) {
      errno = 0;
      return false;
    }
    p += got;
    n -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return true;
}

std::string sys_error(int err) { return err ? std::strerror(err) : "unexpected end of file"; }

// Bounds-checked fields of the table of contents.
struct Toc {
  const std::string& bytes;
  bool u32(std::uint64_t p, std::uint32_t& v) const {
    if (p > bytes.size() || bytes.size() - p < 4) return false;
    v = static_cast<std::uint32_t>(le(reinterpret_cast<const unsigned char*>(bytes.data()) + p, 4));
    return true;
  }
  bool u64(std::uint64_t p, std::uint64_t& v) const {
    if (p > bytes.size() || bytes.size() - p < 8) return false;
    v = le(reinterpret_cast<const unsigned char*>(bytes.data()) + p, 8);
    return true;
  }
  bool u8(std::uint64_t p, std::uint8_t& v) const {
    if (p >= bytes.size()) return false;
    v = static_cast<std::uint8_t>(bytes[p]);
    return true;
  }
};

// start + count * size, or max on overflow (then no read fits).
std::uint64_t region_end(std::uint64_t start, std::uint64_t count, std::uint64_t size) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  if (count > (kMax - start) / size) return kMax;
  return start + count * size;
}

// How many records of `size` bytes from `start` the table can hold at most:
// the bound for reserving memory before the records are read.
std::size_t fits(std::uint64_t toc_size, std::uint64_t start, std::uint64_t count, std::uint64_t size) {
  const std::uint64_t room = start >= toc_size ? 0 : (toc_size - start) / size;
  return static_cast<std::size_t>(count < room ? count : room);
}

// The name whose offset and length lie at p of a folder or file record.
std::optional<std::string> read_name(const Toc& toc, std::string_view strings, std::uint64_t p, std::string& out) {
  std::uint32_t name_offset = 0, name_length = 0;
  if (!toc.u32(p, name_offset) || !toc.u32(p + 4, name_length)) return std::string(kTruncated);
  auto name = nup_name(strings, name_offset, name_length);
  if (name.index() == 1) return std::get<1>(std::move(name));
  out = std::get<0>(std::move(name));
  return std::nullopt;
}

std::uint64_t size_walk(const Index& index, std::uint32_t folder, std::uint32_t depth, std::vector<bool>& seen) {
  if (depth > kMaxDepth || folder >= index.folders.size() || seen[folder]) return 0;
  seen[folder] = true;
  const Folder& f = index.folders[folder];
  const std::uint64_t folders = index.folders.size();
  std::uint64_t total = 0;
  for (std::uint32_t i = f.first, end = listing_end(f); i < end && i < index.listing.size(); ++i) {
    const std::uint64_t e = index.listing[i];
    if (e < folders)
      total += size_walk(index, static_cast<std::uint32_t>(e), depth + 1, seen);
    else if (e - folders < index.files.size())
      total += index.files[e - folders].size;
  }
  return total;
}

}  // namespace

std::uint32_t listing_end(const Folder& folder) {
  const std::uint64_t end = static_cast<std::uint64_t>(folder.first) + folder.count;
  return end > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(end);
}

bool is_unsafe_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return true;
  return name.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos;
}

std::variant<std::string, std::string> nup_name(std::string_view strings, std::uint32_t offset,
                                                std::uint32_t length) {
  const std::uint64_t end = static_cast<std::uint64_t>(offset) + length;
  if (end > strings.size()) return std::variant<std::string, std::string>(std::in_place_index<1>,
                                                                           "A name in the .nup is out of bounds.");
  return std::variant<std::string, std::string>(std::in_place_index<0>,
                                                text::utf8_lossy(strings.substr(offset, length)));
}

std::uint64_t nup_folder_size(const Index& index, std::uint32_t folder, std::uint32_t depth,
                              std::vector<bool>& seen) {
  if (seen.size() != index.folders.size()) seen.assign(index.folders.size(), false);
  return size_walk(index, folder, depth, seen);
}

std::uint64_t nup_folder_size(const Index& index, std::uint32_t folder, std::uint32_t depth) {
  std::vector<bool> seen;
  return nup_folder_size(index, folder, depth, seen);
}

std::variant<Index, std::string> read_nup_index(int fd) {
  const off_t length = ::lseek(fd, 0, SEEK_END);
  if (length < 0) return sys_error(errno);
  Index index;
  index.file_length = static_cast<std::uint64_t>(length);

  unsigned char header[128];
  if (!read_at(fd, 0, header, sizeof header)) return std::string("This file is too small to be a .nup package.");
  if (le(header, 4) != kMagic) return std::string("This is not a .nup package (wrong header).");
  if (le(header + 76, 4) != 0) return std::string("This .nup uses features this launcher does not know.");
  const std::uint64_t toc_offset = le(header + 8, 8), toc_size = le(header + 16, 8);
  if (le(header + 64, 8) != index.file_length || toc_size > kMaxToc ||
      toc_offset > std::numeric_limits<std::uint64_t>::max() - toc_size ||
      toc_offset + toc_size > index.file_length)
    return std::string("The .nup file is damaged or incomplete (size mismatch).");
  std::memcpy(index.package_id.data(), header + 80, 16);

  std::string bytes(static_cast<std::size_t>(toc_size), '\0');
  if (!read_at(fd, toc_offset, bytes.data(), bytes.size())) return sys_error(errno);
  const Toc toc{bytes};
  std::uint32_t magic = 0;
  if (!toc.u32(0, magic) || magic != kTocMagic) return std::string("The .nup table of contents is invalid.");

  std::uint32_t title_count = 0;
  std::uint64_t folder_count = 0, file_count = 0, strings_offset = 0, strings_size = 0;
  if (!toc.u32(4, title_count) || !toc.u64(8, folder_count) || !toc.u64(16, file_count) ||
      !toc.u64(24, strings_offset) || !toc.u64(32, strings_size))
    return std::string(kTruncated);
  const std::uint64_t strings_end = strings_offset > std::numeric_limits<std::uint64_t>::max() - strings_size
                                        ? std::numeric_limits<std::uint64_t>::max()
                                        : strings_offset + strings_size;
  if (strings_end > toc_size) return std::string("The .nup string table is out of bounds.");
  const std::string_view strings =
      std::string_view(bytes).substr(static_cast<std::size_t>(strings_offset), static_cast<std::size_t>(strings_size));

  const std::uint64_t folders_at = region_end(kHead, title_count, kTitleSize);
  const std::uint64_t files_at = region_end(folders_at, folder_count, kFolderSize);
  const std::uint64_t listing_at = region_end(files_at, file_count, kFileSize);

  index.titles.reserve(fits(toc_size, kHead, title_count, kTitleSize));
  for (std::uint64_t i = 0; i < title_count; ++i) {
    const std::uint64_t p = kHead + i * kTitleSize;
    Title t;
    if (!toc.u64(p, t.title_id) || !toc.u32(p + 8, t.root_folder) || !toc.u32(p + 12, t.exefs_folder) ||
        !toc.u32(p + 16, t.romfs_folder) || !toc.u32(p + 20, t.version) || !toc.u8(p + 24, t.kind))
      return std::string(kTruncated);
    index.titles.push_back(t);
  }
  index.folders.reserve(fits(toc_size, folders_at, folder_count, kFolderSize));
  for (std::uint64_t i = 0; i < folder_count; ++i) {
    const std::uint64_t p = region_end(folders_at, i, kFolderSize);
    Folder f;
    if (!toc.u32(p + 8, f.first) || !toc.u32(p + 12, f.count))
      return std::string(kTruncated);
    if (auto err = read_name(toc, strings, p, f.name)) return *err;
    index.folders.push_back(std::move(f));
  }
  index.files.reserve(fits(toc_size, files_at, file_count, kFileSize));
  for (std::uint64_t i = 0; i < file_count; ++i) {
    const std::uint64_t p = region_end(files_at, i, kFileSize);
    File f;
    if (!toc.u64(p + 8, f.size) || !toc.u64(p + 16, f.data_offset) || !toc.u64(p + 24, f.stored_size) ||
        !toc.u8(p + 64, f.compression))
      return std::string(kTruncated);
    if (auto err = read_name(toc, strings, p, f.name)) return *err;
    index.files.push_back(std::move(f));
  }
  // Every record was read, so listing_at lies inside the table (no overflow).
  if (strings_offset % 4 != 0 || strings_offset < listing_at)
    return std::string("The .nup table of contents is invalid.");
  const std::uint64_t entries = (strings_offset - listing_at) / 4;
  index.listing.reserve(static_cast<std::size_t>(entries));
  for (std::uint64_t i = 0; i < entries; ++i) {
    std::uint32_t e = 0;
    if (!toc.u32(listing_at + 4 * i, e)) return std::string(kTruncated);
    index.listing.push_back(e);
  }
  return index;
}

}  // namespace tsr_launcher::nup
