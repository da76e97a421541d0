#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <unistd.h>
#include <vector>

#include "config/settings.h"
#include "kernel/address_space.h"
#include "kernel/guest_heap.h"
#include "kernel/write_tracking.h"
#include "../kernel/log_capture.h"
#include "memory_test_support.h"
#include "platform/fault.h"

using memtest::read_byte;
using memtest::svc;
using memtest::write_byte;
using namespace vexa::mem;
namespace ww = vexa::mem::ww;

namespace {

constexpr std::uint64_t kMiB = 1ull << 20;

std::uint64_t page(std::uint64_t n) { return kHeapBase + n * kPage; }

std::vector<std::uint64_t> poll(ww::Region* r) {
  std::vector<std::uint64_t> out;
  ww::poll_written(r, out);
  return out;
}

void heap_of(std::uint64_t size) { ASSERT_EQ(svc(0x01, {0, size}).x[0], 0u); }

LogCapture* g_log = nullptr;

// Stands where the crash handler sits: reports whether the unclaimed-write
// line was written before the fault got here.
vexa::platform::FaultAction crash_slot(const vexa::platform::FaultInfo&, void*) {
  for (int i = 0; i < 200; ++i) {
    if (g_log->count("unclaimed write fault at 7800003010") == 1) _exit(42);
    usleep(10'000);
  }
  _exit(43);
}

}  // namespace

TEST(WriteTracking, AWriteFromAnotherThreadIsReportedOnce) {
  heap_of(4 * kMiB);
  ww::Region* r = ww::register_region(kHeapBase, kMiB);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(ww::page_count(r), 256u);
  EXPECT_FALSE(ww::is_os_watched(r));
  ASSERT_TRUE(ww::arm_range(r, 0, 256));
  EXPECT_TRUE(ww::range_armed(r, 0, 256));
  EXPECT_TRUE(ww::range_valid(r, 0, 256));
  EXPECT_TRUE(poll(r).empty());

  const std::uint64_t faults = ww::claimed_faults();
  std::thread([] { write_byte(page(5) + 8, 0x5C); }).join();
  EXPECT_EQ(read_byte(page(5) + 8), 0x5C);
  EXPECT_EQ(ww::claimed_faults(), faults + 1);
  EXPECT_FALSE(ww::page_valid(r, 5));
  EXPECT_TRUE(ww::page_valid(r, 6));
  EXPECT_FALSE(ww::range_valid(r, 0, 256));
  EXPECT_EQ(poll(r), std::vector<std::uint64_t>{5});
  EXPECT_TRUE(poll(r).empty()) << "reported once";
  write_byte(page(5) + 9, 1);  // no longer armed: no fault, nothing to report
  EXPECT_EQ(ww::claimed_faults(), faults + 1);
  EXPECT_TRUE(poll(r).empty());
  ASSERT_TRUE(ww::arm_range(r, 5, 1)) << "re-arming a written page";
  write_byte(page(5), 2);
  EXPECT_EQ(poll(r), std::vector<std::uint64_t>{5});
  ww::unregister_region(r);
  write_byte(page(7), 1);  // writable again
}

TEST(WriteTracking, TwoThreadsWritingOneArmedPageBothLand) {
  heap_of(2 * kMiB);
  ww::Region* r = ww::register_region(kHeapBase, 2 * kMiB);
  ASSERT_NE(r, nullptr);
  for (int round = 0; round < 200; ++round) {
    const std::uint64_t p = 3 + round % 50;
    ASSERT_TRUE(ww::arm_range(r, p, 1));
    std::atomic<int> ready{0};
    auto writer = [&](std::uint64_t offset, std::uint8_t value) {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      write_byte(page(p) + offset, value);
    };
    std::thread a(writer, 0x10, static_cast<std::uint8_t>(round));
    std::thread b(writer, 0x20, static_cast<std::uint8_t>(round + 1));
    a.join();
    b.join();
    ASSERT_EQ(read_byte(page(p) + 0x10), static_cast<std::uint8_t>(round));
    ASSERT_EQ(read_byte(page(p) + 0x20), static_cast<std::uint8_t>(round + 1));
    ASSERT_EQ(poll(r), std::vector<std::uint64_t>{p}) << "round " << round;
  }
  ww::unregister_region(r);
}

TEST(WriteTracking, RegionTableHoldsFiveHundredTwelve) {
  heap_of(4 * kMiB);
  LogCapture log;
  std::vector<ww::Region*> regions;
  for (std::uint64_t i = 0; i < 512; ++i) {
    regions.push_back(ww::register_region(page(i), kPage));
    ASSERT_NE(regions.back(), nullptr) << i;
  }
  EXPECT_EQ(ww::register_region(page(512), kPage), nullptr);
  EXPECT_TRUE(log.has_text("region table full (512): no write tracking for 7800200000"));
  ww::unregister_region(regions[100]);
  ww::Region* again = ww::register_region(page(600), kPage);
  EXPECT_NE(again, nullptr) << "the freed slot is taken again";
  regions[100] = again;
  for (ww::Region* r : regions) ww::unregister_region(r);
}

TEST(WriteTracking, OnlyTheHeapAndTheAliasWindowAreTracked) {
  EXPECT_EQ(ww::register_region(kHeapBase, kMiB), nullptr) << "no heap yet";
  heap_of(2 * kMiB);
  const std::uint64_t reserved = heap_reserved_size();
  EXPECT_EQ(ww::register_region(kHeapBase, 0), nullptr);
  EXPECT_EQ(ww::register_region(kHeapBase + reserved - kPage, 2 * kPage), nullptr) << "straddles the heap's end";
  EXPECT_EQ(ww::register_region(kStackBase, kPage), nullptr);
  ww::Region* r = ww::register_region(kHeapBase + 0x10, 10);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(ww::region_base(r), kHeapBase);
  EXPECT_EQ(ww::page_count(r), 1u);
  EXPECT_FALSE(ww::range_valid(r, 0, 0));
  EXPECT_FALSE(ww::range_valid(r, 0, 2));
  EXPECT_TRUE(ww::page_banned(r, 1));
  EXPECT_FALSE(ww::arm_range(r, 1, 1));
  ww::unregister_region(r);
}

TEST(WriteTracking, UnclaimedWriteReachesTheCrashHandler) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static LogCapture log;
        g_log = &log;
        heap_of(2 * kMiB);
        ww::Region* r = ww::register_region(kHeapBase, kMiB);
        if (!r) _exit(2);
        vexa::platform::set_fault_handler(vexa::platform::FaultSlot::kCrash, crash_slot, nullptr);
        if (svc(0x02, {page(3), kPage, 1}).x[0] != 0) _exit(3);
        write_byte(page(3) + 0x10, 1);
        _exit(0);
      },
      testing::ExitedWithCode(42), "");
}

TEST(WriteTracking, HostWindowsKeepArmingAway) {
  heap_of(2 * kMiB);
  ww::Region* r = ww::register_region(kHeapBase, kMiB);
  ASSERT_NE(r, nullptr);
  ASSERT_TRUE(ww::arm_range(r, 0, 4));
  const std::int32_t slot = ww::begin_host_change(page(2), 100);
  EXPECT_GE(slot, 0);
  EXPECT_FALSE(ww::page_valid(r, 2)) << "the host change claims armed pages";
  EXPECT_TRUE(ww::page_valid(r, 1));
  write_byte(page(2), 1);  // writable without a fault
  EXPECT_FALSE(ww::arm_range(r, 2, 1));
  EXPECT_TRUE(ww::arm_range(r, 8, 1)) << "elsewhere arming goes on";
  ww::end_host_change(slot);
  EXPECT_TRUE(ww::arm_range(r, 2, 1));
  EXPECT_EQ(ww::begin_host_change(page(0), 0), -1);

  std::vector<std::int32_t> slots;
  for (int i = 0; i < 33; ++i) slots.push_back(ww::begin_host_read(page(100 + i), kPage));
  EXPECT_EQ(slots.back(), 32) << "the 33rd window overflows";
  EXPECT_FALSE(ww::arm_range(r, 200, 1)) << "nothing arms while a window overflowed";
  ww::end_host_read(slots.back());
  EXPECT_TRUE(ww::arm_range(r, 200, 1));
  slots.pop_back();
  for (std::int32_t s : slots) ww::end_host_read(s);
  ww::unregister_region(r);
}

TEST(WriteTracking, HeapPagesWithAnAliasViewAreBanned) {
  heap_of(4 * kMiB);
  ASSERT_TRUE(heap_is_section());
  ASSERT_NE(heap_alias(0x100000, 0x10000, 0, 2), nullptr);
  ww::Region* r = ww::register_region(kHeapBase, 2 * kMiB);
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(ww::page_banned(r, 0x100));
  EXPECT_TRUE(ww::page_banned(r, 0x10F));
  EXPECT_FALSE(ww::page_banned(r, 0x110));
  EXPECT_FALSE(ww::arm_range(r, 0xF0, 0x20));
  ASSERT_TRUE(ww::arm_range(r, 0x180, 0x10));
  ASSERT_NE(heap_alias(0x180000, 0x10000, 0, 2), nullptr);
  EXPECT_TRUE(ww::page_banned(r, 0x185)) << "a view made later bans too";
  EXPECT_FALSE(ww::page_valid(r, 0x185));
  EXPECT_EQ(poll(r).size(), 0x10u) << "the replaced content counts as written";
  write_byte(page(0x185), 1);
  ww::unregister_region(r);
}

namespace {
std::atomic<std::uint64_t> g_guarded{0};
void on_guard(std::uint64_t address) { g_guarded.store(address); }
}  // namespace

TEST(WriteTracking, GuardPagesReportReads) {
  heap_of(2 * kMiB);
  ww::Region* r = ww::register_region(kHeapBase, kMiB);
  ASSERT_NE(r, nullptr);
  EXPECT_FALSE(ww::guard_range(r, 10, 1)) << "only armed pages";
  ASSERT_TRUE(ww::arm_range(r, 10, 2));
  ASSERT_TRUE(ww::guard_range(r, 10, 2));
  ww::set_guard_callback(on_guard);
  const std::uint64_t hits = ww::guard_hits();
  EXPECT_EQ(read_byte(page(11) + 3), 0);
  EXPECT_EQ(g_guarded.load(), page(11));
  EXPECT_EQ(ww::guard_hits(), hits + 1);
  EXPECT_TRUE(ww::page_valid(r, 11)) << "a read leaves the page armed";
  write_byte(page(11), 1);
  EXPECT_EQ(poll(r), std::vector<std::uint64_t>{11});
  ww::unguard_range(r, 0, 64);
  EXPECT_EQ(read_byte(page(10)), 0);
  EXPECT_EQ(ww::guard_hits(), hits + 1) << "unguarded pages read freely";

  // A host read window lifts guards over its range first.
  ASSERT_TRUE(ww::arm_range(r, 20, 1));
  ASSERT_TRUE(ww::guard_range(r, 20, 1));
  const std::int32_t slot = ww::begin_host_read(page(20) + 8, 16);
  EXPECT_EQ(g_guarded.load(), page(20));
  EXPECT_EQ(read_byte(page(20)), 0);
  EXPECT_EQ(ww::guard_hits(), hits + 2);
  EXPECT_FALSE(ww::guard_range(r, 20, 1)) << "no guard inside an open window";
  ww::end_host_read(slot);
  EXPECT_TRUE(ww::page_valid(r, 20)) << "reading claims nothing";
  ww::set_guard_callback(nullptr);
  ww::unregister_region(r);
}

TEST(WriteTracking, HostWritesInvalidateAndCount) {
  heap_of(2 * kMiB);
  ww::Region* r = ww::register_region(kHeapBase, kMiB);
  ASSERT_NE(r, nullptr);
  ASSERT_TRUE(ww::arm_range(r, 0, 16));
  ww::take_counters();
  ww::host_wrote_range(page(4), 3 * kPage, false);
  EXPECT_EQ(ww::take_counters().invalidated_valid_pages, 3u);
  EXPECT_FALSE(ww::any_valid(r, 4, 3));
  EXPECT_TRUE(ww::any_valid(r, 0, 16));
  EXPECT_EQ(poll(r), (std::vector<std::uint64_t>{4, 5, 6}));
  write_byte(page(5), 1);  // claimed: writable without a fault
  ww::invalidate_range(r, 0, 1000);
  EXPECT_FALSE(ww::any_valid(r, 0, 256));
  std::uint64_t mask[4] = {~0ull, 0, 0, 0};
  EXPECT_TRUE(ww::range_valid_or_armed(r, 0, 4, mask));
  EXPECT_FALSE(ww::range_valid_or_armed(r, 4, 1, mask)) << "page 4 is no longer armed";
  ww::mark_page_written(r, 0);
  EXPECT_FALSE(ww::range_armed(r, 0, 1));
  EXPECT_EQ(poll(r), std::vector<std::uint64_t>{0});
  ww::unregister_region(r);
}

// Every alternate armed page splits the host mapping; over 512 MiB that is
// more than vm.max_map_count allows. Arming must stop short of the limit
// with a clear message instead of failing the host's mprotect.
TEST(WriteTracking, AlternatePagesOverHalfAGibibyteStayInsideTheMappingLimit) {
  heap_of(512 * kMiB);
  LogCapture log;
  ww::Region* r = ww::register_region(kHeapBase, 512 * kMiB);
  ASSERT_NE(r, nullptr);
  std::uint64_t armed = 0, refused = 0;
  for (std::uint64_t p = 0; p < ww::page_count(r); p += 2) {
    if (ww::arm_range(r, p, 1)) ++armed;
    else ++refused;
  }
  EXPECT_EQ(log.count("mprotect error"), 0u);
  long long max_maps = 0;
  if (FILE* f = std::fopen("/proc/sys/vm/max_map_count", "r")) {
    if (std::fscanf(f, "%lld", &max_maps) != 1) max_maps = 0;
    std::fclose(f);
  }
  // 65,536 single-page runs need about twice as many host mappings.
  if (max_maps > 0 && max_maps < 131072) {
    EXPECT_GT(refused, 0u);
  }
  if (refused) {
    EXPECT_EQ(log.count("raise vm.max_map_count to track more"), 1u);
  }
  EXPECT_GT(armed, 1000u);
  // The process can still map: the heap grows and a new thread starts.
  ASSERT_EQ(svc(0x01, {0, 520 * kMiB}).x[0], 0u);
  write_byte(kHeapBase + 516 * kMiB, 1);
  std::thread([] {}).join();
  write_byte(page(0), 1);
  EXPECT_EQ(poll(r), std::vector<std::uint64_t>{0});
  ww::unregister_region(r);
  write_byte(page(2), 1);
}

TEST(WriteTracking, PhysicalMemoryInTheAliasWindowIsTracked) {
  const std::uint64_t base = alias_base() + 0x100000;
  ASSERT_EQ(svc(0x2C, {base, 0x10000}).x[0], 0u);
  ww::Region* r = ww::register_region(base, 0x10000);
  ASSERT_NE(r, nullptr);
  ASSERT_TRUE(ww::arm_range(r, 0, 16));
  std::thread([&] { write_byte(base + 3 * kPage + 1, 9); }).join();
  EXPECT_EQ(poll(r), std::vector<std::uint64_t>{3});
  // Unmapping replaces the content: every page counts as written.
  ASSERT_EQ(svc(0x2D, {base, 0x10000}).x[0], 0u);
  EXPECT_FALSE(ww::any_valid(r, 0, 16));
  EXPECT_EQ(poll(r).size(), 16u) << "the whole granule is reported";
  ww::unregister_region(r);
}

TEST(WriteTracking, AliasWindowUntrackedWhenSwitchedOff) {
  vexa::config::set("memory", "vamm_write_watch", "0");
  const std::uint64_t base = alias_base() + 0x200000;
  ASSERT_EQ(svc(0x2C, {base, 0x10000}).x[0], 0u);
  EXPECT_EQ(ww::register_region(base, 0x10000), nullptr);
}

TEST(WriteTracking, LazyHeapCommitInsideARegionIsNoUnclaimedWrite) {
  vexa::config::set("memory", "heap_commit_mb", "1");
  heap_of(4 * kMiB);
  LogCapture log;
  ww::Region* r = ww::register_region(kHeapBase, 4 * kMiB);
  ASSERT_NE(r, nullptr);
  const std::uint64_t lazy = kHeapBase + 3 * kMiB;
  EXPECT_EQ(heap_host_committed(), kMiB);
  write_byte(lazy + 5, 4);
  EXPECT_EQ(read_byte(lazy + 5), 4);
  EXPECT_GT(heap_host_committed(), kMiB) << "the heap committed the block";
  ww::drain_fault_log();
  EXPECT_EQ(log.count("unclaimed write fault"), 0u);
  EXPECT_TRUE(poll(r).empty());
  ww::unregister_region(r);
}

// Write tracking under long-lived writer threads: many threads fault on the
// same armed page round after round, on the heap and in the alias window;
// pages the host marks written stay writable; arming over a view of the
// heap's section is refused.
namespace {

constexpr int kWriters = 8;
constexpr int kRounds = 50'000;

struct RaceResult {
  int bad_polls = 0;
  int bad_values = 0;
  int arm_failures = 0;
};

// kWriters threads, started once, each write their own byte of the page
// every round, woken together; between rounds the page is polled and armed
// again. Waits block in the kernel (atomic waits), so a loaded machine does
// not turn the rounds into a storm of yields.
RaceResult hammer(ww::Region* region, std::uint64_t page_address) {
  RaceResult result;
  std::atomic<int> round{-1};
  std::atomic<int> done{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t) {
    writers.emplace_back([&, t] {
      for (int seen = -1;;) {
        round.wait(seen, std::memory_order_acquire);
        const int current = round.load(std::memory_order_acquire);
        if (current == kRounds) return;
        seen = current;
        write_byte(page_address + 64 * static_cast<std::uint64_t>(t), static_cast<std::uint8_t>(current + t));
        if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == kWriters) done.notify_one();
      }
    });
  }
  std::vector<std::uint64_t> written;
  for (int i = 0; i < kRounds; ++i) {
    if (!ww::arm_range(region, 0, 1)) ++result.arm_failures;
    done.store(0, std::memory_order_release);
    round.store(i, std::memory_order_release);
    round.notify_all();
    for (int d; (d = done.load(std::memory_order_acquire)) < kWriters;) done.wait(d, std::memory_order_acquire);
    written.clear();
    ww::poll_written(region, written);
    if (written != std::vector<std::uint64_t>{0}) ++result.bad_polls;
    for (int t = 0; t < kWriters; ++t)
      if (read_byte(page_address + 64 * static_cast<std::uint64_t>(t)) != static_cast<std::uint8_t>(i + t))
        ++result.bad_values;
  }
  round.store(kRounds, std::memory_order_release);
  round.notify_all();
  for (auto& w : writers) w.join();
  return result;
}

void expect_clean(const RaceResult& r, LogCapture& log) {
  EXPECT_EQ(r.arm_failures, 0);
  EXPECT_EQ(r.bad_polls, 0);
  EXPECT_EQ(r.bad_values, 0);
  ww::drain_fault_log();
  EXPECT_EQ(log.count("unclaimed write fault"), 0u);
}

}  // namespace

TEST(WriteTrackingRace, LongLivedWritersOnOneHeapPage) {
  LogCapture log;
  ASSERT_EQ(svc(0x01, {0, 2 * kMiB}).x[0], 0u);
  ww::Region* r = ww::register_region(kHeapBase + kMiB, 16 * kPage);
  ASSERT_NE(r, nullptr);
  expect_clean(hammer(r, kHeapBase + kMiB), log);
  ww::unregister_region(r);
}

TEST(WriteTrackingRace, LongLivedWritersOnOneAliasWindowPage) {
  LogCapture log;
  const std::uint64_t base = alias_base() + 0x400000;
  ASSERT_EQ(svc(0x2C, {base, 0x10000}).x[0], 0u);
  ww::Region* r = ww::register_region(base, 0x10000);
  ASSERT_NE(r, nullptr);
  expect_clean(hammer(r, base), log);
  ww::unregister_region(r);
}

TEST(WriteTrackingRace, PagesMarkedWrittenStayWritable) {
  ASSERT_EQ(svc(0x01, {0, 2 * kMiB}).x[0], 0u);
  ww::Region* r = ww::register_region(kHeapBase, 64 * kPage);
  ASSERT_NE(r, nullptr);
  ASSERT_TRUE(ww::arm_range(r, 0, 8));
  ASSERT_TRUE(ww::guard_range(r, 5, 1));
  ww::mark_page_written(r, 3);
  ww::mark_page_written(r, 5);
  EXPECT_FALSE(ww::range_armed(r, 3, 1));
  // Neither page is armed any more: nothing would claim a fault on them.
  std::thread([&] {
    write_byte(kHeapBase + 3 * kPage + 1, 7);
    write_byte(kHeapBase + 5 * kPage + 1, 8);
  }).join();
  EXPECT_EQ(read_byte(kHeapBase + 3 * kPage + 1), 7);
  EXPECT_EQ(read_byte(kHeapBase + 5 * kPage + 1), 8);
  std::vector<std::uint64_t> out;
  ww::poll_written(r, out);
  EXPECT_EQ(out, (std::vector<std::uint64_t>{3, 5}));
  EXPECT_TRUE(ww::range_armed(r, 0, 3)) << "the other pages stay armed";
  ww::unregister_region(r);
}

TEST(WriteTrackingRace, ArmingOverAViewOfTheHeapSectionIsRefused) {
  ASSERT_EQ(svc(0x01, {0, 4 * kMiB}).x[0], 0u);
  ASSERT_TRUE(heap_is_section());
  void* view = heap_alias(0x100000, 0x10000, 0, 2);
  ASSERT_NE(view, nullptr);
  const auto address = reinterpret_cast<std::uint64_t>(view);
  ww::Region* r = ww::register_region(address, 0x10000);
  ASSERT_NE(r, nullptr) << "the alias window is tracked";
  EXPECT_FALSE(ww::arm_range(r, 0, 16));
  // Had it armed, this write through the heap's own address would have
  // left the view's page armed and reported clean.
  write_byte(kHeapBase + 0x100000 + 0x10, 3);
  EXPECT_EQ(read_byte(address + 0x10), 3);
  EXPECT_FALSE(ww::any_valid(r, 0, 16));
  ww::unregister_region(r);

  // Private physical memory in the same window still arms.
  const std::uint64_t physical = alias_base() + 0x800000;
  ASSERT_EQ(svc(0x2C, {physical, 0x10000}).x[0], 0u);
  ww::Region* p = ww::register_region(physical, 0x10000);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(ww::arm_range(p, 0, 16));
  ww::unregister_region(p);
}
