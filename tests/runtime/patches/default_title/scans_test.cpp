// The default title's delta and object scans over a fake main whose data
// pages are kernel-region memory, and the period getter's caller log.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "patches/guest_probes.h"
#include "abi/hooks.h"
#include "kernel/address_space.h"
#include "runtime/patches/log_capture.h"

using title_test::LogCapture;

namespace {

template <typename T>
T& at(std::uint64_t address) {
  return *reinterpret_cast<T*>(address);
}

// Only main's pages from +0x1171000 to +0x11d1000 are mapped: the start of
// the data scan, the data/bss border at +0x11c88e8 and the object pointer.
std::uint64_t fake_main() {
  vexa::mem::InitOptions o;
  EXPECT_TRUE(vexa::mem::init(o));
  const std::uint64_t data = vexa::mem::alloc_kernel(0x60000, 0x1000);
  EXPECT_NE(data, 0u);
  return data - 0x1171000;
}

TEST(Scans, DeltaScanFindsFrameDeltasInDataAndBss) {
  LogCapture log;
  const std::uint64_t main = fake_main();
  struct Case {
    std::uint64_t offset;
    float value;
    bool hit;
  } cases[] = {{0x1171000, 1.0f / 60, true},  {0x1171010, 1.0f / 30, true},   {0x1171020, 0.0149f, false},
               {0x1171030, 0.0182f, false},   {0x1171040, 0.025f, false},    {0x11c88e0, 1.0f / 60, true},
               {0x11c88e8, 0.033f, true},     {0x11d0ffc, 0.016f, true}};
  for (const Case& c : cases) at<float>(main + c.offset) = c.value;
  vexa::patches::delta_scan(main);
  for (const Case& c : cases) {
    char text[64];
    std::snprintf(text, sizeof text, "0x%llx = ", static_cast<unsigned long long>(main + c.offset));
    EXPECT_EQ(log.count(text), c.hit ? 1u : 0u) << std::hex << c.offset << "\n" << log.all();
  }
  char data[80], bss[80];
  std::snprintf(data, sizeof data, "delta scan: data 0x%llx = 0.016667", static_cast<unsigned long long>(main + 0x11c88e0));
  std::snprintf(bss, sizeof bss, "delta scan: bss 0x%llx = 0.033000", static_cast<unsigned long long>(main + 0x11c88e8));
  EXPECT_TRUE(log.has(data)) << log.all();
  EXPECT_TRUE(log.has(bss)) << log.all();
  EXPECT_TRUE(log.has("delta scan done: 5 hits")) << log.all();
}

TEST(Scans, DeltaScanStopsAfter120Hits) {
  LogCapture log;
  const std::uint64_t main = fake_main();
  for (int i = 0; i < 200; ++i) at<float>(main + 0x1171000 + 4 * i) = 0.016f;
  vexa::patches::delta_scan(main);
  EXPECT_EQ(log.count("delta scan: data"), 120u);
  EXPECT_TRUE(log.has("delta scan done: 120 hits"));
}

TEST(Scans, ObjectScanListsNeighbouringUnitFloats) {
  LogCapture log;
  const std::uint64_t main = fake_main();
  const std::uint64_t object = vexa::mem::alloc_kernel(16 * 1024, 16);
  at<float>(object + 0x10) = 1.0f;
  at<float>(object + 0x14) = 1.0f;
  at<float>(object + 0x18) = 1.0f;
  at<float>(object + 0x40) = 1.0f;
  at<std::uint64_t>(main + 0x11c5378) = object;
  vexa::patches::object_scan(main);
  EXPECT_TRUE(log.has("obj scan: two 1.0 floats at +0x10 and +0x14")) << log.all();
  EXPECT_TRUE(log.has("obj scan: two 1.0 floats at +0x14 and +0x18"));
  EXPECT_EQ(log.count("obj scan: two 1.0"), 2u);
  EXPECT_TRUE(log.has("obj scan done"));

  // An unreadable object is named, not followed.
  at<std::uint64_t>(main + 0x11c5378) = 0x6000000000ull;
  vexa::patches::object_scan(main);
  EXPECT_TRUE(log.has("] = 0x6000000000"));
  EXPECT_EQ(log.count("obj scan: two 1.0"), 2u);
  EXPECT_EQ(log.count("obj scan done"), 2u);

  // A main whose pointer word is not mapped: one line, nothing read.
  const std::size_t before = log.lines.size();
  vexa::patches::object_scan(0x6000000000ull);
  EXPECT_EQ(log.lines.size(), before + 1);
  EXPECT_TRUE(log.has("is not readable"));
}

TEST(Scans, PeriodProbeLogsEachNewCallerOnce) {
  setenv("VEXA_ZM4_PERIOD_PROBE", "1", 1);
  LogCapture log;
  const std::uint64_t main = 0x7100000000ull;
  vexa::patches::arm_scans_and_period_probe(main);
  GuestContext ctx{};
  for (std::uint64_t lr : {0x10ull, 0x20ull, 0x10ull, 0x30ull}) {
    ctx.x[30] = lr;
    EXPECT_EQ(nx_hook_entry(&ctx, main + 0x73a8f4), 0);
  }
  EXPECT_TRUE(log.has("period getter: new caller lr=0x10 (call #1)")) << log.all();
  EXPECT_TRUE(log.has("period getter: new caller lr=0x20 (call #2)"));
  EXPECT_TRUE(log.has("period getter: new caller lr=0x30 (call #4)"));
  EXPECT_EQ(log.count("new caller"), 3u);
  for (std::uint64_t lr = 0x100; lr < 0x200; ++lr) {
    ctx.x[30] = lr;
    nx_hook_entry(&ctx, main + 0x73a8f4);
  }
  EXPECT_EQ(log.count("new caller"), 64u) << "at most 64 callers are kept";
}

TEST(Scans, NothingArmedByDefault) {
  const std::uint64_t main = 0x7100000000ull;
  vexa::patches::arm_scans_and_period_probe(main);
  EXPECT_EQ(vexa::hooks::site_hook_count(main + 0x73a8f4, vexa::hooks::kEntry), 0u);
}

}  // namespace
