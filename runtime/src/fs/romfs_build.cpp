// Building a RomFS image: the tree from a host folder or a package, then the
// console's tables and the segments that say where each image byte comes
// from. No file content is read here.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include "config/log.h"
#include "fs/nup_package.h"
#include "fs/romfs_image.h"
#include "fs/romfs_mods.h"

namespace vexa::services::fs {

namespace {

constexpr std::size_t kMaxName = 255;
constexpr std::size_t kMaxPath = 0x300;
constexpr std::uint64_t kMaxTable = 0xFFFFFFF0;
constexpr std::uint64_t kDataStart = 0x200;
constexpr std::uint32_t kNone = 0xFFFFFFFF;
constexpr std::uint64_t kMaxImage = static_cast<std::uint64_t>(INT64_MAX);

bool fail(std::string* error, std::string message) {
  if (error) *error = std::move(message);
  return false;
}

// Length of the longest prefix of `s` that is well-formed UTF-8 (no
// overlongs, surrogates or values above U+10FFFF).
std::size_t valid_utf8_prefix(const std::string& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return i;
    }
    if (n - i < len) return i;
    for (std::size_t k = 1; k < len; ++k) {
      const unsigned char b = p[i + k];
      if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return i;
    }
    i += len;
  }
  return n;
}

std::uint64_t align(std::uint64_t v, std::uint64_t to) { return (v + to - 1) / to * to; }

class Dir {
 public:
  explicit Dir(DIR* d) : d_(d) {}
  ~Dir() {
    if (d_) ::closedir(d_);
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  DIR* get() const { return d_; }

 private:
  DIR* d_;
};

const char* shown(const RomfsNode& node) { return node.path.empty() ? "/" : node.path.c_str(); }

// `fd` is an open folder, owned by the call.
bool scan_folder(RomfsNode& folder, int fd, std::string* error) {
  Dir dir(::fdopendir(fd));
  if (!dir.get()) {
    ::close(fd);
    return fail(error, std::string("cannot read folder ") + shown(folder));
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return fail(error, std::string("cannot read folder ") + shown(folder));
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::size_t valid = valid_utf8_prefix(name);
    if (valid != name.size() || name.empty() || name.size() > kMaxName)
      return fail(error, "name cannot be stored in a RomFS (1 to 255 bytes of UTF-8): " + folder.path + "/" +
                             name.substr(0, valid));
    RomfsNode node;
    node.name = name;
    node.path = folder.path + "/" + name;
    if (node.path.size() > kMaxPath) return fail(error, "path too long for a RomFS (0x300 bytes): " + node.path);
    node.host_path = ToLongPath(folder.host_path + "/" + name);
    struct stat st {};
    if (::fstatat(::dirfd(dir.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return fail(error, "cannot stat " + node.path);
    if (S_ISREG(st.st_mode)) {
      node.size = static_cast<std::uint64_t>(st.st_size);
    } else if (S_ISDIR(st.st_mode)) {
      node.is_dir = 1;
      // O_NOFOLLOW: a folder swapped for a link since the stat is not entered.
      const int child = ::openat(::dirfd(dir.get()), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) return fail(error, "cannot read folder " + node.path);
      if (!scan_folder(node, child, error)) return false;
    } else if (S_ISLNK(st.st_mode)) {
      return fail(error, "symbolic link cannot be described: " + node.path);
    } else {
      return fail(error, "not a file or folder: " + node.path);
    }
    folder.children.push_back(std::move(node));
  }
  std::sort(folder.children.begin(), folder.children.end(),
            [](const RomfsNode& a, const RomfsNode& b) { return a.name < b.name; });
  return true;
}

// The package's listing as a tree; maps keep names in byte order and make a
// repeated path visible.
struct PackageFolder {
  std::map<std::string, PackageFolder> folders;
  std::map<std::string, const NupFileEntry*> files;
};

void to_nodes(const PackageFolder& from, RomfsNode& to, const std::string& package) {
  for (const auto& [name, sub] : from.folders) {
    RomfsNode node;
    node.name = name;
    node.path = to.path + "/" + name;
    node.is_dir = 1;
    to_nodes(sub, node, package);
    to.children.push_back(std::move(node));
  }
  for (const auto& [name, entry] : from.files) {
    RomfsNode node;
    node.name = name;
    node.path = to.path + "/" + name;
    node.host_path = package;
    node.size = entry->size;
    node.source_offset = entry->offset;
    to.children.push_back(std::move(node));
  }
  std::sort(to.children.begin(), to.children.end(),
            [](const RomfsNode& a, const RomfsNode& b) { return a.name < b.name; });
}

bool package_tree(RomfsNode& root, const std::string& source, std::string* error) {
  NupContents contents;
  if (!OpenNupPackage(source, contents, error)) return false;
  if (contents.romfs.empty()) return fail(error, source + " has no RomFS");
  PackageFolder top;
  for (const NupFileEntry& entry : contents.romfs) {
    const std::string path = "/" + entry.path;
    const std::size_t last = entry.path.rfind('/');
    const std::string name = last == std::string::npos ? entry.path : entry.path.substr(last + 1);
    if (name.size() > kMaxName || path.size() > kMaxPath)
      return fail(error, "name or path too long for a RomFS: " + path);
    PackageFolder* at = &top;
    std::size_t start = 0;
    while (last != std::string::npos && start <= last) {
      const std::size_t slash = entry.path.find('/', start);
      const std::string part = entry.path.substr(start, slash - start);
      if (part.size() > kMaxName) return fail(error, "name or path too long for a RomFS: " + path);
      if (at->files.count(part)) return fail(error, "the .nup holds " + path + " below a file of the same name");
      at = &at->folders[part];
      start = slash + 1;
    }
    if (at->folders.count(name) || !at->files.emplace(name, &entry).second)
      return fail(error, "the .nup lists " + path + " more than once");
  }
  to_nodes(top, root, root.host_path);
  log::message(log::kInfo, "mods", "mods: not applied - the romfs comes from a package");
  return true;
}

void collect(RomfsNode& folder, std::vector<RomfsNode*>& folders, std::vector<RomfsNode*>& files) {
  folders.push_back(&folder);
  for (RomfsNode& child : folder.children) {
    if (child.is_dir)
      collect(child, folders, files);
    else
      files.push_back(&child);
  }
}

std::uint32_t bucket_count(std::uint64_t n) {
  if (n < 3) return 3;
  if (n <= 18) return static_cast<std::uint32_t>(n | 1);
  std::uint64_t m = n | 1;
  for (;; m += 2) {
    bool ok = true;
    for (std::uint64_t p : {3, 5, 7, 11, 13, 17})
      if (m % p == 0) ok = false;
    if (ok) return static_cast<std::uint32_t>(m);
  }
}

std::uint32_t name_hash(std::uint32_t parent, const std::string& name) {
  std::uint32_t h = parent ^ 0x075BCD15u;
  for (unsigned char b : name) h = ((h >> 5) | (h << 27)) ^ b;
  return h;
}

void put32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }
void put64(std::uint8_t* p, std::uint64_t v) { std::memcpy(p, &v, 8); }

bool by_path(const RomfsNode* a, const RomfsNode* b) { return a->path < b->path; }

// Lays out the tree into a new content record.
bool lay_out(RomfsNode& root, RomfsContent& out, std::string* error) {
  std::vector<RomfsNode*> folders, files;
  collect(root, folders, files);
  std::sort(folders.begin(), folders.end(), by_path);
  std::sort(files.begin(), files.end(), by_path);

  std::uint64_t dir_table = 0, file_table = 0;
  for (RomfsNode* d : folders) {
    d->table_offset = static_cast<std::uint32_t>(dir_table);
    dir_table += 24 + align(d->name.size(), 4);
    if (dir_table >= kMaxTable) return fail(error, "too many entries for a RomFS");
  }
  for (RomfsNode* f : files) {
    f->table_offset = static_cast<std::uint32_t>(file_table);
    file_table += 32 + align(f->name.size(), 4);
    if (file_table >= kMaxTable) return fail(error, "too many entries for a RomFS");
  }
  std::uint64_t position = 0;
  for (RomfsNode* f : files) {
    position = align(position, 16);
    f->data_offset = position;
    if (f->size > kMaxImage - kDataStart - position) return fail(error, "too much data for a RomFS");
    position += f->size;
  }
  const std::uint64_t t = align(kDataStart + position, 4);

  for (RomfsNode* d : folders) {
    RomfsNode* last_dir = nullptr;
    RomfsNode* last_file = nullptr;
    for (RomfsNode& child : d->children) {
      child.parent_offset = d->table_offset;
      RomfsNode*& last = child.is_dir ? last_dir : last_file;
      if (last)
        last->sibling = child.table_offset;
      else
        (child.is_dir ? d->first_child_folder : d->first_file) = child.table_offset;
      last = &child;
    }
  }

  const std::uint32_t dir_buckets = bucket_count(folders.size());
  const std::uint32_t file_buckets = bucket_count(files.size());
  const std::uint64_t dir_hash_size = 4ull * dir_buckets;
  const std::uint64_t file_hash_size = 4ull * file_buckets;
  const std::uint64_t meta_size = dir_hash_size + dir_table + file_hash_size + file_table;
  if (meta_size > kMaxImage - t) return fail(error, "too much data for a RomFS");
  out.metadata.assign(meta_size, 0);
  std::uint8_t* dir_hash = out.metadata.data();
  std::uint8_t* dirs = dir_hash + dir_hash_size;
  std::uint8_t* file_hash = dirs + dir_table;
  std::uint8_t* file_entries = file_hash + file_hash_size;
  std::memset(dir_hash, 0xFF, dir_hash_size);
  std::memset(file_hash, 0xFF, file_hash_size);

  for (RomfsNode* d : folders) {
    std::uint8_t* e = dirs + d->table_offset;
    const std::uint32_t parent = d == &root ? 0 : d->parent_offset;
    std::uint8_t* slot = dir_hash + 4 * (name_hash(parent, d->name) % dir_buckets);
    std::uint32_t head;
    std::memcpy(&head, slot, 4);
    put32(e + 0x00, parent);
    put32(e + 0x04, d->sibling);
    put32(e + 0x08, d->first_child_folder);
    put32(e + 0x0C, d->first_file);
    put32(e + 0x10, head);
    put32(e + 0x14, static_cast<std::uint32_t>(d->name.size()));
    std::memcpy(e + 0x18, d->name.data(), d->name.size());
    put32(slot, d->table_offset);
  }
  for (RomfsNode* f : files) {
    std::uint8_t* e = file_entries + f->table_offset;
    std::uint8_t* slot = file_hash + 4 * (name_hash(f->parent_offset, f->name) % file_buckets);
    std::uint32_t head;
    std::memcpy(&head, slot, 4);
    put32(e + 0x00, f->parent_offset);
    put32(e + 0x04, f->sibling);
    put64(e + 0x08, f->data_offset);
    put64(e + 0x10, f->size);
    put32(e + 0x18, head);
    put32(e + 0x1C, static_cast<std::uint32_t>(f->name.size()));
    std::memcpy(e + 0x20, f->name.data(), f->name.size());
    put32(slot, f->table_offset);
  }

  std::uint8_t* h = out.header.data();
  put64(h + 0x00, 0x50);
  put64(h + 0x08, t);
  put64(h + 0x10, dir_hash_size);
  put64(h + 0x18, t + dir_hash_size);
  put64(h + 0x20, dir_table);
  put64(h + 0x28, t + dir_hash_size + dir_table);
  put64(h + 0x30, file_hash_size);
  put64(h + 0x38, t + dir_hash_size + dir_table + file_hash_size);
  put64(h + 0x40, file_table);
  put64(h + 0x48, kDataStart);

  out.segments.push_back({0, 0x50, SegmentKind::Header, 0, 0});
  out.segments.push_back({0x50, kDataStart - 0x50, SegmentKind::Zero, 0, 0});
  std::uint64_t at = kDataStart;
  out.files.reserve(files.size());
  for (RomfsNode* f : files) {
    const std::uint64_t image_offset = kDataStart + f->data_offset;
    if (at < image_offset) out.segments.push_back({at, image_offset - at, SegmentKind::Zero, 0, 0});
    const auto index = static_cast<std::uint32_t>(out.files.size());
    out.files.push_back({f->host_path, f->size, image_offset, f->source_offset, f->path});
    out.path_index.emplace(f->path, index);
    if (f->size != 0) {
      if (f->from_memory)
        out.segments.push_back({image_offset, f->size, SegmentKind::Memory, 0, index});
      else
        out.segments.push_back({image_offset, f->size, SegmentKind::HostFile, f->source_offset, index});
    }
    at = image_offset + f->size;
    out.data_bytes += f->size;
  }
  if (at < t) out.segments.push_back({at, t - at, SegmentKind::Zero, 0, 0});
  out.segments.push_back({t, meta_size, SegmentKind::Metadata, 0, 0});
  out.image_size = t + meta_size;
  out.file_count = static_cast<std::uint32_t>(files.size());
  out.dir_count = static_cast<std::uint32_t>(folders.size());
  out.first_read.assign(files.size(), 0);
  auto ard = out.path_index.find("/tq6.ard");
  if (ard != out.path_index.end()) out.archive_file_index = ard->second;
  return true;
}

bool build(const std::string& source, RomfsContent& out, std::string* error) {
  if (source.empty() || valid_utf8_prefix(source) != source.size())
    return fail(error, "host folder name is empty or not valid UTF-8");
  const bool package = IsNupPackage(source);
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(source, ec);
  if (ec) return fail(error, "not a folder: " + source);
  RomfsNode root;
  root.is_dir = 1;
  root.host_path = ToLongPath(absolute.string());
  if (package) {
    if (!package_tree(root, source, error)) return false;
  } else {
    // The source itself may be a link: it is served like its target.
    const int fd = ::open(root.host_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(error, "not a folder: " + source);
    if (!scan_folder(root, fd, error)) return false;
    ApplyModsToTree(root, out);
  }
  if (!lay_out(root, out, error)) return false;
  if (out.archive_file_index != kNoArchiveFile)
    out.archive_base_size = out.files[out.archive_file_index].size - out.appended_bytes;
  return true;
}

}  // namespace

std::string ToLongPath(const std::string& path) { return path; }

bool ScanRomfsFolder(RomfsNode& folder, std::string* error) {
  const int fd = ::open(folder.host_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(error, std::string("cannot read folder ") + shown(folder));
  return scan_folder(folder, fd, error);
}

bool BuildRomfsImage(RomfsImage& image, const std::string& source, std::string* error) {
  auto content = std::make_shared<RomfsContent>();
  if (!build(source, *content, error)) {
    image.Publish(nullptr);
    return false;
  }
  image.Publish(std::move(content));
  return true;
}

}  // namespace vexa::services::fs
