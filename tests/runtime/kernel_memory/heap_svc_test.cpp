#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>
#include <cstring>
#include <unistd.h>

#include "standins/standin_controls.h"
#include "runtime/support/console_model.h"
#include "config/settings.h"
#include "diag/gauges.h"
#include "kernel/address_space.h"
#include "kernel/guest_heap.h"
#include "kernel/kthread.h"
#include "kernel/region_map.h"
#include "diag/frame_profiler.h"
#include "kernel/svc_memory.h"
#include "../kernel/log_capture.h"
#include "memory_test_support.h"
#include "platform/fault.h"

using memtest::read_byte;
using memtest::svc;
using memtest::write_byte;
using namespace vexa::mem;

namespace {

constexpr std::uint64_t kMiB = 1ull << 20;
constexpr std::uint64_t kModule = 0x71'0000'0000ull;
constexpr std::uint64_t kStackDst = 0x7C'1000'0000ull;

vexa::platform::FaultAction crash_slot(const vexa::platform::FaultInfo&, void*) { _exit(42); }

struct Record {
  std::uint64_t base, size;
  std::uint32_t type, attribute, permission, r0, r1, pad;
};
static_assert(sizeof(Record) == 40);

// The record lies in guest memory: the call refuses to write anywhere else.
Record query(std::uint64_t address) {
  static const std::uint64_t at = vexa::mem::alloc_kernel(sizeof(Record), 0x1000);
  Record r{};
  GuestContext ctx = svc(0x06, {at, 0, address});
  EXPECT_EQ(ctx.x[0], 0u);
  std::memcpy(&r, reinterpret_cast<const void*>(at), sizeof r);
  return r;
}

std::int64_t gauge(const char* name) {
  for (const auto& [n, v] : vexa::diag::snapshot_gauges())
    if (n == name) return v;
  return -1;
}

std::uint64_t set_heap(std::uint64_t size) { return svc(0x01, {0, size}).x[0]; }

// A module-like range of code-data pages that SetMemoryAttribute may lock.
void make_code_data(std::uint64_t address, std::uint64_t size) {
  ASSERT_TRUE(reserve_region(address, 0x10000, "module"));
  ASSERT_TRUE(guest_commit(address, size, kProtReadWrite));
  vexa::kernel::mark_module_memory(address, size, 3, kStateCodeData);
}

}  // namespace

TEST(SetHeapSize, ZeroCreatesTheHeapAndCommitsNothing) {
  EXPECT_EQ(vexa::kernel::extend_heap(0x1000), 0u) << "no heap yet";
  GuestContext ctx = svc(0x01, {0, 0});
  EXPECT_EQ(ctx.x[0], 0u);
  EXPECT_EQ(ctx.x[1], kHeapBase);
  EXPECT_TRUE(heap_created());
  EXPECT_EQ(heap_host_committed(), 0u);
  EXPECT_EQ(vexa::kernel::guest_heap_size(), 0u);
  EXPECT_EQ(query(kHeapBase).type, 0u);
}

TEST(SetHeapSize, GrowAndShrinkFollowTheRegionMap) {
  ASSERT_EQ(set_heap(8 * kMiB), 0u);
  Record top = query(kHeapBase + 7 * kMiB);
  EXPECT_EQ(top.type, kStateHeap);
  EXPECT_EQ(top.permission, 3u);
  EXPECT_EQ(top.base, kHeapBase);
  EXPECT_EQ(top.size, 8 * kMiB);
  write_byte(kHeapBase + 7 * kMiB, 9);
  EXPECT_EQ(gauge("mem.heap_bytes"), static_cast<std::int64_t>(8 * kMiB));

  ASSERT_EQ(set_heap(6 * kMiB), 0u);
  EXPECT_EQ(query(kHeapBase + 7 * kMiB).type, 0u) << "the top 2 MiB are free";
  EXPECT_EQ(query(kHeapBase + 6 * kMiB - 1).type, kStateHeap);
  EXPECT_EQ(vexa::kernel::guest_heap_size(), 6 * kMiB);
  ASSERT_EQ(set_heap(8 * kMiB), 0u);
  EXPECT_EQ(query(kHeapBase + 7 * kMiB).type, kStateHeap);
  write_byte(kHeapBase + 7 * kMiB, 1);  // access is back
}

TEST(SetHeapSize, AboveFourGiBOnlyOnTheNewerModel) {
  vexa::testing::set_console_model(1);
  GuestContext ctx = svc(0x01, {0, 0x1'0020'0000});
  EXPECT_EQ(ctx.x[0], 0u);
  EXPECT_EQ(vexa::kernel::guest_heap_size(), 0x1'0020'0000u);
  vexa::testing::set_console_model(0);
}

TEST(HeapGrow, ExtendsOnTopOfTheGuestHeap) {
  ASSERT_EQ(set_heap(2 * kMiB), 0u);
  LogCapture log;
  const std::uint64_t at = heap_grow(5000);
  EXPECT_EQ(at, kHeapBase + 2 * kMiB);
  EXPECT_EQ(vexa::kernel::guest_heap_size(), 2 * kMiB + 0x2000);
  write_byte(at + 0x1FFF, 1);
  EXPECT_EQ(query(at).type, kStateHeap);
  EXPECT_EQ(heap_grow(heap_reserved_size()), 0u);
  EXPECT_EQ(log.count("heap extend by"), 1u);
  EXPECT_EQ(log.count("section are already in use"), 1u);
  // SetHeapSize measures from the extended size.
  EXPECT_EQ(set_heap(4 * kMiB), 0u);
  EXPECT_EQ(read_byte(at + 0x1FFF), 1);
}

TEST(PermissionLock, LockedCodeDataRefusesChanges) {
  make_code_data(kModule, 0x4000);
  EXPECT_EQ(svc(0x03, {kModule, 0x2000, 0x18, 0x18}).x[0], 0u);
  EXPECT_EQ(query(kModule).attribute, 0x10u);
  EXPECT_EQ(svc(0x03, {kModule, 0x2000, 0x18, 0x18}).x[0], 0xD401u);
  EXPECT_EQ(svc(0x03, {kModule + 0x1000, 0x2000, 0x10, 0x10}).x[0], 0xD401u) << "overlaps the lock";
  EXPECT_EQ(svc(0x02, {kModule, 0x1000, 1}).x[0], 0xD401u);
  EXPECT_EQ(svc(0x02, {kModule + 0x2000, 0x2000, 1}).x[0], 0u) << "outside the lock";
  EXPECT_EQ(query(kModule + 0x3000).permission, 1u);
  // A module mapping over it drops the lock.
  vexa::kernel::mark_module_memory(kModule, 0x2000, 3, kStateCodeData);
  EXPECT_EQ(query(kModule).attribute, 0u);
  EXPECT_EQ(svc(0x02, {kModule, 0x1000, 1}).x[0], 0u);
}

TEST(SetMemoryPermission, ReadOnlyHeapPageFaultsOnWrite) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_EQ(set_heap(2 * kMiB), 0u);
  EXPECT_EQ(svc(0x02, {kHeapBase + 0x1000, 0x1000, 1}).x[0], 0u);
  EXPECT_EQ(query(kHeapBase + 0x1000).permission, 1u);
  EXPECT_EQ(read_byte(kHeapBase + 0x1000), 0);
  EXPECT_EXIT(
      {
        vexa::platform::set_fault_handler(vexa::platform::FaultSlot::kCrash, crash_slot, nullptr);
        write_byte(kHeapBase + 0x1000, 1);
        _exit(0);
      },
      testing::ExitedWithCode(42), "");
  EXPECT_EQ(svc(0x02, {kHeapBase + 0x1000, 0x1000, 3}).x[0], 0u);
  write_byte(kHeapBase + 0x1000, 1);
  EXPECT_EQ(svc(0x02, {kHeapBase + 4 * kMiB, 0x1000, 1}).x[0], 0xD401u) << "beyond the guest heap";
}

TEST(MapMemory, MirrorsHeapIntoTheStackRegionAndBack) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_EQ(set_heap(2 * kMiB), 0u);
  const std::uint64_t src = kHeapBase + 0x10000, size = 0x8000;
  for (std::uint64_t i = 0; i < size; i += 0x100) write_byte(src + i, static_cast<std::uint8_t>(i >> 8));

  LogCapture log;
  ASSERT_EQ(svc(0x04, {kStackDst, src, size}).x[0], 0u);
  for (std::uint64_t i = 0; i < size; i += 0x100) ASSERT_EQ(read_byte(kStackDst + i), static_cast<std::uint8_t>(i >> 8));
  Record dst = query(kStackDst);
  EXPECT_EQ(dst.type, kStateStack);
  EXPECT_EQ(dst.permission, 3u);
  EXPECT_EQ(query(src).permission, 0u);
  EXPECT_EQ(query(src).type, kStateHeap);
  EXPECT_EQ(gauge("mem.maps"), 1);
  EXPECT_EQ(gauge("mem.map_bytes"), static_cast<std::int64_t>(size));
  EXPECT_EXIT(
      {
        vexa::platform::set_fault_handler(vexa::platform::FaultSlot::kCrash, crash_slot, nullptr);
        (void)read_byte(src + 5);
        _exit(0);
      },
      testing::ExitedWithCode(42), "")
      << "the source is inaccessible while mirrored";

  EXPECT_EQ(svc(0x04, {kStackDst, kHeapBase + 0x40000, 0x1000}).x[0], 0xD401u);
  EXPECT_TRUE(log.has_text("MapMemory (destination in use) returned 0xD401 (args 7c10000000, 7800040000, 1000)"));
  EXPECT_EQ(svc(0x04, {kHeapBase + 0x80000, kHeapBase + 0x40000, 0x1000}).x[0], 0xD401u) << "not in the stack region";
  EXPECT_EQ(svc(0x04, {kStackDst + 0x100000, kHeapBase + 4 * kMiB, 0x1000}).x[0], 0xD401u) << "source beyond the heap";

  write_byte(kStackDst + 0x100, 0xAB);
  write_byte(kStackDst + 0x7F00, 0xCD);
  EXPECT_EQ(svc(0x05, {kStackDst + 0x2000, src + 0x2000, 0x2000}).x[0], 0xD401u) << "a middle part";
  EXPECT_EQ(svc(0x05, {kStackDst, src, 0x4000}).x[0], 0u);
  EXPECT_EQ(read_byte(src + 0x100), 0xAB);
  EXPECT_EQ(query(kStackDst).type, 0u);
  EXPECT_EQ(query(src).permission, 3u);
  EXPECT_EQ(gauge("mem.map_bytes"), 0x4000);
  EXPECT_EQ(svc(0x05, {kStackDst + 0x4000, src + 0x4000, 0x4000}).x[0], 0u);
  EXPECT_EQ(read_byte(src + 0x7F00), 0xCD);
  EXPECT_EQ(query(src + 0x4000).permission, 3u);
  EXPECT_EQ(gauge("mem.maps"), 0);
  EXPECT_EQ(svc(0x05, {kStackDst, src, 0x1000}).x[0], 0xD401u) << "nothing left to unmap";
}

TEST(GetInfo, CallerThreadFacts) {
  const std::uint32_t handle = vexa::kernel::adopt_main_thread(0x10000, "main");
  ASSERT_NE(handle, 0u);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
  volatile std::uint64_t spin = 0;
  while (std::chrono::steady_clock::now() < end) spin = spin + 1;
  GuestContext cpu = svc(0x29, {0, 25, 0xFFFF8000, ~std::uint64_t{0}});
  EXPECT_EQ(cpu.x[0], 0u);
  EXPECT_GT(cpu.x[1], 0u);
  const std::int32_t ideal = vexa::kernel::current_kthread()->ideal_core;
  GuestContext other = svc(0x29, {0, 25, 0xFFFF8000, static_cast<std::uint64_t>((ideal + 1) % 8)});
  EXPECT_EQ(other.x[0], 0u);
  EXPECT_EQ(other.x[1], 0u);
  GuestContext by_handle = svc(0x29, {0, 25, handle, static_cast<std::uint64_t>(ideal)});
  EXPECT_EQ(by_handle.x[0], 0u);
  EXPECT_GT(by_handle.x[1], 0u);

  GuestContext tid = svc(0x25, {0, 0xFFFF8000});
  EXPECT_EQ(tid.x[0], 0u);
  EXPECT_EQ(tid.x[1], vexa::kernel::current_kthread()->id);

  GuestContext page = svc(0x29, {0, 20, 0, 0});
  ASSERT_EQ(page.x[0], 0u);
  EXPECT_GE(page.x[1], kKernelBase);
  EXPECT_EQ(page.x[1] % 0x1000, 0u);
  EXPECT_EQ(svc(0x29, {0, 20, 0, 0}).x[1], page.x[1]) << "the page is cached";
  vexa::kernel::end_main_thread();
}

TEST(MapMemory, PhasesAreProfilerEventsWhileTracing) {
  ASSERT_EQ(set_heap(64 * kMiB), 0u);
  vexa::prof::trace_on.store(true);
  // 48 MiB: long enough to pass the 1 ms mark for the page count zone.
  ASSERT_EQ(svc(0x04, {kStackDst, kHeapBase, 48 * kMiB}).x[0], 0u);
  vexa::prof::trace_on.store(false);
  std::vector<std::string> names;
  std::uint32_t pages = 0;
  for (const auto& e : vexa::standin::prof_events()) {
    names.emplace_back(vexa::standin::prof_zone_name(e.zone));
    if (names.back() == "MapMemory.pages") pages = e.value;
  }
  for (const char* phase : {"mm.lock", "mm.checks", "mm.commit", "mm.memcpy", "mm.protect", "mm.vmset"})
    EXPECT_EQ(std::count(names.begin(), names.end(), phase), 1) << phase;
  EXPECT_EQ(pages, 48 * kMiB / 0x1000);
  ASSERT_EQ(svc(0x05, {kStackDst, kHeapBase, 48 * kMiB}).x[0], 0u);
}

// The record must lie in guest memory the call may write.
TEST(QueryMemory, WritesTheFortyByteRecord) {
  const std::uint64_t record = vexa::mem::alloc_kernel(0x1000, 0x1000);
  ASSERT_NE(record, 0u);
  vexa::mem::mark_region(0x7100000000ull, 0x4000, vexa::mem::kStateCode, 5);
  struct Expect {
    std::uint64_t query, base, size;
    std::uint32_t type, permission;
  };
  const Expect cases[] = {
      {0x7100001234ull, 0x7100000000ull, 0x4000, vexa::mem::kStateCode, 5},
      {0x7000000000ull, 0, 0x7100000000ull, 0, 0},                                // the gap below
      {0x7100004000ull, 0x7100004000ull, 0x8000000000ull - 0x7100004000ull, 0, 0},  // the gap above
  };
  for (const Expect& e : cases) {
    auto* out = reinterpret_cast<std::uint8_t*>(record);
    std::memset(out, 0xEE, 48);
    GuestContext ctx = svc(0x06, {record, 0x55, e.query});
    ASSERT_EQ(ctx.x[0], 0u);
    EXPECT_EQ(ctx.x[1], 0u);
    std::uint64_t base = 0, size = 0;
    std::uint32_t words[6];
    std::memcpy(&base, out, 8);
    std::memcpy(&size, out + 8, 8);
    std::memcpy(words, out + 16, 24);
    EXPECT_EQ(base, e.base) << std::hex << e.query;
    EXPECT_EQ(size, e.size) << std::hex << e.query;
    EXPECT_EQ(words[0], e.type);
    EXPECT_EQ(words[1], 0u);
    EXPECT_EQ(words[2], e.permission);
    EXPECT_EQ(words[3] | words[4] | words[5], 0u);
    EXPECT_EQ(out[40], 0xEE) << "the record is exactly 40 bytes";
  }
  EXPECT_EQ(svc(0x06, {0, 0, 0x7100000000ull}).x[0], 0xCC01u);
}

