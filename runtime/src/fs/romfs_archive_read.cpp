// The read side of archive growth: tq6.ard reads served from the mods'
// appended data and from archive records in place of the game's blocks.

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

std::atomic<std::uint32_t> g_tail_reads{0};
std::atomic<std::uint32_t> g_record_blocks{0};

}  // namespace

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

}  // namespace vexa::services::fs
