// The GPU driver service: device files, ioctl decoding and the device
// answers, sent as the game's graphics library sends them.

#include <asm-generic/ioctl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "diag/gauges.h"
#include "kernel/handle_table.h"
#include "runtime/support/log_capture.h"
#include "runtime/support/service_call.h"
#include "services/nv/nv_services.h"
#include "services/nv/nv_state.h"

namespace vexa::services {
namespace {

using test::Call;

constexpr std::uint32_t iowr(std::uint32_t type, std::uint32_t nr, std::uint32_t size) {
  return _IOC(_IOC_READ | _IOC_WRITE, type, nr, size);
}
constexpr std::uint32_t iow(std::uint32_t type, std::uint32_t nr, std::uint32_t size) {
  return _IOC(_IOC_WRITE, type, nr, size);
}
constexpr std::uint32_t ior(std::uint32_t type, std::uint32_t nr, std::uint32_t size) {
  return _IOC(_IOC_READ, type, nr, size);
}

std::int64_t gauge(const char* name) {
  for (const auto& [n, v] : diag::snapshot_gauges())
    if (n == name) return v;
  ADD_FAILURE() << "no gauge " << name;
  return -1;
}

struct Bytes {
  std::vector<std::uint8_t> b;
  explicit Bytes(std::size_t n, std::uint8_t fill = 0) : b(n, fill) {}
  Bytes& u32(std::size_t at, std::uint32_t v) {
    std::memcpy(b.data() + at, &v, 4);
    return *this;
  }
  Bytes& u64(std::size_t at, std::uint64_t v) {
    std::memcpy(b.data() + at, &v, 8);
    return *this;
  }
  std::uint32_t u32(std::size_t at) const {
    std::uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
  }
  std::uint64_t u64(std::size_t at) const {
    std::uint64_t v;
    std::memcpy(&v, b.data() + at, 8);
    return v;
  }
};

struct Ioctl {
  std::uint32_t error = 0;
  Bytes out{0};
};

class Nvdrv : public ::testing::Test {
 protected:
  vexa::testing::LogCapture log;
  std::shared_ptr<ipc::Service> nv = ipc::make_service("nns::nvdrv::INvDrvServices", setup_nvdrv);

  ~Nvdrv() override { reset_nv_state(); }

  Call command(std::uint32_t id, std::vector<std::uint32_t> words = {}) {
    Call c;
    for (std::uint32_t w : words) c.in_u32(w);
    c.run(*nv, id);
    EXPECT_EQ(c.result, 0u);
    return c;
  }
  void initialize() { EXPECT_EQ(command(3).u32(0), 0u); }
  // fd and error word.
  std::pair<std::int32_t, std::uint32_t> open(const std::string& path) {
    Call c;
    c.in_buffer(path.c_str(), path.size() + 1);
    c.run(*nv, 0);
    return {static_cast<std::int32_t>(c.u32(0)), c.u32(4)};
  }
  std::int32_t open_ok(const std::string& path) {
    auto [fd, error] = open(path);
    EXPECT_EQ(error, 0u) << path;
    return fd;
  }
  std::uint32_t close(std::int32_t fd) { return command(2, {static_cast<std::uint32_t>(fd)}).u32(0); }
  // The input is also the output's starting content; the output buffer has
  // the encoded size unless `out_size` says otherwise.
  Ioctl ioctl(std::int32_t fd, std::uint32_t cmd, const Bytes& in, std::size_t out_size = SIZE_MAX,
              std::uint32_t id = 1) {
    Ioctl r;
    r.out = Bytes(out_size == SIZE_MAX ? (cmd >> 16) & 0x3FFF : out_size, 0xEE);
    Call c;
    c.in_u32(static_cast<std::uint32_t>(fd)).in_u32(cmd);
    if (!in.b.empty()) c.in_buffer(in.b.data(), in.b.size());
    c.out(r.out.b);
    c.run(*nv, id);
    EXPECT_EQ(c.result, 0u);
    r.error = c.u32(0);
    return r;
  }
};

TEST_F(Nvdrv, FilesOpenByPathAfterInitialize) {
  EXPECT_EQ(open("/dev/nvhost-gpu"), std::make_pair(-1, 3u));
  EXPECT_EQ(close(1), 3u);
  EXPECT_EQ(ioctl(1, iowr(0x48, 26, 24), Bytes(24)).error, 3u);
  EXPECT_EQ(command(4, {1, 1}).u32(0), 3u);
  Call status = command(6);
  EXPECT_EQ(status.response.data.size(), 4u);
  EXPECT_EQ(status.u32(0), 3u);

  initialize();
  EXPECT_EQ(open("/dev/nvhost-gpu"), std::make_pair(1, 0u));
  EXPECT_EQ(open("/dev/nvhost-gpu"), std::make_pair(2, 0u));
  EXPECT_EQ(gauge("nv.files"), 2);
  EXPECT_EQ(close(1), 0u);
  EXPECT_EQ(close(1), 1u);
  EXPECT_EQ(close(-5), 4u);
  EXPECT_EQ(gauge("nv.files"), 1);

  EXPECT_EQ(open("/dev/nvhost-dbg-gpu"), std::make_pair(-1, 2u));
  EXPECT_EQ(open("/dev/nvhost-prof-gpu"), std::make_pair(-1, 2u));
  EXPECT_EQ(log.count("dbg-gpu"), 0);
  EXPECT_EQ(log.count("prof-gpu"), 0);
  EXPECT_EQ(open("/dev/foo"), std::make_pair(-1, 0x30003u));
  EXPECT_EQ(log.count("cannot find device \"/dev/foo\""), 1);
  // Case matters.
  EXPECT_EQ(open("/dev/NVMAP").second, 0x30003u);
  // Descriptors are never reused.
  EXPECT_EQ(open("/dev/nvmap"), std::make_pair(3, 0u));

  status = command(6);
  ASSERT_EQ(status.response.data.size(), 36u);
  for (std::size_t i = 0; i < 36; i += 4) EXPECT_EQ(status.u32(i), 0u);
}

TEST_F(Nvdrv, PathComesFromThePointerBufferAndEndsAtItsSize) {
  initialize();
  // No send buffer: the pointer buffer; no NUL: the buffer's size ends it.
  const char text[] = "/dev/nvmapXYZ";
  Call c;
  c.pointer_buffer(text, 10);
  c.run(*nv, 0);
  EXPECT_EQ(c.u32(0), 1u);
  EXPECT_EQ(c.u32(4), 0u);
  // No buffer at all: the empty path.
  Call none;
  none.run(*nv, 0);
  EXPECT_EQ(none.u32(4), 0x30003u);
  EXPECT_EQ(log.count("cannot find device \"\""), 1);
}

TEST_F(Nvdrv, UnhandledIoctlsAnswerZerosAndLogOnce) {
  initialize();
  const std::int32_t vic = open_ok("/dev/nvhost-vic");
  const std::uint32_t cmd = iowr(0x00, 0x01, 16);
  const Bytes in = Bytes(16, 0x5A);
  for (int i = 0; i < 2; ++i) {
    Ioctl r = ioctl(vic, cmd, in);
    EXPECT_EQ(r.error, 0u);
    EXPECT_EQ(r.out.b, std::vector<std::uint8_t>(16, 0));
  }
  EXPECT_EQ(log.count("UNHANDLED IOCTL on other: cmd c0100001 (type 00 nr 01 size 16), answered with zeros"), 1);
  // Ioctl2 and Ioctl3 answer the same way.
  EXPECT_EQ(ioctl(vic, cmd, in, SIZE_MAX, 11).out.b, std::vector<std::uint8_t>(16, 0));
  EXPECT_EQ(ioctl(vic, cmd, in, SIZE_MAX, 12).out.b, std::vector<std::uint8_t>(16, 0));
}

TEST_F(Nvdrv, IoctlWordsAreDecodedAndSizesChecked) {
  initialize();
  const std::int32_t nvmap = open_ok("/dev/nvmap");
  const std::int32_t gpu = open_ok("/dev/nvhost-gpu");
  ASSERT_EQ(iowr(1, 1, 8), 0xC0080101u);

  // Input shorter than the encoded size, on every call.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(ioctl(nvmap, 0xC0080101u, Bytes(4)).error, 10u);
  EXPECT_EQ(log.count("ioctl size inconsistency on cmd c0080101"), 2);
  // Output shorter than the encoded size.
  EXPECT_EQ(ioctl(nvmap, 0xC0080101u, Bytes(8).u32(0, 4096), 4).error, 10u);
  EXPECT_EQ(log.count("ioctl size inconsistency on cmd c0080101"), 3);
  // A write-only word needs no output, a read-only one no input.
  EXPECT_EQ(ioctl(nvmap, iow(1, 1, 8), Bytes(8).u32(0, 4096), 0).error, 0u);
  EXPECT_EQ(ioctl(gpu, ior(0x48, 26, 24), Bytes(0)).error, 0u);

  // The info line comes once per device kind and word.
  EXPECT_EQ(log.count("ioctl nvmap cmd c0080101 (type 01 nr 01) size 8 dir 3"), 1);
  ioctl(nvmap, 0xC0080101u, Bytes(8).u32(0, 4096));
  EXPECT_EQ(log.count("ioctl nvmap cmd c0080101"), 1);
  ioctl(gpu, 0xC0080101u, Bytes(8));
  EXPECT_EQ(log.count("ioctl nvhost-gpu cmd c0080101 (type 01 nr 01) size 8 dir 3"), 1);
  EXPECT_EQ(log.count("ioctl nvmap cmd 40080101 (type 01 nr 01) size 8 dir 1"), 1);

  // Bad descriptors.
  EXPECT_EQ(ioctl(-1, 0xC0080101u, Bytes(8)).error, 4u);
  EXPECT_EQ(ioctl(99, 0xC0080101u, Bytes(8)).error, 1u);

  // Without bit 31 nothing is written back, even on success.
  Ioctl silent = ioctl(nvmap, iow(1, 1, 8), Bytes(8).u32(0, 4096), 8);
  EXPECT_EQ(silent.error, 0u);
  EXPECT_EQ(silent.out.b, std::vector<std::uint8_t>(8, 0xEE));
}

TEST_F(Nvdrv, NvmapObjects) {
  initialize();
  const std::int32_t fd = open_ok("/dev/nvmap");
  auto create = [&](std::uint32_t size) { return ioctl(fd, iowr(1, 1, 8), Bytes(8).u32(0, size)); };
  auto param = [&](std::uint32_t handle, std::uint32_t which) {
    return ioctl(fd, iowr(1, 9, 12), Bytes(12).u32(0, handle).u32(4, which));
  };
  auto alloc = [&](std::uint32_t handle, std::uint32_t align, std::uint64_t address) {
    return ioctl(fd, iowr(1, 4, 32), Bytes(32).u32(0, handle).u32(4, 1).u32(8, 2).u32(12, align).u64(24, address));
  };
  auto free_ = [&](std::uint32_t handle) { return ioctl(fd, iowr(1, 5, 24), Bytes(24).u32(0, handle)); };

  Ioctl first = create(5000);
  EXPECT_EQ(first.error, 0u);
  EXPECT_EQ(first.out.u32(4), 1u);
  EXPECT_EQ(create(1).out.u32(4), 2u);
  EXPECT_EQ(create(0).error, 11u);
  // A size that would round up past 32 bits is refused, not stored as 0.
  EXPECT_EQ(create(0xFFFFFFFFu).error, 11u);
  EXPECT_EQ(gauge("nv.nvmap_objects"), 2);

  EXPECT_EQ(param(1, 1).out.u32(8), 8192u);
  EXPECT_EQ(param(1, 3).error, 11u);
  EXPECT_EQ(param(1, 4).out.u32(8), 0x40000000u);
  EXPECT_EQ(param(7, 1).error, 11u);
  // A parameter ioctl too small to name the parameter.
  EXPECT_EQ(ioctl(fd, iowr(1, 9, 4), Bytes(4).u32(0, 1)).error, 11u);

  EXPECT_EQ(alloc(1, 0x3000, 0x1000000).error, 11u);
  Ioctl a = alloc(1, 0x100, 0x1000000);
  EXPECT_EQ(a.error, 0u);
  EXPECT_EQ(a.out.u32(12), 4096u);
  EXPECT_EQ(param(1, 2).out.u32(8), 4096u);
  EXPECT_EQ(alloc(1, 0x10000, 0x2000000).out.u32(12), 0x10000u);  // a second alloc keeps the address
  EXPECT_EQ(alloc(9, 0, 0).error, 11u);

  // get id reads the handle at +4.
  Ioctl id = ioctl(fd, iowr(1, 14, 8), Bytes(8).u32(4, 1));
  EXPECT_EQ(id.error, 0u);
  EXPECT_EQ(id.out.u32(0), 1u);

  EXPECT_EQ(ioctl(fd, iowr(1, 3, 8), Bytes(8).u32(0, 1)).out.u32(4), 1u);
  EXPECT_EQ(ioctl(fd, iowr(1, 3, 8), Bytes(8).u32(0, 5)).error, 11u);
  Ioctl still = free_(1);
  EXPECT_EQ(still.out.u64(8), 0u);
  EXPECT_EQ(still.out.u32(16), 8192u);
  EXPECT_EQ(still.out.u32(20), 1u);
  EXPECT_EQ(gauge("nv.nvmap_objects"), 2);
  Ioctl gone = free_(1);
  EXPECT_EQ(gone.out.u64(8), 0x1000000u);
  EXPECT_EQ(gone.out.u32(20), 0u);
  EXPECT_EQ(gauge("nv.nvmap_objects"), 1);
  EXPECT_EQ(free_(1).error, 11u);

  // Commands without a handler are refused with the buffer as sent.
  const Bytes pattern = Bytes(8, 0x33);
  Ioctl refused = ioctl(fd, iowr(1, 2, 8), pattern);
  EXPECT_EQ(refused.error, 2u);
  EXPECT_EQ(refused.out.b, pattern.b);
  EXPECT_EQ(ioctl(fd, iowr(1, 18, 8), pattern).out.b, std::vector<std::uint8_t>(8, 0));  // unhandled
  EXPECT_EQ(ioctl(fd, iowr(2, 1, 8), pattern).out.b, std::vector<std::uint8_t>(8, 0));
}

TEST_F(Nvdrv, AddressSpacePlacesReservationsAndMappings) {
  initialize();
  const std::int32_t as = open_ok("/dev/nvhost-as-gpu");
  const std::int32_t other = open_ok("/dev/nvhost-as-gpu");
  const std::int32_t nvmap = open_ok("/dev/nvmap");
  auto reserve = [&](std::int32_t fd, std::uint32_t pages, std::uint32_t page_size, std::uint32_t flags,
                     std::uint64_t address) {
    return ioctl(fd, iowr(0x41, 2, 24), Bytes(24).u32(0, pages).u32(4, page_size).u32(8, flags).u64(16, address));
  };
  auto map = [&](std::uint32_t handle, std::uint32_t flags, std::uint32_t page_size, std::uint64_t size,
                 std::uint64_t address) {
    return ioctl(as, iowr(0x41, 6, 40),
                 Bytes(40).u32(0, flags).u32(8, handle).u32(12, page_size).u64(24, size).u64(32, address));
  };

  EXPECT_EQ(reserve(as, 16, 0x10000, 0, 0).out.u64(16), 0x400000000u);
  EXPECT_EQ(reserve(as, 16, 0x10000, 0, 0).out.u64(16), 0x400100000u);
  // Files do not see each other's allocations.
  EXPECT_EQ(reserve(other, 16, 0x10000, 0, 0).out.u64(16), 0x400000000u);
  EXPECT_EQ(reserve(as, 0, 0x10000, 0, 0).error, 11u);

  Ioctl outside = reserve(as, 1, 0x1000, 1, 0x80000000);
  EXPECT_EQ(outside.error, 6u);
  EXPECT_EQ(outside.out.u64(16), 0u);
  EXPECT_EQ(log.count("ALLOC_SPACE of 0x1000 bytes has no room"), 1);
  // A fixed address whose end wraps past 2^64 lies outside every region.
  for (std::uint32_t page : {0x1000u, 0x10000u}) {
    Ioctl wraps = reserve(as, 16, page, 1, 0xFFFFFFFFFFFF0000ull);
    EXPECT_EQ(wraps.error, 6u) << page;
    EXPECT_EQ(wraps.out.u64(16), 0u) << page;
  }
  // Fixed: inside the region and clear of the others; overlaps are refused.
  EXPECT_EQ(reserve(as, 1, 0x10000, 1, 0x800000000).out.u64(16), 0x800000000u);
  EXPECT_EQ(reserve(as, 2, 0x10000, 1, 0x7FFFF0000).error, 6u);
  EXPECT_EQ(reserve(as, 1, 0x10000, 1, 0x1FFFFF0000).out.u64(16), 0x1FFFFF0000u);
  EXPECT_EQ(reserve(as, 2, 0x10000, 1, 0x1FFFFF0000 + 0x10000).error, 6u);
  // Not fixed: the alignment comes from the address field.
  EXPECT_EQ(reserve(as, 1, 0x10000, 0, 0x1000000).out.u64(16), 0x401000000u);
  // A region that is full.
  EXPECT_EQ(reserve(as, 0xFFFFFFFF, 0x10000, 0, 0).error, 6u);

  // Release takes only a start address; then the space is free again.
  EXPECT_EQ(ioctl(as, iow(0x41, 3, 8), Bytes(8).u64(0, 0x400000001)).error, 11u);
  EXPECT_EQ(ioctl(as, iow(0x41, 3, 8), Bytes(8).u64(0, 0x400000000)).error, 0u);
  EXPECT_EQ(reserve(as, 16, 0x10000, 0, 0).out.u64(16), 0x400000000u);

  // Mapping: the object's size and its (default) page size.
  ASSERT_EQ(ioctl(nvmap, iowr(1, 1, 8), Bytes(8).u32(0, 8192)).out.u32(4), 1u);
  EXPECT_EQ(map(1, 0, 0, 0, 0).out.u64(32), 0x100000000u);
  EXPECT_EQ(map(1, 0, 0, 0, 0).out.u64(32), 0x100002000u);
  Ioctl no_object = map(5, 0, 0, 0, 0);
  EXPECT_EQ(no_object.error, 11u);
  EXPECT_EQ(no_object.out.u64(32), 0u);
  Ioctl no_room = map(1, 1, 0x1000, 0, 0x100001000);
  EXPECT_EQ(no_room.error, 11u);
  EXPECT_EQ(no_room.out.u64(32), 0u);
  // Unmap frees the start of the first mapping.
  EXPECT_EQ(ioctl(as, iow(0x41, 5, 8), Bytes(8).u64(0, 0x100000000)).error, 0u);
  EXPECT_EQ(map(1, 0, 0x1000, 0x1000, 0).out.u64(32), 0x100000000u);

  // Address regions.
  Ioctl one = ioctl(as, iowr(0x41, 8, 64), Bytes(64).u32(8, 24));
  EXPECT_EQ(one.out.u32(8), 48u);
  EXPECT_EQ(one.out.u64(16), 0x100000000u);
  EXPECT_EQ(one.out.u32(24), 0x1000u);
  EXPECT_EQ(one.out.u64(32), 0x300000u);
  EXPECT_EQ(one.out.u64(40), 0u);
  Ioctl both = ioctl(as, iowr(0x41, 8, 64), Bytes(64).u32(8, 48));
  EXPECT_EQ(both.out.u64(40), 0x400000000u);
  EXPECT_EQ(both.out.u32(48), 0x10000u);
  EXPECT_EQ(both.out.u64(56), 0x1c0000u);
  // Too small to hold the capacity: left as sent.
  EXPECT_EQ(ioctl(as, iowr(0x41, 8, 8), Bytes(8, 0x44)).out.b, std::vector<std::uint8_t>(8, 0x44));
}

TEST_F(Nvdrv, EventsShareOneStatePerFileAndId) {
  initialize();
  const std::int32_t ctrl = open_ok("/dev/nvhost-ctrl");
  const std::int32_t gpu = open_ok("/dev/nvhost-gpu");
  const std::int32_t ctrl_gpu = open_ok("/dev/nvhost-ctrl-gpu");
  const std::int32_t nvmap = open_ok("/dev/nvmap");
  auto query = [&](std::int32_t fd, std::uint32_t id) {
    return command(4, {static_cast<std::uint32_t>(fd), id});
  };
  auto state_of = [](const Call& c) {
    auto event = kernel::get_object_as<kernel::KEvent>(c.response.copy_handles.at(0));
    return event ? event->state : nullptr;
  };
  Call a = query(ctrl, 0x1000002A);
  Call b = query(ctrl, 42);
  ASSERT_EQ(a.u32(0), 0u);
  ASSERT_EQ(b.u32(0), 0u);
  ASSERT_EQ(a.response.copy_handles.size(), 1u);
  EXPECT_NE(a.response.copy_handles[0], b.response.copy_handles[0]);
  EXPECT_EQ(state_of(a), state_of(b));
  EXPECT_FALSE(kernel::event_signalled(*state_of(a)));
  EXPECT_NE(state_of(query(ctrl, 43)), state_of(a));
  // Ids outside 0x10000000-0x1FFFFFFF keep their low byte.
  EXPECT_EQ(state_of(query(ctrl, 0x2000012A)), state_of(a));
  Call refused = query(ctrl, 64);
  EXPECT_EQ(refused.u32(0), 11u);
  EXPECT_TRUE(refused.response.copy_handles.empty());

  for (std::uint32_t id : {1u, 2u, 3u}) EXPECT_EQ(query(gpu, id).u32(0), 0u) << id;
  EXPECT_EQ(query(gpu, 4).u32(0), 11u);
  EXPECT_EQ(query(ctrl_gpu, 2).u32(0), 0u);
  EXPECT_EQ(query(ctrl_gpu, 3).u32(0), 11u);
  EXPECT_EQ(query(nvmap, 1).u32(0), 2u);
  EXPECT_EQ(query(77, 1).u32(0), 1u);
  EXPECT_EQ(query(-1, 1).u32(0), 1u);
}

TEST_F(Nvdrv, ChannelsTakeSyncpointsAndAcceptSubmissions) {
  initialize();
  const std::int32_t first = open_ok("/dev/nvhost-gpu");
  const std::int32_t second = open_ok("/dev/nvhost-gpu");
  auto syncpoint = [&](std::int32_t fd) { return ioctl(fd, iowr(0x48, 26, 24), Bytes(24, 0x11)); };
  Ioctl s1 = syncpoint(first);
  EXPECT_EQ(s1.out.u32(12), 1u);
  EXPECT_EQ(s1.out.u32(16), 0u);
  EXPECT_EQ(s1.out.u32(0), 0x11111111u);  // untouched fields keep what was sent
  EXPECT_EQ(syncpoint(second).out.u32(12), 2u);
  EXPECT_EQ(syncpoint(first).out.u32(12), 1u);

  Bytes entries(32);
  for (std::size_t i = 0; i < 32; ++i) entries.b[i] = static_cast<std::uint8_t>(i + 1);
  for (std::uint32_t nr : {8u, 27u, 8u}) {
    Ioctl submit = ioctl(first, iowr(0x48, nr, 32), entries);
    EXPECT_EQ(submit.error, 0u);
    EXPECT_EQ(submit.out.b, entries.b);
  }
  EXPECT_EQ(log.count("SUBMIT_GPFIFO accepted and not run: the GPU back end owns command submission"), 1);

  EXPECT_EQ(ioctl(first, iowr(0x48, 9, 16), Bytes(16).u32(0, 0xB197)).out.u64(8), 0xB197u);
  EXPECT_EQ(ioctl(first, iowr(0x48, 22, 16), Bytes(16, 0x77)).out.b, std::vector<std::uint8_t>(16, 0));
  EXPECT_EQ(ioctl(first, iow(0x47, 0x14, 8), Bytes(8).u64(0, 0x1234)).error, 0u);
  EXPECT_EQ(ioctl(first, iowr(0x48, 2, 8), Bytes(8, 0x77)).out.b, std::vector<std::uint8_t>(8, 0));

  // The reset starts the counters again.
  reset_nv_state();
  EXPECT_EQ(open("/dev/nvhost-gpu").second, 3u);
  initialize();
  const std::int32_t again = open_ok("/dev/nvhost-gpu");
  EXPECT_EQ(again, 1);
  EXPECT_EQ(syncpoint(again).out.u32(12), 1u);
}

TEST_F(Nvdrv, HostControlSyncpoints) {
  initialize();
  const std::int32_t ctrl = open_ok("/dev/nvhost-ctrl");
  EXPECT_EQ(ioctl(ctrl, iowr(0, 20, 8), Bytes(8, 0x66).u32(0, 191)).out.u32(4), 0u);
  EXPECT_EQ(ioctl(ctrl, iowr(0, 20, 8), Bytes(8).u32(0, 192)).error, 11u);
  EXPECT_EQ(ioctl(ctrl, iowr(0, 21, 4), Bytes(4).u32(0, 192)).error, 11u);
  EXPECT_EQ(ioctl(ctrl, iowr(0, 25, 16), Bytes(16, 0x66).u32(0, 3)).out.u32(12), 0u);
  EXPECT_EQ(ioctl(ctrl, iowr(0, 27, 8), Bytes(8)).error, 0x30006u);
  EXPECT_EQ(ioctl(ctrl, iowr(0, 29, 16), Bytes(16, 0x66)).out.u32(12), 0u);
  EXPECT_EQ(ioctl(ctrl, iowr(0, 23, 8), Bytes(8, 0x66)).out.b, std::vector<std::uint8_t>(8, 0));  // unhandled
}

std::int64_t g_fake_ns = 0;
std::int64_t fake_clock() { return g_fake_ns; }

TEST_F(Nvdrv, GpuControlFacts) {
  initialize();
  const std::int32_t fd = open_ok("/dev/nvhost-ctrl-gpu");
  Ioctl zcull = ioctl(fd, ior(0x47, 2, 40), Bytes(0));
  const std::uint32_t expected[10] = {32, 32, 1024, 2048, 32, 32, 192, 32, 64, 16};
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(zcull.out.u32(4 * i), expected[i]) << i;

  // Characteristics inline and into the second output buffer (Ioctl3).
  std::vector<std::uint8_t> second(160, 0xEE);
  Bytes out(176, 0xEE);
  Call c;
  c.in_u32(static_cast<std::uint32_t>(fd)).in_u32(iowr(0x47, 5, 176));
  const Bytes in(176);
  c.in_buffer(in.b.data(), in.b.size());
  c.out(out.b).out(second);
  c.run(*nv, 12);
  EXPECT_EQ(c.u32(0), 0u);
  EXPECT_EQ(out.u64(0), 160u);
  EXPECT_EQ(out.u32(16 + 0), 0x120u);
  EXPECT_EQ(out.u32(16 + 92), 0xB197u);
  EXPECT_EQ(out.u32(16 + 136), 0x21D70u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.b.data() + 16 + 144)), "gm20b");
  EXPECT_TRUE(std::equal(second.begin(), second.end(), out.b.begin() + 16));
  // Too small for the record: only the size.
  Ioctl small = ioctl(fd, iowr(0x47, 5, 16), Bytes(16));
  EXPECT_EQ(small.out.u64(0), 160u);
  EXPECT_EQ(small.out.u64(8), 0u);

  EXPECT_EQ(ioctl(fd, iowr(0x47, 6, 24), Bytes(24).u32(0, 4)).out.u32(16), 3u);
  EXPECT_EQ(ioctl(fd, iowr(0x47, 6, 24), Bytes(24)).out.u32(16), 0u);

  testing::set_nv_clock(fake_clock);
  g_fake_ns = 5'000'000'000;
  EXPECT_EQ(ioctl(fd, ior(0x47, 28, 8), Bytes(0)).out.u64(0), 0u);
  g_fake_ns += 1234;
  EXPECT_EQ(ioctl(fd, ior(0x47, 28, 8), Bytes(0)).out.u64(0), 1234u);
  testing::set_nv_clock(nullptr);
}

}  // namespace
}  // namespace vexa::services
