#include <gtest/gtest.h>

#include <thread>

#include "config/settings.h"
#include "fixed_support.h"
#include "kernel/address_space.h"
#include "kernel/handle_table.h"
#include "kernel/region_map.h"
#include "kernel/kthread.h"
#include "log_capture.h"

using namespace vexa::mem;

TEST(AddressSpace, InitReservesTheFixedRegionsOnce) {
  LogCapture log;
  ASSERT_TRUE(init(InitOptions{0, true}));
  EXPECT_TRUE(maps_has_line_starting("7c00000000-7d00000000 ---p"));
  EXPECT_TRUE(maps_has_line_starting("7e00000000-7f00000000 ---p"));
  EXPECT_TRUE(maps_has_line_starting("2000000000-4000000000 ---p"));
  EXPECT_EQ(alias_base(), kAliasDefaultBase);
  EXPECT_TRUE(log.has_text(
      "init: stack 7c00000000 (+100000000), kernel 7e00000000 (+100000000), default heap 6144 MiB, regions reserved"));
  EXPECT_EQ(default_heap_size(), 6ull << 30);

  const std::string maps = maps_text();
  const std::size_t lines = log.lines().size();
  EXPECT_TRUE(init(InitOptions{1 << 20, true}));
  EXPECT_EQ(maps_text(), maps);
  EXPECT_EQ(log.lines().size(), lines);
  EXPECT_EQ(default_heap_size(), 6ull << 30);
}

TEST(AddressSpace, HeapSizeSetting) {
  struct Case {
    const char* value;
    std::uint64_t gib;
    bool warns;
  };
  // Each value is read by a fresh init, so this runs the cases in children.
  const Case cases[] = {{"0", 6, true}, {"1025", 6, true}, {"12", 12, false}, {"-3", 6, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EXIT(
        {
          vexa::config::set("memory", "heap_gb", c.value);
          LogCapture log;
          bool ok = init(InitOptions{0, false});
          std::string warning = std::string("[memory] heap_gb=") + c.value + " is out of range: using 6";
          bool good = ok && default_heap_size() == (c.gib << 30) && log.has_text(warning) == c.warns;
          std::exit(good ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
  }
}

TEST(AddressSpace, AliasRegionMovesWhenItsWindowIsTaken) {
  ASSERT_TRUE(plant_page(0x20'1000'0000));
  LogCapture log;
  ASSERT_TRUE(init(InitOptions{0, true}));
  EXPECT_EQ(alias_base(), 0x40'0000'0000u);
  auto warnings = log.matching("alias region");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("alias region 2000000000 (+2000000000) blocked on host at 0x2010000000 (+1000"),
            std::string::npos);
  EXPECT_NE(warnings[0].find("; using 4000000000 instead"), std::string::npos);
  EXPECT_TRUE(maps_has_line_starting("4000000000-6000000000 ---p"));

  release_alias_guard();
  EXPECT_FALSE(maps_has_line_starting("4000000000-6000000000 ---p"));
  EXPECT_EQ(alias_base(), 0x40'0000'0000u);
}

TEST(AddressSpace, KernelBlocks) {
  LogCapture log;
  std::uint64_t a = alloc_kernel(0, 0);  // initialises the address space on first use
  ASSERT_EQ(a, kKernelBase);
  EXPECT_EQ(alloc_kernel(1, 0), kKernelBase + 0x1000);
  EXPECT_EQ(read_byte(a), 0);
  write_byte(a + 0xFFF, 9);
  EXPECT_EQ(alloc_kernel(0x100, 0x10000), kKernelBase + 0x10000);

  EXPECT_EQ(alloc_kernel(0x1000, 0x3000), 0u);
  EXPECT_TRUE(log.has_text("alloc_kernel: alignment 3000 is not a power of two"));
  EXPECT_EQ(alloc_kernel(kKernelSize + 1, 0), 0u);

  const std::uint64_t bump = kernel_bump();
  EXPECT_EQ(alloc_kernel(kKernelBase + kKernelSize - bump + 0x1000, 0), 0u);
  EXPECT_TRUE(log.has_text("alloc_kernel: kernel region exhausted (11000 used of 100000000)"));
  EXPECT_EQ(kernel_bump(), bump);
  EXPECT_EQ(alloc_kernel(0x1000, 0), bump);
  EXPECT_TRUE(range_valid(a, 0x3000));
}

TEST(AddressSpace, SharedMemoryComesFromTheKernelRegion) {
  LogCapture log;
  auto shared = vexa::kernel::make_shared_memory(5000, "x");
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->size, 8192u);
  EXPECT_EQ(shared->address % 4096, 0u);
  EXPECT_GE(shared->address, kKernelBase);
  EXPECT_LT(shared->address + shared->size, kKernelBase + kKernelSize + 1);
  EXPECT_EQ(shared->name, "x");
  EXPECT_EQ(shared->kind(), vexa::kernel::kKindSharedMemory);
  write_byte(shared->address + 8191, 1);

  ASSERT_NE(alloc_kernel(kKernelBase + kKernelSize - kernel_bump() - 0x1000, 0), 0u);
  EXPECT_EQ(vexa::kernel::make_shared_memory(5000, "x"), nullptr);
  EXPECT_TRUE(log.has_text("shared memory 'x' (5000 bytes): kernel region exhausted"));
}

TEST(AddressSpace, FixedReservations) {
  LogCapture log;
  ASSERT_TRUE(init(InitOptions{0, true}));
  EXPECT_FALSE(reserve_region(0x71'0000'8000, 0x10000, "misaligned"));
  EXPECT_TRUE(log.has_text("reserve 7100008000 (+10000) misaligned: address must be 64 KiB aligned and inside the user address space"));
  EXPECT_FALSE(reserve_region(0x71'0000'0000, 0, "empty"));
  EXPECT_FALSE(reserve_region(kUserTop - 0x10000, 0x20000, "high"));

  ASSERT_TRUE(reserve_region(0x71'0000'0000, 0x12345, "main"));
  EXPECT_TRUE(maps_has_line_starting("7100000000-7100013000 ---p"));
  EXPECT_FALSE(reserve_region(0x71'0000'0000, 0x10000, "again"));
  EXPECT_EQ(log.count("reserve 7100000000 (+10000) again: VirtualAlloc failed, error"), 1u);

  EXPECT_FALSE(release_region(0x71'0001'0000));
  EXPECT_TRUE(log.has_text("release 7100010000: no reservation of this module starts there"));
  EXPECT_TRUE(release_region(0x71'0000'0000));
  EXPECT_FALSE(maps_has_line_starting("7100000000-"));
  EXPECT_FALSE(release_region(0x71'0000'0000));
}

TEST(AddressSpace, CommitDecommitAndProtect) {
  LogCapture log;
  ASSERT_TRUE(init(InitOptions{0, true}));
  const std::uint64_t base = 0x71'0000'0000;
  ASSERT_TRUE(reserve_region(base, 0x20000, "image"));
  EXPECT_TRUE(guest_commit(base, 0, kProtReadWrite));
  EXPECT_FALSE(guest_commit(kUserTop - 0x1000, 0x2000, kProtReadWrite));
  const std::size_t quiet = log.lines().size();
  EXPECT_FALSE(guest_commit(kUserTop, 1, kProtReadWrite));
  EXPECT_EQ(log.lines().size(), quiet);

  ASSERT_TRUE(guest_commit(base + 5, 0x1000, kProtReadWrite));  // widens to two pages
  EXPECT_EQ(read_byte(base + 0x1FFF), 0);
  write_byte(base + 0x1000, 42);
  EXPECT_TRUE(range_mapped(base, 0x2000));
  EXPECT_FALSE(range_mapped(base, 0x3000));

  // A range with a page that was never committed: refused, nothing changed.
  const std::uint64_t generation = protection_generation();
  EXPECT_FALSE(protect(base, 0x3000, kProtRead));
  EXPECT_TRUE(log.has_text("protect 7100002000: page is not committed"));
  EXPECT_EQ(protection_generation(), generation);
  write_byte(base + 0x1000, 43);

  // A page committed without access is still committed.
  ASSERT_TRUE(guest_commit(base + 0x2000, 0x1000, kProtNone));
  EXPECT_FALSE(range_mapped(base + 0x2000, 1));
  EXPECT_TRUE(protect(base + 0x2000, 0x1000, kProtReadWrite));
  EXPECT_GT(protection_generation(), generation);
  write_byte(base + 0x2000, 1);

  EXPECT_TRUE(protect(base, 0x1000, kProtRead));
  EXPECT_TRUE(range_mapped(base, 0x1000));

  ASSERT_TRUE(guest_decommit(base + 0x1000, 0x1000));
  EXPECT_FALSE(range_mapped(base + 0x1000, 1));
  EXPECT_FALSE(protect(base + 0x1000, 0x1000, kProtRead));
  ASSERT_TRUE(guest_commit(base + 0x1000, 0x1000, kProtReadWrite));
  EXPECT_EQ(read_byte(base + 0x1000), 0);  // decommitted contents are gone
}

TEST(AddressSpace, ShutdownReleasesEverything) {
  LogCapture log;
  ASSERT_TRUE(init(InitOptions{0, true}));
  ASSERT_TRUE(reserve_region(0x71'0000'0000, 0x10000, "main"));
  mark_region(0x71'0000'0000, 0x10000, kStateCode, 5);
  ASSERT_NE(alloc_kernel(0x1000, 0), 0u);
  shutdown();
  EXPECT_TRUE(log.has_text("shutdown: all mappings of this module released"));
  EXPECT_FALSE(initialised());
  EXPECT_FALSE(maps_has_line_starting("7c00000000-"));
  EXPECT_FALSE(maps_has_line_starting("7e00000000-"));
  EXPECT_FALSE(maps_has_line_starting("7100000000-"));
  EXPECT_FALSE(maps_has_line_starting("2000000000-"));
  EXPECT_EQ(region_count(), 0u);
  // The layout can be laid out again.
  ASSERT_TRUE(init(InitOptions{0, true}));
  EXPECT_EQ(alloc_kernel(0x1000, 0), kKernelBase);
}

TEST(AddressSpace, InitFailsWhenAFixedRegionIsTaken) {
  ASSERT_TRUE(plant_page(kKernelBase + 0x5000));
  LogCapture log;
  EXPECT_FALSE(init(InitOptions{0, true}));
  EXPECT_TRUE(log.has_text("init failed: the kernel region could not be reserved"));
  EXPECT_FALSE(initialised());
  // The stack region went back to the host.
  EXPECT_FALSE(maps_has_line_starting("7c00000000-"));
}

TEST(GuestThreads, PseudoHandlesNameTheCallingGuestThread) {
  std::uint32_t handle = vexa::kernel::adopt_main_thread(0x10000, nullptr);
  ASSERT_NE(handle, 0u);
  auto self = vexa::kernel::get_object(0);
  ASSERT_TRUE(self);
  EXPECT_EQ(self, vexa::kernel::get_object(vexa::kernel::kPseudoCurrentThread));
  EXPECT_EQ(self, vexa::kernel::get_object(handle));
  EXPECT_EQ(self->kind(), vexa::kernel::kKindThread);
  EXPECT_EQ(query_region(vexa::kernel::current_kthread()->stack_top - 1).state, kStateStack);

  std::shared_ptr<vexa::kernel::KObject> from_host = self;
  std::thread([&] { from_host = vexa::kernel::get_object(0); }).join();
  EXPECT_EQ(from_host, nullptr);

  const std::uint64_t count = vexa::kernel::handle_count();
  vexa::kernel::remove_handle(0);
  vexa::kernel::remove_handle(vexa::kernel::kPseudoCurrentThread);
  EXPECT_EQ(vexa::kernel::handle_count(), count);
  vexa::kernel::end_main_thread();
}
