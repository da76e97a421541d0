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

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens and locks the temporary file. A link at the name is not followed
// (O_NOFOLLOW), a FIFO is not waited on (O_NONBLOCK), and what was opened must
// be a regular file with no other name, or it could be someone else's file
// that a planted hard link leads to. Another writer may rename the file we
// opened into place while we wait for its lock; then our descriptor belongs
// to the target, so we start again on the new temporary file.
int open_locked(const std::filesystem::path& tmp, std::string& why) {
  for (;;) {
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
      // ENXIO: a FIFO without a reader, which O_NONBLOCK does not wait for.
      why = errno == ELOOP   ? "it is a link, which is not followed"
            : errno == ENXIO ? "it is not a regular file"
                             : sys_error(errno);
      return -1;
    }
    struct stat held {};
    if (::fstat(fd, &held) != 0) {
      why = sys_error(errno);
      ::close(fd);
      return -1;
    }
    if (!S_ISREG(held.st_mode)) {
      why = "it is not a regular file";
      ::close(fd);
      return -1;
    }
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) {
        why = sys_error(errno);
        ::close(fd);
        return -1;
      }
    }
    struct stat named {};
    if (::fstat(fd, &held) == 0 && ::lstat(tmp.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      if (held.st_nlink != 1) {
        why = "it has another name, so it may be another file";
        ::close(fd);
        return -1;
      }
      return fd;
    }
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

  std::string why;
  int fd = open_locked(tmp, why);
  if (fd < 0) return "cannot write " + shown(tmp) + ": " + why;
  auto fail_write = [&](int e) {
    ::close(fd);
    return "cannot write " + shown(tmp) + ": " + sys_error(e);
  };
  if (::ftruncate(fd, 0) != 0) return fail_write(errno);
  for (std::size_t off = 0; off < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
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

std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (f.fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > max_bytes)
    return std::nullopt;
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) return std::nullopt;  // grew while read
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace tsr_launcher
