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

bool ReadAtExactly(int fd, std::uint64_t offset, std::uint8_t* out, std::uint64_t length) {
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

bool ReadWholeFile(const std::string& host_path, std::vector<std::uint8_t>& out) {
  out.clear();
  Fd fd(::open(host_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kMaxWhole) return false;
  out.resize(size);
  if (!ReadAtExactly(fd.get(), 0, out.data(), size)) {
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
  return ReadAtExactly(fd.get(), offset, static_cast<std::uint8_t*>(destination), length);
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
