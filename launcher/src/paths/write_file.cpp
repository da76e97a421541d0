#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "paths/paths.h"

namespace tsr_launcher {
namespace {

std::string sys_error(int err) { return std::strerror(err); }

// Opens and locks the temporary file. Another writer may rename the file we
// opened into place while we wait for its lock; then our descriptor belongs
// to the target, so we start again on the new temporary file.
int open_locked(const std::filesystem::path& tmp, int& err) {
  for (;;) {
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      err = errno;
      return -1;
    }
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) {
        err = errno;
        ::close(fd);
        return -1;
      }
    }
    struct stat held {}, named {};
    if (::fstat(fd, &held) == 0 && ::stat(tmp.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino)
      return fd;
    ::close(fd);
  }
}

}  // namespace

std::optional<std::string> write_file(const std::filesystem::path& path, std::string_view bytes) {
  namespace fs = std::filesystem;
  const auto shown = [](const fs::path& p) { return paths::forward_slashes(p); };
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return "cannot create " + shown(path.parent_path()) + ": " + ec.message();
  }
  fs::path tmp = path;
  tmp += ".tmp";

  int err = 0;
  int fd = open_locked(tmp, err);
  if (fd < 0) return "cannot write " + shown(tmp) + ": " + sys_error(err);
  auto fail_write = [&](int e) {
    ::close(fd);
    return "cannot write " + shown(tmp) + ": " + sys_error(e);
  };
  if (::ftruncate(fd, 0) != 0) return fail_write(errno);
  for (std::size_t off = 0; off < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_write(errno);
    }
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail_write(errno);
  // Rename while still holding the lock, so the next writer finds a new file.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    ::close(fd);
    return "cannot replace " + shown(path) + ": " + sys_error(e);
  }
  ::close(fd);
  return std::nullopt;
}

}  // namespace tsr_launcher
