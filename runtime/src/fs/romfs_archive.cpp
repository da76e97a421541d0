// Archive growth: tq6.ard grown by the mods' appended data, blocks of it
// replaced by records, and tq6.arh merged from the mods' versions.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "config/log.h"
#include "fs/romfs_mods.h"

namespace vexa::services::fs {

namespace {

constexpr std::uint64_t kMaxWhole = 0x8000000;
constexpr std::uint64_t kPiece = 0x1000000;
constexpr std::size_t kEntry = 24;

std::atomic<std::uint32_t> g_tail_reads{0};
std::atomic<std::uint32_t> g_record_blocks{0};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool read_exact(int fd, std::uint64_t offset, std::uint8_t* out, std::uint64_t length) {
  while (length > 0) {
    if (offset > static_cast<std::uint64_t>(INT64_MAX)) return false;
    const std::size_t ask = static_cast<std::size_t>(std::min<std::uint64_t>(length, kPiece));
    const ssize_t n = ::pread(fd, out, ask, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    offset += static_cast<std::uint64_t>(n);
    length -= static_cast<std::uint64_t>(n);
  }
  return true;
}

std::uint32_t le32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

bool header_valid(const std::vector<std::uint8_t>& h) {
  if (h.size() < 36 || std::memcmp(h.data(), "arh1", 4) != 0) return false;
  const std::uint64_t table = le32(&h[28]), count = le32(&h[32]);
  return table + kEntry * count <= h.size();
}

}  // namespace

bool ReadWholeFile(const std::string& host_path, std::vector<std::uint8_t>& out) {
  out.clear();
  Fd fd(::open(host_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kMaxWhole) return false;
  out.resize(size);
  if (!read_exact(fd.get(), 0, out.data(), size)) {
    out.clear();
    return false;
  }
  return true;
}

bool ReadFilePart(const std::string& host_path, std::uint64_t offset, void* destination, std::uint64_t length,
                  std::uint64_t* file_size) {
  Fd fd(::open(host_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return false;
  if (file_size) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || st.st_size < 0) return false;
    *file_size = static_cast<std::uint64_t>(st.st_size);
  }
  return read_exact(fd.get(), offset, static_cast<std::uint8_t*>(destination), length);
}

bool MergeArchiveHeader(const std::string& game_header, std::uint64_t archive_base_size,
                        const std::vector<HeaderCandidate>& candidates, std::vector<std::uint8_t>& out) {
  std::vector<std::uint8_t> game;
  if (!ReadWholeFile(game_header, game) || !header_valid(game)) return false;
  out = game;
  const std::uint64_t table = le32(&game[28]), count = le32(&game[32]);
  for (const HeaderCandidate& c : candidates) {
    std::vector<std::uint8_t> mod;
    if (!ReadWholeFile(c.host_path, mod) || mod.size() != game.size() || std::memcmp(mod.data(), "arh1", 4) != 0) {
      log::message(log::kWarn, "mods", "mods: skipping incompatible tq6.arh from %s", c.mod.c_str());
      continue;
    }
    unsigned changes = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::size_t at = static_cast<std::size_t>(table + kEntry * i);
      if (std::memcmp(&mod[at], &game[at], kEntry) == 0) continue;
      std::memcpy(&out[at], &mod[at], kEntry);
      ++changes;
      std::uint64_t offset;
      std::memcpy(&offset, &mod[at], 8);
      if (c.has_slice && c.tail_base != 0 && offset >= archive_base_size) {
        offset += c.tail_base;
        std::memcpy(&out[at], &offset, 8);
      }
    }
    log::message(log::kInfo, "mods", "mods: tq6.arh merged %u entry change(s) from %s (tail_base=+0x%llx)", changes,
                 c.mod.c_str(), static_cast<unsigned long long>(c.tail_base));
  }
  return true;
}

bool ReadAppendedTail(const RomfsContent& c, std::uint64_t a, void* destination, std::uint64_t length) {
  if (c.tail_slices.empty() || a > c.appended_bytes || length > c.appended_bytes - a) return false;
  auto* out = static_cast<std::uint8_t*>(destination);
  while (length > 0) {
    auto it = std::upper_bound(c.tail_slices.begin(), c.tail_slices.end(), a,
                               [](std::uint64_t v, const ModTailSlice& s) { return v < s.start; });
    if (it == c.tail_slices.begin()) return false;
    --it;
    const std::uint64_t inside = a - it->start;
    if (inside >= it->size) return false;
    const std::uint64_t n = std::min(it->size - inside, length);
    if (!ReadFilePart(it->host_path, inside, out, n, nullptr)) return false;
    out += n;
    a += n;
    length -= n;
  }
  return true;
}

bool ReadFromModRecord(const RomfsContent& c, std::uint64_t h, void* destination, std::uint64_t n) {
  if (c.archive_file_index == kNoArchiveFile || c.mod_records.empty()) return false;
  std::string path;
  std::uint64_t r = 0;
  {
    std::lock_guard hold(c.mods_lock);
    auto it = c.range_cache.upper_bound(h);
    if (it != c.range_cache.begin()) {
      --it;
      const std::uint64_t inside = h - it->first;
      if (inside < it->second.size && n <= it->second.size - inside) {
        path = it->second.host_path;
        r = inside;
      }
    }
  }
  if (!path.empty()) return ReadFilePart(path, r, destination, n, nullptr);

  std::uint8_t block[48];
  if (!ReadHostFileData(c, c.archive_file_index, h, block, sizeof block) || std::memcmp(block, "vbq1", 4) != 0)
    return false;
  std::string name(reinterpret_cast<const char*>(block + 20), 28);
  name.resize(std::strlen(name.c_str()) < 28 ? std::strlen(name.c_str()) : 28);
  for (char& ch : name)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  const auto record = c.mod_records.find(name);
  if (record == c.mod_records.end()) return false;
  std::uint64_t size = 0;
  if (!ReadFilePart(record->second, 0, destination, n, &size)) return false;
  {
    std::lock_guard hold(c.mods_lock);
    c.range_cache[h] = RecordRange{record->second, size};
  }
  if (g_record_blocks.fetch_add(1, std::memory_order_relaxed) < 200)
    log::message(log::kInfo, "mods", "mods: ard: %s served from a mod record", name.c_str());
  return true;
}

bool ReadArchiveData(const RomfsContent& c, std::uint32_t file_index, std::uint64_t h, void* destination,
                     std::uint64_t n) {
  auto* out = static_cast<std::uint8_t*>(destination);
  while (n > 0) {
    if (c.appended_bytes > 0 && h >= c.archive_base_size) {
      if (!ReadAppendedTail(c, h - c.archive_base_size, out, n)) return false;
      if (g_tail_reads.fetch_add(1, std::memory_order_relaxed) < 8)
        log::message(log::kInfo, "mods", "mods: ard: tail read at +0x%llx, %llu byte(s)",
                     static_cast<unsigned long long>(h - c.archive_base_size), static_cast<unsigned long long>(n));
      return true;
    }
    std::uint64_t part = n;
    if (c.appended_bytes > 0 && h + n > c.archive_base_size) part = c.archive_base_size - h;
    if (!(!c.mod_records.empty() && ReadFromModRecord(c, h, out, part)) &&
        !ReadHostFileData(c, file_index, h, out, part))
      return false;
    out += part;
    h += part;
    n -= part;
  }
  return true;
}

void ApplyModsToTree(RomfsNode& root, RomfsContent& content) {
  std::string game_header;
  std::uint64_t base = 0;
  for (const RomfsNode& child : root.children) {
    if (child.is_dir) continue;
    if (child.name == "tq6.arh") game_header = child.host_path;
    if (child.name == "tq6.ard") base = child.size;
  }
  ModSet mods;
  SetUpMods(mods, root, root.host_path);
  content.mod_records = std::move(mods.records);
  if (!mods.tail_slices.empty() && mods.appended_bytes > 0) {
    auto ard = std::find_if(root.children.begin(), root.children.end(),
                            [](const RomfsNode& n) { return !n.is_dir && n.name == "tq6.ard"; });
    if (ard != root.children.end()) {
      ard->size += mods.appended_bytes;
      log::message(log::kInfo, "mods", "mods: tq6.ard grown by %llu byte(s) across %zu tail slice(s)",
                   static_cast<unsigned long long>(mods.appended_bytes), mods.tail_slices.size());
      content.tail_slices = std::move(mods.tail_slices);
      content.appended_bytes = mods.appended_bytes;
    } else {
      log::message(log::kWarn, "mods", "mods: append.bin present (%zu slice(s)) but this romfs has no tq6.ard",
                   mods.tail_slices.size());
    }
  }
  // A lone candidate is merged too when its slice does not start right at the
  // game's end: its entries must move to where its data really lies.
  const auto& cands = mods.header_candidates;
  const bool relocate = std::any_of(cands.begin(), cands.end(),
                                    [&](const HeaderCandidate& c) { return c.has_slice && c.tail_base != 0; });
  if (!game_header.empty() && (cands.size() >= 2 || relocate)) {
    std::vector<std::uint8_t> merged;
    if (MergeArchiveHeader(game_header, base, cands, merged)) {
      auto arh = std::find_if(root.children.begin(), root.children.end(),
                              [](const RomfsNode& n) { return !n.is_dir && n.name == "tq6.arh"; });
      if (arh != root.children.end()) {
        arh->from_memory = 1;
        arh->size = merged.size();
        arh->source_offset = 0;
        content.memory_blob = std::move(merged);
      }
    }
  }
}

}  // namespace vexa::services::fs
