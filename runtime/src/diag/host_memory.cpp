#include "diag/host_memory.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace vexa::diag {
namespace {

std::uint64_t parse_hex(const char*& p, const char* end) {
  std::uint64_t v = 0;
  while (p < end) {
    char c = *p;
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else break;
    v = (v << 4) | d;
    ++p;
  }
  return v;
}

// Walks /proc/self/maps with plain reads (no stdio, no allocation) and
// checks that [address, end) is covered by readable mappings without gaps.
bool covered_by_readable_maps(std::uint64_t address, std::uint64_t end) {
  int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[8192];
  std::size_t have = 0;
  std::uint64_t cursor = address;
  bool done = false, ok = false;
  while (!done) {
    ssize_t got = read(fd, buf + have, sizeof(buf) - have);
    if (got <= 0) break;
    have += static_cast<std::size_t>(got);
    std::size_t start = 0;
    for (;;) {
      char* nl = static_cast<char*>(std::memchr(buf + start, '\n', have - start));
      if (!nl) break;
      const char* p = buf + start;
      const char* line_end = nl;
      std::uint64_t lo = parse_hex(p, line_end);
      if (p < line_end && *p == '-') ++p;
      std::uint64_t hi = parse_hex(p, line_end);
      if (p < line_end && *p == ' ') ++p;
      bool readable = p < line_end && *p == 'r';
      // The vvar pages are listed readable but parts of them fault.
      if (readable) {
        const char* b = static_cast<const char*>(std::memchr(p, '[', static_cast<std::size_t>(line_end - p)));
        if (b && line_end - b >= 5 && std::memcmp(b, "[vvar", 5) == 0) readable = false;
      }
      start = static_cast<std::size_t>(nl - buf) + 1;
      if (hi <= cursor) continue;
      if (lo > cursor || !readable) {
        done = true;
        break;
      }
      cursor = hi;
      if (cursor >= end) {
        ok = true;
        done = true;
        break;
      }
    }
    if (start == 0 && have == sizeof(buf)) break;  // a line longer than the buffer: give up
    std::memmove(buf, buf + start, have - start);
    have -= start;
  }
  close(fd);
  return ok;
}

}  // namespace

bool memory_readable(std::uint64_t address, std::uint64_t size) {
  if (size == 0) return false;
  std::uint64_t end = address + size;
  if (end < address) return false;
  return covered_by_readable_maps(address, end);
}

bool read_u64(std::uint64_t address, std::uint64_t* out) {
  if (!memory_readable(address, 8)) return false;
  std::memcpy(out, reinterpret_cast<const void*>(address), 8);
  return true;
}

}  // namespace vexa::diag
