// Open files and open directories handed to the guest.

#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "config/log.h"
#include "diag/gauges.h"
#include "fs/fs_results.h"
#include "fs/fsp_service.h"
#include "fs/guest_path.h"
#include "kernel/write_tracking.h"

namespace vexa::services::fs {

// Writes into a guest buffer through the kernel, so a buffer the guest cannot
// write (code, read-only data) fails instead of faulting the host. The window
// lets tracked pages take the write.
bool copy_to_guest(std::uint64_t address, const void* data, std::size_t size) {
  if (size == 0) return true;
  const std::int32_t window = mem::ww::begin_host_change(address, size);
  iovec local{const_cast<void*>(data), size};
  iovec remote{reinterpret_cast<void*>(address), size};
  const ssize_t n = ::process_vm_writev(::getpid(), &local, 1, &remote, 1, 0);
  bool ok = n == static_cast<ssize_t>(size);
  if (n < 0 && (errno == ENOSYS || errno == EPERM)) {
    // A sandbox without the call: the buffer was range-checked when the
    // request was decoded, which is all that is left to rely on.
    static std::once_flag once;
    std::call_once(once, [] {
      log::message(log::kWarn, "fs", "process_vm_writev unavailable: directory entries are copied unchecked");
    });
    std::memcpy(reinterpret_cast<void*>(address), data, size);
    ok = true;
  }
  mem::ww::end_host_change(window);
  return ok;
}

namespace {

const ipc::Buffer* first_with_address(const std::vector<ipc::Buffer>& list) {
  return !list.empty() && list[0].address != 0 ? &list[0] : nullptr;
}

}  // namespace

// The destination of a read: the first B buffer with an address, else the
// first C buffer.
const ipc::Buffer* destination(const ipc::Request& r, bool c_needs_address) {
  if (const ipc::Buffer* b = first_with_address(r.b_buffers)) return b;
  if (r.c_buffers.empty() || (c_needs_address && r.c_buffers[0].address == 0)) return nullptr;
  return &r.c_buffers[0];
}

namespace {

constexpr std::size_t kEntrySize = 784;
constexpr std::uint32_t kLoggedGetSizes = 40;

std::atomic<std::uint32_t> g_get_size_calls{0};

struct OpenFileObject {
  std::shared_ptr<VFile> file;
  std::string path;
  OpenCount count{open_files_gauge()};
};

std::uint32_t file_read(OpenFileObject& o, ipc::Request& r, ipc::Response& out) {
  const auto offset = static_cast<std::int64_t>(r.size >= 16 ? r.u64(8) : 0);
  const auto size = static_cast<std::int64_t>(r.size >= 24 ? r.u64(16) : 0);
  if (size < 0) return kResultOutOfRange;
  const ipc::Buffer* dest = destination(r, false);
  if ((!dest || dest->address == 0) && size != 0) return kResultInvalidPath;
  const std::uint64_t want = dest ? std::min<std::uint64_t>(dest->size, static_cast<std::uint64_t>(size)) : 0;
  std::uint64_t n = 0;
  const std::uint32_t result = o.file->Read(offset, dest ? reinterpret_cast<void*>(dest->address) : nullptr, want, n);
  if (result != 0) return result;
  bytes_read_gauge().value.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
  out.push_u64(n);
  return 0;
}

std::uint32_t file_write(OpenFileObject& o, ipc::Request& r, ipc::Response&) {
  const std::uint32_t option = r.u32(0);
  const auto offset = static_cast<std::int64_t>(r.size >= 16 ? r.u64(8) : 0);
  const auto size = static_cast<std::int64_t>(r.size >= 24 ? r.u64(16) : 0);
  if (size < 0) return kResultOutOfRange;
  const ipc::Buffer* src = first_with_address(r.a_buffers);
  if (!src && !r.x_buffers.empty()) src = &r.x_buffers[0];
  if (size != 0 && (!src || src->address == 0 || src->size < static_cast<std::uint64_t>(size)))
    return kResultInvalidPath;
  const void* from = src ? reinterpret_cast<const void*>(src->address) : nullptr;
  if (std::uint32_t e = o.file->Write(offset, from, static_cast<std::uint64_t>(size))) return e;
  if (r.size >= 4 && (option & 1)) return o.file->Flush();
  return 0;
}

std::uint32_t file_get_size(OpenFileObject& o, ipc::Request&, ipc::Response& out) {
  std::uint64_t size = 0;
  if (std::uint32_t e = o.file->GetSize(size)) return e;
  const std::uint32_t call = g_get_size_calls.fetch_add(1, std::memory_order_relaxed);
  if (call < kLoggedGetSizes && log::enabled(log::kDebug))
    log::message(log::kDebug, "fs", "getsize #%u %s = %lld", call, o.path.c_str(), static_cast<long long>(size));
  out.push_u64(size);
  return 0;
}

struct OpenDirObject {
  std::vector<DirItem> entries;
  std::mutex lock;  // two guest threads may read one directory at once
  std::uint64_t cursor = 0;
  OpenCount count{open_dirs_gauge()};
};

void fill_entry(std::uint8_t* record, const DirItem& item) {
  std::memset(record, 0, kEntrySize);
  std::memcpy(record, item.name.data(), std::min(item.name.size(), kMaxGuestPath));
  record[772] = item.is_dir ? 0 : 1;
  const std::int64_t size = item.is_dir ? 0 : item.size;
  std::memcpy(record + 776, &size, 8);
}

std::uint32_t dir_read(OpenDirObject& o, ipc::Request& r, ipc::Response& out) {
  const ipc::Buffer* dest = destination(r, true);
  std::uint64_t written = 0;
  if (dest) {
    std::lock_guard hold(o.lock);
    const std::uint64_t room = dest->size / kEntrySize;
    const std::uint64_t left = o.entries.size() - o.cursor;
    const std::uint64_t count = std::min(room, left);
    std::vector<std::uint8_t> block(static_cast<std::size_t>(count) * kEntrySize);
    for (std::uint64_t i = 0; i < count; ++i) fill_entry(block.data() + i * kEntrySize, o.entries[o.cursor + i]);
    if (copy_to_guest(dest->address, block.data(), block.size())) {
      written = count;
      o.cursor += count;
    }
  }
  out.push_u64(written);
  return 0;
}

}  // namespace

OpenCount::OpenCount(GaugeCounter& gauge) : gauge_(gauge) { gauge_.value.fetch_add(1, std::memory_order_relaxed); }
OpenCount::~OpenCount() { gauge_.value.fetch_sub(1, std::memory_order_relaxed); }

std::shared_ptr<ipc::Service> make_file(std::shared_ptr<VFile> file, const std::string& path) {
  auto o = std::make_shared<OpenFileObject>();
  o->file = std::move(file);
  o->path = path;
  return ipc::make_service("nn::fssrv::sf::IFile", [&](ipc::Service& s) {
    s.add_command(0, "Read", [o](ipc::Request& r, ipc::Response& out) { return file_read(*o, r, out); });
    s.add_command(1, "Write", [o](ipc::Request& r, ipc::Response& out) { return file_write(*o, r, out); });
    s.add_command(2, "Flush", [o](ipc::Request&, ipc::Response&) { return o->file->Flush(); });
    s.add_command(3, "SetSize", [o](ipc::Request& r, ipc::Response&) {
      return o->file->SetSize(static_cast<std::int64_t>(r.size >= 8 ? r.u64(0) : 0));
    });
    s.add_command(4, "GetSize", [o](ipc::Request& r, ipc::Response& out) { return file_get_size(*o, r, out); });
    s.add_command(5, "OperateRange", [](ipc::Request&, ipc::Response& out) {
      out.data.insert(out.data.end(), 64, 0);
      return 0u;
    });
  });
}

std::shared_ptr<ipc::Service> make_dir(std::vector<DirItem> entries) {
  auto o = std::make_shared<OpenDirObject>();
  o->entries = std::move(entries);
  return ipc::make_service("nn::fssrv::sf::IDirectory", [&](ipc::Service& s) {
    s.add_command(0, "Read", [o](ipc::Request& r, ipc::Response& out) { return dir_read(*o, r, out); });
    s.add_command(1, "GetEntryCount", [o](ipc::Request&, ipc::Response& out) {
      out.push_u64(o->entries.size());
      return 0u;
    });
  });
}

}  // namespace vexa::services::fs
