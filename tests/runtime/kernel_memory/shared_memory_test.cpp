#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "kernel/address_space.h"
#include "kernel/handle_table.h"
#include "kernel/region_map.h"
#include "kernel/shared_memory.h"
#include "../kernel/log_capture.h"
#include "memory_test_support.h"

using memtest::read_byte;
using memtest::svc;
using memtest::write_byte;
using namespace vexa::mem;
using vexa::kernel::KSharedMemory;

namespace {

constexpr std::uint64_t kWindow = 0x60'0000'0000ull;
constexpr std::uint64_t kMiB = 1ull << 20;

std::uint32_t create_shared(std::uint64_t size) {
  GuestContext ctx = svc(0x50, {0, size});
  EXPECT_EQ(ctx.x[0], 0u);
  return static_cast<std::uint32_t>(ctx.x[1]);
}

}  // namespace

TEST(SharedMemory, CreateRoundsUpAndRefusesZero) {
  const std::uint32_t handle = create_shared(5000);
  auto object = vexa::kernel::get_object_as<KSharedMemory>(handle);
  ASSERT_TRUE(object);
  EXPECT_EQ(object->size, 8192u);
  EXPECT_GE(object->address, kKernelBase);
  EXPECT_EQ(svc(0x50, {0, 0}).x[0], 0xCA01u);
  EXPECT_EQ(svc(0x50, {0, 0x1'0000'1000}).x[0], 0xD001u);
}

TEST(SharedMemory, ServiceWritesAppearAtTheMapping) {
  const std::uint32_t handle = create_shared(0x2000);
  auto object = vexa::kernel::get_object_as<KSharedMemory>(handle);
  const std::uint64_t block = object->address;
  const std::uint32_t before = 0x11223344;
  ASSERT_TRUE(vexa::kernel::write_shared_memory(*object, 0x10, &before, 4));

  ASSERT_EQ(svc(0x13, {handle, kWindow, 0x2000, 1}).x[0], 0u);
  EXPECT_EQ(object->address, kWindow);
  EXPECT_EQ(*reinterpret_cast<volatile std::uint32_t*>(kWindow + 0x10), before) << "copied in at the map";
  const std::uint32_t live = 0x55667788;
  ASSERT_TRUE(vexa::kernel::write_shared_memory(*object, 0x1000, &live, 4));
  EXPECT_EQ(*reinterpret_cast<volatile std::uint32_t*>(kWindow + 0x1000), live);
  RegionInfo r = query_region(kWindow);
  EXPECT_EQ(r.state, kStateShared);
  EXPECT_EQ(r.permission, 1u);

  write_byte(kWindow + 0x20, 0x5A);
  ASSERT_EQ(svc(0x14, {handle, kWindow, 0x2000}).x[0], 0u);
  EXPECT_EQ(object->address, block);
  EXPECT_EQ(read_byte(block + 0x20), 0x5A) << "the guest's change goes back to the block";
  EXPECT_EQ(query_region(kWindow).state, kStateFree);
  EXPECT_EQ(svc(0x14, {handle, kWindow, 0x2000}).x[0], 0xD401u) << "not mapped any more";
}

TEST(SharedMemory, MappingRefusals) {
  LogCapture log;
  const std::uint32_t a = create_shared(0x1000), b = create_shared(0x1000);
  ASSERT_EQ(svc(0x13, {a, kWindow, 0x1000, 3}).x[0], 0u);
  EXPECT_EQ(svc(0x13, {b, kWindow + 0x8000, 0x1000, 3}).x[0], 0xD401u) << "same 64 KiB granule";
  EXPECT_TRUE(log.has_text("MapSharedMemory (address) returned 0xD401 (args 6000008000, 1000, " +
                           [&] { char t[16]; std::snprintf(t, sizeof t, "%x)", b); return std::string(t); }()));
  EXPECT_EQ(svc(0x13, {b, kThunkWindowBase + 0x10000, 0x1000, 3}).x[0], 0xD401u) << "HLE thunk window";
  EXPECT_EQ(svc(0x13, {b, kThunkWindowBase - 0x1000, 0x1000, 3}).x[0], 0u) << "just below it";
  EXPECT_EQ(svc(0x14, {b, kThunkWindowBase - 0x1000, 0x1000}).x[0], 0u);
  EXPECT_EQ(svc(0x13, {b, 0x76'0000'0000ull, 0x1000, 3}).x[0], 0xD401u) << "outside the mapping area";
  EXPECT_EQ(svc(0x13, {b, kWindow + 0x10800, 0x1000, 3}).x[0], 0xCC01u);
  EXPECT_EQ(svc(0x13, {b, kWindow + 0x10000, 0x2000, 3}).x[0], 0xCA01u) << "larger than the object";
  EXPECT_EQ(svc(0x13, {0x1234, kWindow + 0x10000, 0x1000, 3}).x[0], 0xE401u);
  GuestContext transfer = svc(0x15, {0, kWindow, 0x1000});
  EXPECT_EQ(svc(0x13, {transfer.x[1], kWindow + 0x10000, 0x1000, 3}).x[0], 0xE401u) << "a transfer-memory handle";
  EXPECT_EQ(svc(0x14, {b, kWindow, 0x1000}).x[0], 0xD401u) << "the window belongs to another object";
}

TEST(TransferMemory, MapCopiesOutAndUnmapCopiesBack) {
  ASSERT_EQ(svc(0x01, {0, 2 * kMiB}).x[0], 0u);
  const std::uint64_t owner = kHeapBase + 0x20000, window = kWindow + 0x100000;
  write_byte(owner + 0x10, 0x42);
  GuestContext created = svc(0x15, {0, owner, 0x2000, 0});
  ASSERT_EQ(created.x[0], 0u);
  const std::uint32_t handle = static_cast<std::uint32_t>(created.x[1]);
  ASSERT_EQ(svc(0x51, {handle, window, 0x2000, 3}).x[0], 0u);
  EXPECT_EQ(read_byte(window + 0x10), 0x42);
  EXPECT_EQ(query_region(window).state, kStateTransfer);
  write_byte(window + 0x1FFF, 0x77);
  write_byte(owner + 0x10, 0x99);  // overwritten by the unmap
  EXPECT_EQ(svc(0x52, {handle, window + 0x1000, 0x1000}).x[0], 0xD401u);
  ASSERT_EQ(svc(0x52, {handle, window, 0x2000}).x[0], 0u);
  EXPECT_EQ(read_byte(owner + 0x1FFF), 0x77);
  EXPECT_EQ(read_byte(owner + 0x10), 0x42);
  EXPECT_EQ(query_region(window).state, kStateFree);
  EXPECT_EQ(svc(0x51, {handle, window, 0x3000, 3}).x[0], 0xCA01u) << "larger than the owner's range";
  GuestContext unmapped = svc(0x15, {0, 0x6F'0000'0000ull, 0x1000});
  EXPECT_EQ(svc(0x51, {unmapped.x[1], window, 0x1000, 3}).x[0], 0xD401u) << "owner not readable";
}

// Services write shared memory from their own threads without the memory
// lock; a write must never land in a window that an unmap just released, and
// no fill may be torn by a map or unmap moving the block under it.
TEST(SharedMemory, ServiceWritesNeverReachAReleasedWindow) {
  auto object = vexa::kernel::make_shared_memory(0x1000, "stress");
  ASSERT_TRUE(object);
  const std::uint32_t handle = vexa::kernel::share_handle(object);
  std::atomic<bool> stop{false};
  std::atomic<int> fills{0};
  std::thread service([&] {
    for (int n = 1; !stop.load(); ++n) {
      vexa::kernel::SharedMemoryAccess access(*object);
      for (int k = 0; k < 8; ++k) std::memset(access.data(), n & 0xFF, access.size());
      fills.store(n);
    }
  });
  const std::uint64_t window = kWindow + 0x200000;
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(svc(0x13, {handle, window, 0x1000, 3}).x[0], 0u);
    ASSERT_EQ(svc(0x14, {handle, window, 0x1000}).x[0], 0u);
  }
  stop.store(true);
  service.join();
  EXPECT_GT(fills.load(), 1);
  std::vector<std::uint8_t> block(0x1000);
  ASSERT_TRUE(vexa::kernel::read_shared_memory(*object, 0, block.data(), block.size()));
  for (std::size_t i = 0; i < block.size(); ++i)
    ASSERT_EQ(block[i], static_cast<std::uint8_t>(fills.load() & 0xFF)) << "byte " << i;
}

// An unmap waits for a service that is in the middle of writing the window,
// and the service's bytes go back to the block with the guest's.
TEST(SharedMemory, UnmapWaitsForAServiceWriting) {
  auto object = vexa::kernel::make_shared_memory(0x1000, "held");
  const std::uint32_t handle = vexa::kernel::share_handle(object);
  const std::uint64_t window = kWindow + 0x300000;
  ASSERT_EQ(svc(0x13, {handle, window, 0x1000, 3}).x[0], 0u);
  std::atomic<bool> unmapped{false};
  std::thread guest;
  {
    vexa::kernel::SharedMemoryAccess access(*object);
    ASSERT_EQ(access.address(), window);
    guest = std::thread([&] {
      EXPECT_EQ(svc(0x14, {handle, window, 0x1000}).x[0], 0u);
      unmapped.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(unmapped.load()) << "the unmap must wait for the writer";
    access.data()[0x40] = 0x6E;  // still the live window
  }
  guest.join();
  EXPECT_TRUE(unmapped.load());
  std::uint8_t back = 0;
  ASSERT_TRUE(vexa::kernel::read_shared_memory(*object, 0x40, &back, 1));
  EXPECT_EQ(back, 0x6E);
}
