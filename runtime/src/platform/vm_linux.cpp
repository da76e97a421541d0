// Linux back end of the host virtual-memory layer.
//
// Linux has no separate "commit" step: a reservation is an anonymous
// PROT_NONE mapping with MAP_NORESERVE, and committing changes its
// protection. A committed page without access looks exactly like a reserved
// one in the page tables, so this layer keeps its own books of the ranges it
// reserved: which runs are committed, and with what access.

#include "platform/vm.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <algorithm>
#include <map>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace vexa::platform {
namespace {

constexpr std::uint64_t kUserTop = 0x8000'0000'0000ull;

int to_prot(Access access) {
  switch (access) {
    case Access::kRead: return PROT_READ;
    case Access::kReadWrite: return PROT_READ | PROT_WRITE;
    case Access::kReadExecute: return PROT_READ | PROT_EXEC;
    case Access::kReadWriteExecute: return PROT_READ | PROT_WRITE | PROT_EXEC;
    case Access::kNone: break;
  }
  return PROT_NONE;
}

Access from_prot(bool r, bool w, bool x) {
  if (!r && !w && !x) return Access::kNone;
  if (x) return w ? Access::kReadWriteExecute : Access::kReadExecute;
  return w ? Access::kReadWrite : Access::kRead;
}

void set_error(int* error, int value) {
  if (error) *error = value;
}

// One run of pages with the same state and access, keyed by its base.
struct Run {
  std::uint64_t end;
  BlockState state;
  Access access;
};

class Books {
 public:
  std::mutex mutex;

  // Replaces whatever the books say about [a, b); kFree forgets the range.
  void set(std::uint64_t a, std::uint64_t b, BlockState state, Access access) {
    cut(a, b);
    if (state == BlockState::kFree) return;
    auto it = runs_.emplace(a, Run{b, state, access}).first;
    merge_around(it);
  }

  // Changes only the parts of [a, b) that the books cover.
  void update(std::uint64_t a, std::uint64_t b, BlockState state, Access access) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> covered;
    auto it = runs_.upper_bound(a);
    if (it != runs_.begin()) --it;
    for (; it != runs_.end() && it->first < b; ++it) {
      std::uint64_t lo = std::max(a, it->first), hi = std::min(b, it->second.end);
      if (lo < hi) covered.emplace_back(lo, hi);
    }
    for (auto [lo, hi] : covered) set(lo, hi, state, access);
  }

  // The run that holds the address, if the books cover it.
  bool find(std::uint64_t address, std::uint64_t* base, Run* run) const {
    auto it = runs_.upper_bound(address);
    if (it == runs_.begin()) return false;
    --it;
    if (address >= it->second.end) return false;
    *base = it->first;
    *run = it->second;
    return true;
  }

 private:
  void cut(std::uint64_t a, std::uint64_t b) {
    auto it = runs_.upper_bound(a);
    if (it != runs_.begin()) {
      auto prev = std::prev(it);
      if (prev->second.end > a) it = prev;
    }
    while (it != runs_.end() && it->first < b) {
      std::uint64_t base = it->first;
      Run run = it->second;
      it = runs_.erase(it);
      if (base < a) runs_.emplace(base, Run{a, run.state, run.access});
      if (run.end > b) {
        runs_.emplace(b, Run{run.end, run.state, run.access});
        break;
      }
    }
  }

  void merge_around(std::map<std::uint64_t, Run>::iterator it) {
    if (it != runs_.begin()) {
      auto prev = std::prev(it);
      if (prev->second.end == it->first && prev->second.state == it->second.state &&
          prev->second.access == it->second.access) {
        prev->second.end = it->second.end;
        runs_.erase(it);
        it = prev;
      }
    }
    auto next = std::next(it);
    if (next != runs_.end() && it->second.end == next->first && next->second.state == it->second.state &&
        next->second.access == it->second.access) {
      it->second.end = next->second.end;
      runs_.erase(next);
    }
  }

  std::map<std::uint64_t, Run> runs_;
};

Books& books() {
  static Books b;
  return b;
}

struct MapsLine {
  std::uint64_t start, end;
  bool r, w, x, shared, file;
};

// Calls fn(line) for each mapping of the process in address order until fn
// answers false. Answers false when the list could not be read.
template <typename Fn>
bool walk_maps(Fn&& fn) {
  FILE* f = std::fopen("/proc/self/maps", "re");
  if (!f) return false;
  char line[512];
  while (std::fgets(line, sizeof line, f)) {
    unsigned long long start = 0, end = 0, offset = 0, inode = 0;
    char perms[8] = {};
    char dev[32] = {};
    if (std::sscanf(line, "%llx-%llx %7s %llx %31s %llu", &start, &end, perms, &offset, dev, &inode) < 6) {
      // Keep skipping the rest of an over-long line.
      continue;
    }
    MapsLine m{start, end, perms[0] == 'r', perms[1] == 'w', perms[2] == 'x', perms[3] == 's', inode != 0};
    if (!fn(m)) break;
  }
  std::fclose(f);
  return true;
}

Block block_of(const MapsLine& m, std::uint64_t from) {
  Block b;
  b.base = from;
  b.size = m.end - from;
  b.access = from_prot(m.r, m.w, m.x);
  b.state = b.access == Access::kNone ? BlockState::kReserved : BlockState::kCommitted;
  b.state_code = b.state == BlockState::kReserved ? kStateReserve : kStateCommit;
  b.type_code = m.shared ? kTypeMapped : (m.file ? kTypeImage : kTypePrivate);
  return b;
}

}  // namespace

std::uint64_t page_size() {
  static const std::uint64_t size = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  return size;
}

ReserveStatus reserve_fixed(std::uint64_t address, std::uint64_t size, std::uint64_t* landed, int* error,
                            bool tracked) {
  if (landed) *landed = 0;
  set_error(error, 0);
  void* want = reinterpret_cast<void*>(address);
  void* got = mmap(want, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  if (got == MAP_FAILED) {
    set_error(error, errno);
    return ReserveStatus::kFailed;
  }
  if (got != want) {
    // Kernels before 4.17 take the address as a hint only.
    munmap(got, size);
    if (landed) *landed = reinterpret_cast<std::uint64_t>(got);
    return ReserveStatus::kElsewhere;
  }
  if (tracked) {
    std::lock_guard lock(books().mutex);
    books().set(address, address + size, BlockState::kReserved, Access::kNone);
  }
  return ReserveStatus::kOk;
}

bool release(std::uint64_t address, std::uint64_t size, int* error) {
  std::lock_guard lock(books().mutex);
  if (munmap(reinterpret_cast<void*>(address), size) != 0) {
    set_error(error, errno);
    return false;
  }
  books().set(address, address + size, BlockState::kFree, Access::kNone);
  return true;
}

bool commit(std::uint64_t address, std::uint64_t size, Access access, int* error) {
  std::lock_guard lock(books().mutex);
  if (mprotect(reinterpret_cast<void*>(address), size, to_prot(access)) != 0) {
    set_error(error, errno);
    return false;
  }
  books().update(address, address + size, BlockState::kCommitted, access);
  return true;
}

bool decommit(std::uint64_t address, std::uint64_t size, int* error) {
  std::lock_guard lock(books().mutex);
  void* p = reinterpret_cast<void*>(address);
  // Private pages read as zero again after MADV_DONTNEED.
  if (madvise(p, size, MADV_DONTNEED) != 0 || mprotect(p, size, PROT_NONE) != 0) {
    set_error(error, errno);
    return false;
  }
  books().update(address, address + size, BlockState::kReserved, Access::kNone);
  return true;
}

bool protect(std::uint64_t address, std::uint64_t size, Access access, int* error) {
  std::lock_guard lock(books().mutex);
  if (mprotect(reinterpret_cast<void*>(address), size, to_prot(access)) != 0) {
    set_error(error, errno);
    return false;
  }
  books().update(address, address + size, BlockState::kCommitted, access);
  return true;
}

bool protect_untracked(std::uint64_t address, std::uint64_t size, Access access) {
  return mprotect(reinterpret_cast<void*>(address), size, to_prot(access)) == 0;
}

bool query_tracked(std::uint64_t address, Block* out) {
  if (!out) return false;
  std::uint64_t page = address & ~(page_size() - 1);
  std::lock_guard lock(books().mutex);
  std::uint64_t base = 0;
  Run run{};
  if (!books().find(page, &base, &run)) return false;
  Block b;
  b.base = page;
  b.size = run.end - page;
  b.state = run.state;
  b.access = run.access;
  b.state_code = run.state == BlockState::kCommitted ? kStateCommit : kStateReserve;
  b.type_code = kTypePrivate;
  *out = b;
  return true;
}

bool query(std::uint64_t address, Block* out) {
  if (!out) return false;
  if (query_tracked(address, out)) return true;
  std::uint64_t page = address & ~(page_size() - 1);
  if (page >= kUserTop) return false;
  bool found = false;
  std::uint64_t next = kUserTop;
  bool ok = walk_maps([&](const MapsLine& m) {
    if (m.end <= page) return true;
    if (m.start <= page) {
      *out = block_of(m, page);
      found = true;
    } else {
      next = m.start;
    }
    return false;
  });
  if (!ok) return false;
  if (!found) {
    Block b;
    b.base = page;
    b.size = next - page;
    *out = b;
  }
  return true;
}

bool range_free(std::uint64_t address, std::uint64_t size, Block* blocker) {
  if (blocker) *blocker = Block{};
  std::uint64_t end = address + size;
  bool free = true;
  bool ok = walk_maps([&](const MapsLine& m) {
    if (m.end <= address) return true;
    if (m.start < end) {
      free = false;
      if (blocker) {
        *blocker = block_of(m, m.start);
      }
    }
    return false;
  });
  return ok && free;
}

Section::~Section() { reset(); }

Section::Section(Section&& other) noexcept : fd_(other.fd_), size_(other.size_) {
  other.fd_ = -1;
  other.size_ = 0;
}

Section& Section::operator=(Section&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.fd_;
    size_ = other.size_;
    other.fd_ = -1;
    other.size_ = 0;
  }
  return *this;
}

void Section::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  size_ = 0;
}

Section Section::create(std::uint64_t size, const char* debug_name, int* error) {
  set_error(error, 0);
  Section s;
  int fd = memfd_create(debug_name ? debug_name : "vexa-section", MFD_CLOEXEC);
  if (fd < 0) {
    set_error(error, errno);
    return s;
  }
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
    set_error(error, errno);
    ::close(fd);
    return s;
  }
  s.fd_ = fd;
  s.size_ = size;
  return s;
}

ReserveStatus map_view_fixed(const Section& section, std::uint64_t offset, std::uint64_t size,
                             std::uint64_t address, Access access, std::uint64_t* landed, int* error) {
  if (landed) *landed = 0;
  set_error(error, 0);
  void* want = reinterpret_cast<void*>(address);
  void* got = mmap(want, size, to_prot(access), MAP_SHARED | MAP_NORESERVE | MAP_FIXED_NOREPLACE, section.fd(),
                   static_cast<off_t>(offset));
  if (got == MAP_FAILED) {
    set_error(error, errno);
    return ReserveStatus::kFailed;
  }
  if (got != want) {
    munmap(got, size);
    if (landed) *landed = reinterpret_cast<std::uint64_t>(got);
    return ReserveStatus::kElsewhere;
  }
  return ReserveStatus::kOk;
}

void* map_view(const Section& section, std::uint64_t offset, std::uint64_t size, Access access, int* error) {
  set_error(error, 0);
  void* got = mmap(nullptr, size, to_prot(access), MAP_SHARED | MAP_NORESERVE, section.fd(), static_cast<off_t>(offset));
  if (got == MAP_FAILED) {
    set_error(error, errno);
    return nullptr;
  }
  return got;
}

bool unmap_view(std::uint64_t address, std::uint64_t size, int* error) {
  if (munmap(reinterpret_cast<void*>(address), size) != 0) {
    set_error(error, errno);
    return false;
  }
  return true;
}

}  // namespace vexa::platform
