// A file descriptor closed with its owner, and the system's text for an errno.
#pragma once

#include <unistd.h>

#include <cstring>
#include <string>

namespace tsr_launcher::nup {

struct UniqueFd {
  int fd = -1;
  explicit UniqueFd(int f) : fd(f) {}
  ~UniqueFd() {
    if (fd >= 0) ::close(fd);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
};

inline std::string sys_error(int err) { return std::strerror(err); }

}  // namespace tsr_launcher::nup
