#pragma once
// The GPU driver's process-wide state: open device files, nvmap objects,
// address-space allocations and channel syncpoints. The GPU work itself runs
// on the host renderers; this keeps the bookkeeping the graphics library
// checks consistent.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "ipc/service.h"

namespace vexa::kernel {
struct EventState;
}

namespace vexa::services {

// The driver's own error words, answered inside the output data.
inline constexpr std::uint32_t kNvSuccess = 0;
inline constexpr std::uint32_t kNvNotOpen = 1;
inline constexpr std::uint32_t kNvRefused = 2;
inline constexpr std::uint32_t kNvNotInitialized = 3;
inline constexpr std::uint32_t kNvNegativeFd = 4;
inline constexpr std::uint32_t kNvNoRoom = 6;
inline constexpr std::uint32_t kNvSizeMismatch = 10;
inline constexpr std::uint32_t kNvBadArgument = 11;
inline constexpr std::uint32_t kNvNoDevice = 0x30003;
inline constexpr std::uint32_t kNvControlRefused = 0x30006;

enum NvKind : std::uint32_t {
  kNvKindNvmap = 0,
  kNvKindCtrl = 1,
  kNvKindCtrlGpu = 2,
  kNvKindAddressSpace = 3,
  kNvKindChannel = 4,
  kNvKindOther = 5,
};

struct NvFile {
  explicit NvFile(std::uint32_t k) : kind(k) {}
  std::uint32_t kind;
  std::map<std::uint32_t, std::shared_ptr<kernel::EventState>> events;
  std::uint64_t user_data = 0;
  std::uint32_t syncpoint = 0;
  std::uint64_t big_page_size = 0x20000;
  std::map<std::uint64_t, std::uint64_t> allocations;  // GPU address -> size
};

struct NvmapObject {
  std::uint32_t handle = 0;
  std::uint32_t size = 0;
  std::uint32_t align = 0;
  std::uint32_t heap_mask = 0;
  std::uint32_t flags = 0;
  std::uint32_t kind = 0;
  std::uint64_t address = 0;
  bool allocated = false;
  std::uint32_t references = 1;
};

struct NvState {
  std::mutex mutex;
  bool initialized = false;
  std::uint32_t next_fd = 1;
  std::uint32_t next_nvmap_handle = 1;
  std::uint32_t next_syncpoint = 1;
  std::map<std::int32_t, std::shared_ptr<NvFile>> files;
  std::map<std::uint32_t, NvmapObject> nvmap_objects;
  std::set<std::uint64_t> seen_ioctls;
  std::set<std::uint64_t> unhandled_logged;
  bool submit_logged = false;
};

// Built on first use, never destroyed: the gauges may read it while the
// process ends.
NvState& nv_state();

const char* nv_kind_name(std::uint32_t kind);

// Runs one ioctl on an open file under NvState::mutex and answers the error
// word. The buffers are guest memory the IPC layer has checked; an address
// of 0 means absent.
std::uint32_t nvdrv_ioctl(std::int32_t fd, std::uint32_t command, ipc::Buffer input, ipc::Buffer output,
                          const ipc::Buffer* second_output);

namespace testing {
// Replaces the monotonic clock (nanoseconds) of the GPU time answer; null
// restores it. The next GPU time call then takes a new start.
void set_nv_clock(std::int64_t (*now_ns)());
}  // namespace testing

}  // namespace vexa::services
