// Open files over host descriptors. Transfers are positional, so reads and
// writes of one file need no lock and never move the descriptor's offset.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>

#include "fs/fs_results.h"
#include "fs/vfile.h"
#include "kernel/write_tracking.h"

namespace vexa::services::fs {

namespace {

constexpr std::uint64_t kChunk = 0x40000000;  // 1 GiB per host request

class HostFile final : public VFile {
 public:
  HostFile(int fd, std::uint32_t mode) : handle(fd), mode(mode) {}
  ~HostFile() override {
    if (handle >= 0) ::close(handle);
  }

  std::uint32_t Read(std::int64_t offset, void* buffer, std::uint64_t size, std::uint64_t& n) override {
    n = 0;
    if (offset < 0) return kResultOutOfRange;
    if (!(mode & kOpenRead)) return kResultNotReadable;
    if (size == 0) return 0;
    const auto address = reinterpret_cast<std::uint64_t>(buffer);
    // Tracked guest pages are write-protected; the kernel would refuse the
    // transfer into them with EFAULT unless the window lifts that.
    const std::int32_t window = mem::ww::begin_host_change(address, size);
    std::uint32_t result = 0;
    auto* at = static_cast<std::uint8_t*>(buffer);
    std::uint64_t left = size;
    std::uint64_t pos = static_cast<std::uint64_t>(offset);
    while (left > 0) {
      const std::uint64_t ask = left < kChunk ? left : kChunk;
      if (pos > static_cast<std::uint64_t>(INT64_MAX) - ask) break;  // beyond any file's end
      const ssize_t k = ::pread(handle, at, ask, static_cast<off_t>(pos));
      if (k < 0) {
        if (errno == EINTR) continue;
        result = kResultHostFailure;
        break;
      }
      n += static_cast<std::uint64_t>(k);
      if (k == 0 || static_cast<std::uint64_t>(k) < ask) break;
      at += k;
      pos += static_cast<std::uint64_t>(k);
      left -= static_cast<std::uint64_t>(k);
    }
    mem::ww::end_host_change(window);
    return result;
  }

  std::uint32_t Write(std::int64_t offset, const void* buffer, std::uint64_t size) override {
    if (offset < 0) return kResultOutOfRange;
    if (!(mode & kOpenWrite)) return kResultNotWritable;
    std::uint64_t current = 0;
    GetSize(current);
    const auto start = static_cast<std::uint64_t>(offset);
    if (size > static_cast<std::uint64_t>(INT64_MAX) - start) return kResultOutOfRange;
    if (start + size > current && !(mode & kOpenAppend)) return kResultWritePastEnd;
    if (size == 0) return 0;
    const std::int32_t window = mem::ww::begin_host_read(reinterpret_cast<std::uint64_t>(buffer), size);
    std::uint32_t result = 0;
    const auto* at = static_cast<const std::uint8_t*>(buffer);
    std::uint64_t left = size;
    std::uint64_t pos = start;
    while (left > 0) {
      const std::uint64_t ask = left < kChunk ? left : kChunk;
      const ssize_t k = ::pwrite(handle, at, ask, static_cast<off_t>(pos));
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) {
        result = kResultHostFailure;
        break;
      }
      at += k;
      pos += static_cast<std::uint64_t>(k);
      left -= static_cast<std::uint64_t>(k);
    }
    mem::ww::end_host_read(window);
    return result;
  }

  std::uint32_t Flush() override {
    if (!(mode & kOpenWrite)) return 0;
    return ::fsync(handle) == 0 ? 0 : kResultHostFailure;
  }

  std::uint32_t SetSize(std::int64_t size) override {
    if (!(mode & kOpenWrite)) return kResultNotWritable;
    if (size < 0) return kResultOutOfRange;
    std::lock_guard hold(size_lock);
    int rc;
    do {
      rc = ::ftruncate(handle, static_cast<off_t>(size));
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : kResultHostFailure;
  }

  std::uint32_t GetSize(std::uint64_t& size) override {
    struct stat st {};
    if (::fstat(handle, &st) != 0) return kResultHostFailure;
    size = static_cast<std::uint64_t>(st.st_size);
    return 0;
  }

  int handle;
  std::uint32_t mode;
  std::mutex size_lock;
};

}  // namespace

std::shared_ptr<VFile> make_host_file(int fd, std::uint32_t mode) { return std::make_shared<HostFile>(fd, mode); }

}  // namespace vexa::services::fs
