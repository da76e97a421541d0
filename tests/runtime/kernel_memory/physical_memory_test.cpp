#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <string>

#include "config/settings.h"
#include "diag/gauges.h"
#include "kernel/address_space.h"
#include "kernel/region_map.h"
#include "../kernel/log_capture.h"
#include "memory_test_support.h"
#include "platform/vm.h"

using memtest::read_byte;
using memtest::svc;
using memtest::write_byte;
using namespace vexa::mem;

namespace {

constexpr std::uint64_t kPhys = 0x63'0000'0000ull;
constexpr std::uint64_t kGranule = 0x10000;

std::int64_t physical_bytes() {
  for (const auto& [n, v] : vexa::diag::snapshot_gauges())
    if (n == "mem.physical_bytes") return v;
  return -1;
}

bool host_free(std::uint64_t address, std::uint64_t size) { return vexa::platform::range_free(address, size, nullptr); }

bool thread_named(const std::string& name) {
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return false;
  bool found = false;
  while (dirent* e = readdir(dir)) {
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string text;
    if (std::getline(comm, text) && text == name) found = true;
  }
  closedir(dir);
  return found;
}

}  // namespace

TEST(PhysicalMemory, RefusesRangesOutsideTheMapRegion) {
  LogCapture log;
  EXPECT_EQ(svc(0x2C, {0x80'0000'0000ull, kGranule}).x[0], 0xD401u);
  EXPECT_TRUE(log.has_text("MapPhysicalMemory (outside the map region) returned 0xD401 (args 8000000000, 10000, 0)"));
  EXPECT_EQ(svc(0x2C, {kThunkWindowBase + 0x20000, kGranule}).x[0], 0xD401u) << "the HLE thunk window";
  EXPECT_EQ(svc(0x2C, {kThunkWindowBase - kGranule, 2 * kGranule}).x[0], 0xD401u) << "touching the thunk window";
  EXPECT_EQ(svc(0x2C, {kThunkWindowBase + kThunkWindowSize - 0x1000, 0x2000}).x[0], 0xD401u);
  EXPECT_EQ(svc(0x2C, {kPhys + 0x800, 0x1000}).x[0], 0xCC01u);
  EXPECT_EQ(svc(0x2C, {kPhys, 0x1800}).x[0], 0xCA01u);
  EXPECT_EQ(svc(0x2D, {0x80'0000'0000ull, kGranule}).x[0], 0xD401u);
  vexa::config::set("memory", "app_memory_mb", "1");
  EXPECT_EQ(svc(0x2C, {kPhys, 2 << 20}).x[0], 0xD001u);
  EXPECT_TRUE(log.has_text("MapPhysicalMemory (system resource exhausted) returned 0xD001 (args 6300000000, 200000, 0)"));
}

TEST(PhysicalMemory, PagesCommitOnceAndGranulesGoBackWhenEmpty) {
  ASSERT_EQ(svc(0x2C, {kPhys, 0x2000}).x[0], 0u);
  EXPECT_EQ(physical_bytes(), 0x2000);
  write_byte(kPhys + 0x1000, 7);
  EXPECT_EQ(query_region(kPhys).state, kStateAlias);
  EXPECT_EQ(query_region(kPhys + 0x2000).state, kStateFree);
  ASSERT_EQ(svc(0x2C, {kPhys, kGranule}).x[0], 0u) << "the granule is reserved once, not again";
  EXPECT_EQ(physical_bytes(), static_cast<std::int64_t>(kGranule));
  EXPECT_EQ(read_byte(kPhys + 0x1000), 7) << "mapped pages are not new";
  write_byte(kPhys + 0xF000, 1);

  // Three pages of another granule: one goes alone, then the granule goes.
  const std::uint64_t g = kPhys + kGranule;
  ASSERT_EQ(svc(0x2C, {g, 0x3000}).x[0], 0u);
  ASSERT_EQ(svc(0x2D, {g + 0x1000, 0x1000}).x[0], 0u);
  EXPECT_EQ(query_region(g + 0x1000).state, kStateFree);
  EXPECT_EQ(query_region(g).state, kStateAlias);
  EXPECT_FALSE(host_free(g, kGranule)) << "the granule is still reserved";
  ASSERT_EQ(svc(0x2D, {g, 0x3000}).x[0], 0u);
  EXPECT_TRUE(host_free(g, kGranule));
  EXPECT_EQ(query_region(g).state, kStateFree);
  EXPECT_EQ(physical_bytes(), static_cast<std::int64_t>(kGranule));
  ASSERT_EQ(svc(0x2D, {kPhys, kGranule}).x[0], 0u);
  EXPECT_EQ(physical_bytes(), 0);
  EXPECT_TRUE(host_free(kPhys, kGranule));
}

TEST(PhysicalMemory, RefusesAGranuleHoldingASharedWindow) {
  GuestContext created = svc(0x50, {0, 0x1000});
  const std::uint64_t window = kPhys + 0x40000;
  ASSERT_EQ(svc(0x13, {created.x[1], window, 0x1000, 3}).x[0], 0u);
  LogCapture log;
  EXPECT_EQ(svc(0x2C, {window + 0x8000, 0x1000}).x[0], 0xD401u);
  EXPECT_EQ(log.count("MapPhysicalMemory: 6300040000 is not host-free (asked 6300048000+1000; host block 0x6300040000"),
            1u);
  EXPECT_TRUE(log.has_text("MapPhysicalMemory (range holds other memory) returned 0xD401 (args 6300048000, 1000, 0)"));
  EXPECT_EQ(svc(0x2D, {window, 0x1000}).x[0], 0xD401u) << "shared pages are not physical memory";
}

TEST(PhysicalMemory, LargeUnmapsReleaseInTheBackground) {
  const std::uint64_t size = 4 << 20;
  ASSERT_EQ(svc(0x2C, {kPhys, size}).x[0], 0u);
  write_byte(kPhys + size - 1, 3);
  ASSERT_EQ(svc(0x2D, {kPhys, size}).x[0], 0u);
  EXPECT_TRUE(memtest::eventually([] { return thread_named("vamm-release"); }));
  // A new mapping waits until those releases are done.
  ASSERT_EQ(svc(0x2C, {kPhys, size}).x[0], 0u);
  EXPECT_EQ(read_byte(kPhys + size - 1), 0);
  ASSERT_EQ(svc(0x2D, {kPhys, size}).x[0], 0u);
  EXPECT_TRUE(memtest::eventually([&] { return host_free(kPhys, size); }));
}

TEST(PhysicalMemory, RunsOfGranulesKeepTheirReservation) {
  vexa::config::set("memory", "vamm_ww_runs", "1");
  ASSERT_EQ(svc(0x2C, {kPhys, 4 * kGranule}).x[0], 0u);
  ASSERT_EQ(svc(0x2D, {kPhys + kGranule, 2 * kGranule}).x[0], 0u);
  EXPECT_FALSE(host_free(kPhys + kGranule, kGranule)) << "the run still holds its reservation";
  ASSERT_EQ(svc(0x2C, {kPhys + kGranule, 2 * kGranule}).x[0], 0u) << "granules of the run map again in place";
  write_byte(kPhys + 2 * kGranule, 1);
  ASSERT_EQ(svc(0x2D, {kPhys, 4 * kGranule}).x[0], 0u);
  EXPECT_TRUE(host_free(kPhys, 4 * kGranule));
}
