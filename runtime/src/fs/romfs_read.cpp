// Reads of a built RomFS image: tables from memory, file bytes straight from
// the host files into the caller's (guest) buffer through a small cache of
// open handles.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "config/log.h"
#include "diag/thread_registry.h"
#include "fs/romfs_image.h"
#include "fs/romfs_mods.h"
#include "kernel/write_tracking.h"

namespace vexa::services::fs {

namespace {

constexpr std::uint64_t kChunk = 0x40000000;  // 1 GiB per host request
constexpr std::uint32_t kLoggedArchiveReads = 240;

std::atomic<std::uint32_t> g_archive_reads{0};

void note_archive_read(const RomfsContent& c, std::uint64_t offset, std::uint64_t length) {
  if (c.archive_file_index == kNoArchiveFile || g_archive_reads.load(std::memory_order_relaxed) >= kLoggedArchiveReads)
    return;
  const RomfsFileRecord& f = c.files[c.archive_file_index];
  if (offset >= f.image_offset + f.size || offset + length <= f.image_offset) return;
  const std::uint32_t n = g_archive_reads.fetch_add(1, std::memory_order_relaxed);
  if (n < kLoggedArchiveReads && log::enabled(log::kDebug))
    log::message(log::kDebug, "fs", "ard read #%u: off 0x%llx len %llu", n,
                 static_cast<unsigned long long>(offset - f.image_offset), static_cast<unsigned long long>(length));
}

}  // namespace

void NoteFirstRead(const RomfsContent& c, std::uint32_t file_index) {
  {
    std::lock_guard hold(c.lock);
    if (file_index >= c.first_read.size() || c.first_read[file_index]) return;
    c.first_read[file_index] = 1;
  }
  const std::string& path = c.files[file_index].path;
  if (log::enabled(log::kDebug)) log::message(log::kDebug, "fs", "romfs: first read of %s", path.c_str());
  diag::add_breadcrumb("rom", path.c_str());
}

bool ReadHostFileData(const RomfsContent& c, std::uint32_t file_index, std::uint64_t file_offset, void* buffer,
                      std::uint64_t length) {
  if (file_index >= c.files.size()) return false;
  std::shared_ptr<HandleBox> box;
  {
    std::unique_lock hold(c.lock);
    for (HandleCacheEntry& e : c.handle_cache) {
      if (e.file_index == file_index) {
        e.last_use = ++c.use_clock;
        box = e.box;
        break;
      }
    }
    if (!box) {
      // The open runs under the lock so two first reads of one file share a
      // handle; opening is short, reading is not.
      const int fd = ::open(c.files[file_index].host_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
      if (fd < 0) return false;
      box = std::make_shared<HandleBox>(fd);
      HandleCacheEntry entry{file_index, ++c.use_clock, fd, box};
      if (c.handle_cache.size() >= kRomfsHandleCacheSize) {
        auto oldest = std::min_element(c.handle_cache.begin(), c.handle_cache.end(),
                                       [](const auto& a, const auto& b) { return a.last_use < b.last_use; });
        std::shared_ptr<HandleBox> evicted = std::move(oldest->box);
        *oldest = std::move(entry);
        hold.unlock();  // the close of the evicted handle happens outside the lock
        evicted.reset();
      } else {
        c.handle_cache.push_back(std::move(entry));
      }
    }
  }
  const std::int32_t window = mem::ww::begin_host_change(reinterpret_cast<std::uint64_t>(buffer), length);
  auto* at = static_cast<std::uint8_t*>(buffer);
  std::uint64_t pos = file_offset;
  std::uint64_t left = length;
  bool ok = true;
  while (left > 0) {
    const std::uint64_t ask = std::min(left, kChunk);
    if (pos > static_cast<std::uint64_t>(INT64_MAX) - ask) {
      ok = false;
      break;
    }
    const ssize_t n = ::pread(box->fd(), at, ask, static_cast<off_t>(pos));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || static_cast<std::uint64_t>(n) != ask) {
      ok = false;
      break;
    }
    at += n;
    pos += ask;
    left -= ask;
  }
  mem::ww::end_host_change(window);
  return ok;
}

bool RomfsImage::Read(std::uint64_t offset, void* buffer, std::uint64_t length) const {
  const std::shared_ptr<const RomfsContent> c = Snapshot();
  if (!c || offset > c->image_size || length > c->image_size - offset) return false;
  if (length == 0) return true;
  note_archive_read(*c, offset, length);
  auto it = std::upper_bound(c->segments.begin(), c->segments.end(), offset,
                             [](std::uint64_t v, const RomfsSegment& s) { return v < s.image_offset; });
  --it;  // the first segment starts at 0, so one is always found
  auto* out = static_cast<std::uint8_t*>(buffer);
  while (length > 0 && it != c->segments.end()) {
    const RomfsSegment& s = *it;
    const std::uint64_t start = offset - s.image_offset;
    const std::uint64_t n = std::min(s.length - start, length);
    switch (s.kind) {
      case SegmentKind::Header:
        std::memcpy(out, c->header.data() + s.source_offset + start, n);
        break;
      case SegmentKind::Metadata:
        std::memcpy(out, c->metadata.data() + s.source_offset + start, n);
        break;
      case SegmentKind::Zero:
        std::memset(out, 0, n);
        break;
      case SegmentKind::Memory:
        NoteFirstRead(*c, s.file_index);
        if (s.source_offset + start > c->memory_blob.size() || n > c->memory_blob.size() - s.source_offset - start)
          return false;
        std::memcpy(out, c->memory_blob.data() + s.source_offset + start, n);
        break;
      case SegmentKind::HostFile:
        NoteFirstRead(*c, s.file_index);
        if (s.file_index == c->archive_file_index && (c->appended_bytes > 0 || !c->mod_records.empty())) {
          if (!ReadArchiveData(*c, s.file_index, s.source_offset + start, out, n)) return false;
        } else if (!ReadHostFileData(*c, s.file_index, s.source_offset + start, out, n)) {
          return false;
        }
        break;
    }
    out += n;
    offset += n;
    length -= n;
    ++it;
  }
  return length == 0;
}

}  // namespace vexa::services::fs
