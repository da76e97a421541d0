// Write tracking under long-lived writer threads: many threads fault on the
// same armed page round after round, on the heap and in the alias window;
// pages the host marks written stay writable; arming over a view of the
// heap's section is refused. These reserve the guest's fixed addresses.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kernel/address_space.h"
#include "kernel/guest_heap.h"
#include "kernel/write_tracking.h"
#include "../kernel/log_capture.h"
#include "memory_test_support.h"

using memtest::read_byte;
using memtest::svc;
using memtest::write_byte;
using namespace vexa::mem;
namespace ww = vexa::mem::ww;

namespace {

constexpr std::uint64_t kMiB = 1ull << 20;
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
