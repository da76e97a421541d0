// libFuzzer target for the GPU driver's ioctls: one file of every device
// kind, then ioctls with command words, buffers and contents from the input.
// Buffers have their exact sizes, so any write past one is caught; after each
// ioctl the driver's records must still be consistent.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "runtime/support/fuzz_log.h"
#include "runtime/support/fuzz_reader.h"
#include "services/nv/nv_state.h"

namespace {

using namespace vexa::services;

using Reader = vexa::testing::FuzzReader;

struct GuestBuffer {
  std::unique_ptr<std::uint8_t[]> bytes;
  vexa::ipc::Buffer buffer;
  GuestBuffer(Reader& in, std::uint32_t encoded) {
    const std::size_t n = in.take<std::uint16_t>() % (encoded + 33);
    if (n == 0) return;
    bytes.reset(new std::uint8_t[n]);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = in.take<std::uint8_t>();
    buffer = {reinterpret_cast<std::uint64_t>(bytes.get()), n};
  }
};

constexpr std::uint32_t kTypes[] = {0x00, 0x01, 0x41, 0x47, 0x48};

void check(std::uint32_t error) {
  switch (error) {
    case kNvSuccess: case kNvNotOpen: case kNvRefused: case kNvNegativeFd: case kNvNoRoom: case kNvSizeMismatch:
    case kNvBadArgument: case kNvControlRefused:
      break;
    default:
      std::abort();
  }
  NvState& nv = nv_state();
  std::lock_guard lock(nv.mutex);
  for (const auto& [fd, file] : nv.files) {
    std::uint64_t previous_end = 0;
    for (const auto& [start, size] : file->allocations) {
      if (start < 0x100000000ull || size == 0 || size > 0x2000000000ull - start) std::abort();
      if (start < previous_end) std::abort();
      previous_end = start + size;
    }
  }
  for (const auto& [handle, object] : nv.nvmap_objects)
    if (handle == 0 || object.handle != handle || object.size == 0 || object.size % 4096 != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vexa::testing::quiet_runtime_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  NvState& nv = nv_state();
  {
    std::lock_guard lock(nv.mutex);
    nv.files.clear();
    nv.nvmap_objects.clear();
    nv.seen_ioctls.clear();
    nv.unhandled_logged.clear();
    nv.next_nvmap_handle = 1;
    nv.next_syncpoint = 1;
    nv.initialized = true;
    for (std::uint32_t kind = 0; kind <= kNvKindOther; ++kind)
      nv.files[static_cast<std::int32_t>(kind + 1)] = std::make_shared<NvFile>(kind);
  }
  Reader in{data, size};
  for (int op = 0; op < 64 && in.size > 0; ++op) {
    const auto fd = static_cast<std::int32_t>(in.take<std::uint8_t>() % 9) - 1;
    const auto selector = in.take<std::uint8_t>();
    const std::uint32_t type = (selector & 7) < 5 ? kTypes[selector & 7] : in.take<std::uint8_t>();
    const std::uint32_t nr = in.take<std::uint8_t>();
    std::uint32_t encoded = in.take<std::uint16_t>() & 0x3FFF;
    if (selector & 0x08) encoded %= 200;
    const std::uint32_t dir = (selector >> 4) & 3;
    const std::uint32_t command = (dir << 30) | (encoded << 16) | (type << 8) | nr;
    GuestBuffer input(in, encoded), output(in, encoded);
    std::unique_ptr<GuestBuffer> second;
    if (selector & 0x40) second = std::make_unique<GuestBuffer>(in, 200);
    check(nvdrv_ioctl(fd, command, input.buffer, output.buffer, second ? &second->buffer : nullptr));
  }
  return 0;
}
