#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <unistd.h>

#include "config/settings.h"
#include "diag/gauges.h"
#include "fixed_support.h"
#include "kernel/address_space.h"
#include "kernel/guest_heap.h"
#include "kernel/region_map.h"
#include "log_capture.h"
#include "platform/fault.h"

using namespace vexa::mem;

namespace {

constexpr std::uint64_t kMiB = 1ull << 20;

// Stands where the crash handler sits: a fault that reaches it ends the
// child with code 42.
vexa::platform::FaultAction crash_slot(const vexa::platform::FaultInfo&, void*) { _exit(42); }

void install_crash_slot() {
  ASSERT_TRUE(vexa::platform::set_fault_handler(vexa::platform::FaultSlot::kCrash, crash_slot, nullptr));
}

// The fault log is written after the fault; give the logger a moment.
bool wait_for_line(LogCapture& log, const std::string& text) {
  for (int i = 0; i < 200; ++i) {
    drain_fault_log();
    if (log.has_text(text)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

TEST(GuestHeap, LazyCommitOfTheBlockAroundAFault) {
  vexa::config::set("memory", "heap_commit_mb", "64");
  LogCapture log;
  ASSERT_TRUE(heap_create(0));
  EXPECT_EQ(heap_reserved_size(), 6ull << 30);
  ASSERT_TRUE(heap_commit(0, 256 * kMiB));
  EXPECT_EQ(heap_host_committed(), 64 * kMiB);
  EXPECT_EQ(heap_high_water(), 256 * kMiB);

  EXPECT_EQ(read_byte(kHeapBase + 128 * kMiB + 5), 0);
  EXPECT_EQ(heap_host_committed(), 64 * kMiB + 0x10000);
  EXPECT_EQ(heap_fault_count(), 1u);
  // Exactly [128 MiB, 128 MiB + 64 KiB) was committed: the next block still faults.
  std::uint64_t end = 0;
  EXPECT_EQ(readable_extent(kHeapBase + 128 * kMiB, kHeapBase + 256 * kMiB, &end), 1);
  EXPECT_EQ(end, kHeapBase + 128 * kMiB + 0x10000);
  EXPECT_EQ(readable_extent(kHeapBase + 128 * kMiB - 0x1000, kHeapBase + 256 * kMiB, &end), 0);
  EXPECT_TRUE(wait_for_line(log, "heap fault #0 at 7808000005: committed 64 KiB at +8000000 (real 64 MiB of 256)"));

  write_byte(kHeapBase + 200 * kMiB, 3);
  EXPECT_EQ(read_byte(kHeapBase + 200 * kMiB), 3);
  EXPECT_EQ(heap_fault_count(), 2u);
}

TEST(GuestHeap, EagerCommitByDefault) {
  ASSERT_TRUE(heap_create(512 * kMiB));
  ASSERT_TRUE(heap_commit(0, 256 * kMiB));
  EXPECT_EQ(heap_host_committed(), 256 * kMiB);
  write_byte(kHeapBase + 255 * kMiB, 1);
  EXPECT_EQ(heap_fault_count(), 0u);
}

TEST(GuestHeap, FaultInTheLastPartialBlockCommitsOnlyUpToTheHighWater) {
  vexa::config::set("memory", "heap_commit_mb", "1");
  ASSERT_TRUE(heap_create(64 * kMiB));
  ASSERT_TRUE(heap_commit(0, 8 * kMiB + 0x4000));
  const std::uint64_t before = heap_host_committed();
  EXPECT_EQ(read_byte(kHeapBase + 8 * kMiB + 0x100), 0);
  EXPECT_EQ(heap_host_committed() - before, 0x4000u);
}

TEST(GuestHeap, FaultAboveTheHighWaterReachesTheCrashHandler) {
  vexa::config::set("memory", "heap_commit_mb", "1");
  ASSERT_TRUE(heap_create(64 * kMiB));
  ASSERT_TRUE(heap_commit(0, 4 * kMiB));
  EXPECT_EXIT(
      {
        install_crash_slot();
        read_byte(kHeapBase + 4 * kMiB + 0x10);
      },
      testing::ExitedWithCode(42), "");
  // Without any resolver the fault ends the process as a crash.
  EXPECT_EXIT(read_byte(kHeapBase + 4 * kMiB + 0x10), testing::KilledBySignal(SIGSEGV), "");
}

TEST(GuestHeap, DecommitRemovesAccessAndCommitRestoresIt) {
  vexa::config::set("memory", "heap_commit_mb", "1");
  ASSERT_TRUE(heap_create(64 * kMiB));
  ASSERT_TRUE(heap_commit(0, 16 * kMiB));
  write_byte(kHeapBase + 2 * kMiB, 7);    // lazily committed
  write_byte(kHeapBase + 0x1000, 8);      // eager part

  // The middle leaves the high water alone; untouched pages of the range
  // (never committed on the host) must not come back through the handler.
  ASSERT_TRUE(heap_decommit(2 * kMiB, 4 * kMiB));
  EXPECT_EQ(heap_high_water(), 16 * kMiB);
  EXPECT_FALSE(range_mapped(kHeapBase + 2 * kMiB, 1));
  EXPECT_EQ(range_writable(kHeapBase + 3 * kMiB, 1), 0);
  EXPECT_EXIT(
      {
        install_crash_slot();
        read_byte(kHeapBase + 5 * kMiB);
      },
      testing::ExitedWithCode(42), "");
  EXPECT_EXIT(
      {
        install_crash_slot();
        read_byte(kHeapBase + 2 * kMiB);
      },
      testing::ExitedWithCode(42), "");

  ASSERT_TRUE(heap_commit(2 * kMiB, 4 * kMiB));
  EXPECT_EQ(read_byte(kHeapBase + 2 * kMiB), 7);  // old contents are back
  write_byte(kHeapBase + 5 * kMiB, 1);

  // The top lowers the high water to the range's start.
  ASSERT_TRUE(heap_decommit(12 * kMiB, 4 * kMiB));
  EXPECT_EQ(heap_high_water(), 12 * kMiB);
  EXPECT_EQ(read_byte(kHeapBase + 0x1000), 8);
}

TEST(GuestHeap, AliasViewShowsTheSameMemory) {
  LogCapture log;
  ASSERT_TRUE(init(InitOptions{0, true}));
  ASSERT_TRUE(heap_create(64 * kMiB));
  EXPECT_TRUE(heap_is_section());
  ASSERT_TRUE(heap_commit(0, 1 * kMiB));
  auto* view = static_cast<volatile std::uint8_t*>(heap_alias(0x10000, 0x20000, 0, 2));
  ASSERT_NE(view, nullptr);
  const auto address = reinterpret_cast<std::uint64_t>(view);
  EXPECT_EQ(address, alias_base());
  EXPECT_FALSE(maps_has_line_starting("2000000000-4000000000 ---p"));  // the guard went first
  view[5] = 0x5A;
  EXPECT_EQ(read_byte(kHeapBase + 0x10005), 0x5A);
  write_byte(kHeapBase + 0x2FFFF, 0x33);
  EXPECT_EQ(view[0x1FFFF], 0x33);

  std::uint64_t offset = 0;
  EXPECT_TRUE(heap_offset_of(address + 5, &offset));
  EXPECT_EQ(offset, 0x10005u);
  EXPECT_TRUE(heap_offset_of(kHeapBase + 9, &offset));
  EXPECT_EQ(offset, 9u);
  EXPECT_FALSE(heap_offset_of(address + 0x20000, &offset));
  EXPECT_FALSE(heap_offset_of(address, nullptr));
  ASSERT_EQ(alias_views().size(), 1u);
  EXPECT_EQ(alias_views()[0].offset, 0x10000u);

  // A second view lands after the first.
  void* second = heap_alias(0, 0x10000, 0, 1);
  EXPECT_EQ(reinterpret_cast<std::uint64_t>(second), address + 0x20000);
  EXPECT_EQ(alias_count(), 2u);

  EXPECT_FALSE(heap_alias_unmap(address + 0x1000));
  EXPECT_TRUE(log.has_text("heap_alias_unmap: 2000001000 is not an alias view"));
  EXPECT_TRUE(heap_alias_unmap(address));
  EXPECT_EQ(alias_count(), 1u);
  EXPECT_FALSE(range_mapped(address, 1));
}

TEST(GuestHeap, AliasArgumentsAndTargets) {
  LogCapture log;
  ASSERT_TRUE(heap_create(64 * kMiB));
  EXPECT_EQ(heap_alias(0x8000, 0x10000, 0, 2), nullptr);
  EXPECT_TRUE(log.has_text("heap_alias: [8000, +10000) must be 64 KiB multiples inside the section"));
  EXPECT_EQ(heap_alias(0, 0x10000, alias_base() + 0x1000, 2), nullptr);
  EXPECT_EQ(log.count("is not 64 KiB aligned"), 1u);

  const std::uint64_t target = alias_base() + 0x100000;
  ASSERT_EQ(heap_alias(0, 0x10000, target, 1), reinterpret_cast<void*>(target));
  write_byte(kHeapBase + 1, 4);
  EXPECT_EQ(read_byte(target + 1), 4);
  EXPECT_EQ(range_mapped(target, 0x10000), true);
  // Something else already there: refused, never replaced.
  EXPECT_EQ(heap_alias(0x10000, 0x10000, target, 2), nullptr);
  EXPECT_EQ(log.count("MapViewOfFileEx failed"), 1u);
  EXPECT_EQ(read_byte(target + 1), 4);
}

TEST(GuestHeap, AliasSearchSkipsATakenRange) {
  LogCapture log;
  ASSERT_TRUE(init(InitOptions{0, true}));
  ASSERT_TRUE(heap_create(64 * kMiB));
  release_alias_guard();
  ASSERT_TRUE(plant_page(alias_base()));
  void* view = heap_alias(0, 0x10000, 0, 2);
  EXPECT_EQ(reinterpret_cast<std::uint64_t>(view), alias_base() + 0x10000);
  EXPECT_EQ(log.count("heap_alias: 2000000000 is taken (error 17): marking it unusable"), 1u);
  // The unusable range stays marked: a later search does not try it again.
  heap_alias(0x10000, 0x10000, 0, 2);
  EXPECT_EQ(log.count("is taken"), 1u);
}

TEST(GuestHeap, PrivateHeapHasNoAliasViews) {
  vexa::config::set("memory", "heap_section", "0");
  vexa::config::set("memory", "heap_commit_mb", "1");
  LogCapture log;
  ASSERT_TRUE(heap_create(64 * kMiB));
  EXPECT_TRUE(log.has_text(
      "heap: private memory of 64 MiB at 7800000000, no section ([memory] heap_section = 0): no alias views, pools import at their own address"));
  EXPECT_FALSE(heap_is_section());
  EXPECT_EQ(heap_alias(0, 0x10000, 0, 2), nullptr);
  EXPECT_TRUE(log.has_text("heap_alias: the heap is private memory (no section): no alias views"));
  EXPECT_EQ(map_heap_view(0, 0x10000), nullptr);
  // Lazy commit works the same on private memory.
  ASSERT_TRUE(heap_commit(0, 8 * kMiB));
  write_byte(kHeapBase + 6 * kMiB, 1);
  EXPECT_EQ(read_byte(kHeapBase + 6 * kMiB), 1);
  EXPECT_EQ(heap_fault_count(), 1u);
}

TEST(GuestHeap, CreationLimits) {
  LogCapture log;
  EXPECT_FALSE(heap_create(kHeapLimit + 1));
  EXPECT_TRUE(log.has_text("heap_create: 12884967424 bytes exceed the heap region limit of 12884901888 bytes"));
  ASSERT_TRUE(heap_create(1));
  EXPECT_EQ(heap_reserved_size(), 0x10000u);
  EXPECT_TRUE(heap_create(1 << 30));  // later calls keep the first reservation
  EXPECT_EQ(heap_section_size(), 0x10000u);
  EXPECT_TRUE(heap_created());
  EXPECT_FALSE(heap_commit(0x8000, 0x10000));
  EXPECT_TRUE(log.has_text("heap_commit: [8000, +10000) is outside the 0 MiB section"));
}

TEST(GuestHeap, SecondViews) {
  ASSERT_TRUE(heap_create(16 * kMiB));
  ASSERT_TRUE(heap_commit(0, 1 * kMiB));
  EXPECT_EQ(map_heap_view(0x8000, 0x10000), nullptr);
  EXPECT_EQ(map_heap_view(0, 0), nullptr);
  EXPECT_EQ(map_heap_view(15 * kMiB, 2 * kMiB), nullptr);
  auto* view = static_cast<volatile std::uint8_t*>(map_heap_view(0x10000, 0x10000));
  ASSERT_NE(view, nullptr);
  write_byte(kHeapBase + 0x10010, 0x77);
  EXPECT_EQ(view[0x10], 0x77);
  EXPECT_EQ(alias_count(), 0u);
  EXPECT_TRUE(unmap_heap_view(const_cast<std::uint8_t*>(view)));
  EXPECT_FALSE(unmap_heap_view(nullptr));
}

TEST(GuestHeap, ProtectionOfHeapPages) {
  vexa::config::set("memory", "heap_commit_mb", "1");
  LogCapture log;
  ASSERT_TRUE(heap_create(64 * kMiB));
  ASSERT_TRUE(heap_commit(0, 16 * kMiB));
  // Read-only over pages the host has not committed yet: the fault handler
  // must not make them writable on the first write.
  ASSERT_TRUE(protect(kHeapBase + 8 * kMiB, 0x10000, kProtRead));
  EXPECT_EQ(read_byte(kHeapBase + 8 * kMiB), 0);
  EXPECT_TRUE(range_mapped(kHeapBase + 8 * kMiB, 0x10000));
  EXPECT_EQ(range_writable(kHeapBase + 8 * kMiB, 0x10000), 0);
  EXPECT_EQ(range_writable(kHeapBase, 0x10000), 1);
  EXPECT_EXIT(
      {
        install_crash_slot();
        write_byte(kHeapBase + 8 * kMiB + 0x20, 1);
      },
      testing::ExitedWithCode(42), "");

  // heap_commit gives read-write back.
  ASSERT_TRUE(heap_commit(8 * kMiB, 0x10000));
  write_byte(kHeapBase + 8 * kMiB + 0x20, 1);
  EXPECT_EQ(range_writable(kHeapBase + 8 * kMiB, 0x10000), 1);

  // Pages the guest never committed cannot be re-protected.
  EXPECT_FALSE(protect(kHeapBase + 32 * kMiB, 0x1000, kProtReadWrite));
  EXPECT_TRUE(log.has_text("protect 7802000000: page is not committed"));
}

TEST(GuestHeap, RangeMappedCommitsLazilyButAnswersForTheGuestState) {
  vexa::config::set("memory", "heap_commit_mb", "1");
  ASSERT_TRUE(heap_create(64 * kMiB));
  ASSERT_TRUE(heap_commit(0, 4 * kMiB));
  const std::uint64_t before = heap_host_committed();
  EXPECT_TRUE(range_mapped(kHeapBase + 3 * kMiB, 0x2000));
  EXPECT_EQ(heap_host_committed() - before, 0x2000u);
  EXPECT_FALSE(range_mapped(kHeapBase + 10 * kMiB, 0x1000));  // never committed by the guest
  EXPECT_FALSE(range_valid(kHeapBase + 10 * kMiB, 0x1000));
  mark_region(kHeapBase, 4 * kMiB, kStateHeap, 3);
  EXPECT_TRUE(range_valid(kHeapBase + 0x100, 0x100));
}

TEST(GuestHeap, ConcurrentFaultsCommitEachBlockOnce) {
  vexa::config::set("memory", "heap_commit_mb", "1");
  LogCapture log;
  ASSERT_TRUE(heap_create(64 * kMiB));
  ASSERT_TRUE(heap_commit(0, 32 * kMiB));
  const std::uint64_t before = heap_host_committed();
  // Eight threads touch the same 40 blocks in different orders.
  constexpr int kBlocks = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kBlocks; ++i) {
        int block = (i * 7 + t * 5) % kBlocks;
        write_byte(kHeapBase + 8 * kMiB + block * 0x10000ull + t, static_cast<std::uint8_t>(t + 1));
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(heap_host_committed() - before, kBlocks * 0x10000ull);
  for (int block = 0; block < kBlocks; ++block)
    for (int t = 0; t < 8; ++t) ASSERT_EQ(read_byte(kHeapBase + 8 * kMiB + block * 0x10000ull + t), t + 1);
  // Racing threads may each resolve a fault on one block; every fault is
  // counted, but only the first eight are logged.
  EXPECT_GE(heap_fault_count(), static_cast<std::uint32_t>(kBlocks));
  drain_fault_log();
  EXPECT_EQ(log.count("heap fault #"), 8u);
}

TEST(GuestHeap, Gauges) {
  auto gauge = [](const char* name) -> std::int64_t {
    for (const auto& [n, v] : vexa::diag::snapshot_gauges())
      if (n == name) return v;
    return -1;
  };
  ASSERT_TRUE(init(InitOptions{0, true}));
  EXPECT_EQ(gauge("mem.fixed_regions"), 2);
  EXPECT_EQ(gauge("mem.fixed_bytes"), static_cast<std::int64_t>(kStackSize + kKernelSize));
  EXPECT_EQ(gauge("mem.heap_reserved"), 0);
  ASSERT_TRUE(heap_create(64 * kMiB));
  ASSERT_TRUE(heap_commit(0, 1 * kMiB));
  ASSERT_NE(heap_alias(0, 0x10000, 0, 2), nullptr);
  mark_region(kHeapBase, 1 * kMiB, kStateHeap, 3);
  EXPECT_EQ(gauge("mem.heap_reserved"), static_cast<std::int64_t>(64 * kMiB));
  EXPECT_EQ(gauge("mem.heap_committed"), static_cast<std::int64_t>(1 * kMiB));
  EXPECT_EQ(gauge("mem.aliases"), 1);
  EXPECT_EQ(gauge("mem.alias_used"), 1);
  EXPECT_EQ(gauge("mem.vm_blocks"), 1);
}

// Every other 64 KiB block of a 6 GiB heap touched once: one run per touch
// would need more host mappings than vm.max_map_count allows. The commits
// coalesce instead, and the run goes on.
TEST(GuestHeap, SparseFirstTouchesStayInsideTheMappingLimit) {
  vexa::config::set("memory", "heap_commit_mb", "64");
  install_crash_slot();
  LogCapture log;
  ASSERT_TRUE(heap_create(6ull << 30));
  ASSERT_TRUE(heap_commit(0, 6ull << 30));
  std::uint64_t touched = 0;
  for (std::uint64_t offset = 64 * kMiB; offset < (6ull << 30); offset += 2 * 0x10000, ++touched)
    write_byte(kHeapBase + offset + 8, static_cast<std::uint8_t>(touched));
  EXPECT_EQ(read_byte(kHeapBase + 64 * kMiB + 8), 0);
  EXPECT_EQ(read_byte(kHeapBase + (6ull << 30) - 2 * 0x10000 + 8), static_cast<std::uint8_t>(touched - 1));
  std::uint64_t maps = 0;
  for (char c : maps_text()) maps += c == '\n';
  EXPECT_LT(maps, 32768u) << "host mappings after " << touched << " sparse first touches";
  EXPECT_LT(heap_fault_count(), touched) << "later touches land in committed chunks";
  drain_fault_log();
  EXPECT_EQ(log.count("separate committed runs near the host's mapping limit (vm.max_map_count "), 1u);
}
