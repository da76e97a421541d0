// Watch-only probes: what they print and that they leave the guest alone.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "patches/guest_probes.h"
#include "abi/hooks.h"
#include "kernel/address_space.h"
#include "runtime/patches/log_capture.h"

using title_test::LogCapture;

namespace {

constexpr std::uint64_t kMain = 0x7100000000ull;

std::string stderr_of(std::uint64_t site, GuestContext ctx, bool mid) {
  testing::internal::CaptureStderr();
  const GuestContext before = ctx;
  EXPECT_EQ(mid ? nx_site_midhook(&ctx, site) : nx_hook_entry(&ctx, site), 0);
  EXPECT_EQ(std::memcmp(&before, &ctx, sizeof ctx), 0) << "a probe changes no register";
  return testing::internal::GetCapturedStderr();
}

TEST(Probes, SdkHeapAndMemoryManagerEntriesPrintEachCall) {
  const std::uint64_t sdk = 0x7200000000ull;
  vexa::patches::arm_sdk_heap_probes(sdk);
  vexa::patches::arm_memory_manager_probes(kMain);
  GuestContext ctx{};
  for (int i = 0; i < 6; ++i) ctx.x[i] = 0x10 + i;
  ctx.x[0] = 0x1234500000007ull;
  ctx.x[30] = 0x7100000abcull;
  struct Case {
    std::uint64_t site;
    bool mid;
    const char* text;
  } cases[] = {
      {sdk + 0x8f514, false, "heap impl: SetHeapSize(out=0x11 size=0x12)\n"},
      {sdk + 0x8f52c, true, "heap impl: svcSetHeapSize result=0x7\n"},
      {kMain + 0x77ef28, false, "MM: initialize(this=0x1234500000007)\n"},
      {kMain + 0x77f770, false, "MM: create(name=0x1234500000007)\n"},
      {kMain + 0x77ff84, false, "MM: create(h=0x7 size=0x11 name=0x12 type=0x15)\n"},
      {kMain + 0x77fc6c, false, "MM: create x0=0x1234500000007 x1=0x11 x2=0x12 x3=0x13 x4=0x14 x5=0x15\n"},
      {kMain + 0x77fb44, false, "MM: Region::initialize x0=0x1234500000007 x1=0x11 x2=0x12 x3=0x13 x4=0x14 x5=0x15\n"},
      {0x7100781798ull, false, "ml alloc: x0=1234500000007 x1=11 x2=12 x3=13 x4=14 lr=7100000abc\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stderr_of(c.site, ctx, c.mid), c.text);
    EXPECT_EQ(stderr_of(c.site, ctx, c.mid), c.text) << "every call";
  }
}

TEST(Probes, JobTraceReportsAJobWithoutCounterWithItsRecentWaits) {
  vexa::mem::InitOptions o;
  ASSERT_TRUE(vexa::mem::init(o));
  LogCapture log;
  vexa::patches::arm_job_trace_hooks(kMain);
  const std::uint64_t job = vexa::mem::alloc_kernel(256, 16), other = vexa::mem::alloc_kernel(256, 16);
  const std::uint64_t slot = vexa::mem::alloc_kernel(8, 8);
  *reinterpret_cast<std::uint8_t*>(job + 148) = 3;
  *reinterpret_cast<std::uint32_t*>(job + 176) = 5;
  *reinterpret_cast<std::uint32_t*>(slot) = 9;
  GuestContext wait{};
  wait.x[20] = 0x7e00000000ull;
  for (std::uint64_t j : {job, other, job}) {
    wait.x[19] = j;
    wait.x[24] = slot;
    stderr_of(kMain + 0xe8f298, wait, true);
  }
  *reinterpret_cast<std::uint32_t*>(slot) = 4;

  GuestContext missing{};
  missing.x[19] = job;
  missing.x[11] = slot;  // holds a count: nothing to report
  stderr_of(kMain + 0xe8e3d4, missing, true);
  EXPECT_FALSE(log.has("job trace:")) << log.all();
  missing.x[11] = 0;
  for (int i = 0; i < 6; ++i) stderr_of(kMain + 0xe8e3d4, missing, true);
  EXPECT_EQ(log.count("has counter slot 0x0 -> 0x0 (prio 3, b0 5 b4 0 c0 0, tid"), 4u) << "first 4 only\n" << log.all();
  char wait_line[128];
  std::snprintf(wait_line, sizeof wait_line, "wait-set 1 ago: slot 0x%llx value then 0x9, now 0x4",
                static_cast<unsigned long long>(slot));
  EXPECT_EQ(log.count(wait_line), 4u) << log.all();
  EXPECT_EQ(log.count("wait-set 3 ago"), 4u);
  EXPECT_EQ(log.count("wait-set 2 ago"), 0u) << "another job's wait";
}

TEST(Probes, JobTraceNeverFollowsAnUnreadableJob) {
  vexa::mem::InitOptions o;
  ASSERT_TRUE(vexa::mem::init(o));
  LogCapture log;
  vexa::patches::arm_job_trace_hooks(kMain);
  GuestContext missing{};
  missing.x[19] = 0x6000000000ull;
  missing.x[11] = 0x6000000100ull;
  stderr_of(kMain + 0xe8e3d4, missing, true);
  EXPECT_TRUE(log.has("job trace: job 0x6000000000 has counter slot 0x6000000100 -> 0x0 (prio -1, b0 4294967295 "
                      "b4 4294967295 c0 4294967295, tid"))
      << log.all();
}

TEST(Probes, Ns1EntryProbesLogArgumentsUpToTheirLimitsAndDumpLargeRegions) {
  vexa::mem::InitOptions o;
  ASSERT_TRUE(vexa::mem::init(o));
  // The game's handle table pointer lives at a fixed address of main.
  ASSERT_TRUE(vexa::mem::reserve_region(0x7100b80000ull, 0x10000, "main"));
  ASSERT_TRUE(vexa::mem::guest_commit(0x7100b80000ull, 0x10000, 2));
  const std::uint64_t table = vexa::mem::alloc_kernel(0x2020, 16), region = vexa::mem::alloc_kernel(256, 16);
  *reinterpret_cast<std::uint64_t*>(0x7100b8d328ull) = table;
  *reinterpret_cast<std::uint32_t*>(table + 0x2000) = 4;     // count
  *reinterpret_cast<std::uint32_t*>(table + 0x2010) = 0xff;  // mask
  const std::uint32_t d = 0x106 & 0xff;
  *reinterpret_cast<std::uint64_t*>(table + 16 * (d % 4)) = region;
  *reinterpret_cast<std::uint32_t*>(table + 16 * (d % 4) + 8) = d;
  *reinterpret_cast<std::uint64_t*>(region + 0xb0) = 0xb0b0;
  const std::uint64_t handle = vexa::mem::alloc_kernel(4, 4), name = vexa::mem::alloc_kernel(16, 16);
  *reinterpret_cast<std::uint32_t*>(handle) = 0x106;
  std::memcpy(reinterpret_cast<void*>(name), "Sys\x01tem", 8);

  setenv("ZM4_NS1_DUMP_MIN", "0x1000", 1);
  LogCapture log;
  vexa::patches::arm_ns1_entry_probes(kMain);
  GuestContext ctx{};
  ctx.x[0] = handle;
  ctx.x[1] = 0x800;  // below the dump size
  ctx.x[2] = name;
  ctx.x[4] = 0x6000000000ull;  // in the guest range but unreadable
  ctx.x[30] = 0x42;
  for (int i = 0; i < 8; ++i) stderr_of(kMain + 0x32d4bc, ctx, false);
  EXPECT_EQ(log.count("failing-virtual f_710032d4bc: h=262 x0="), 6u) << log.all();
  EXPECT_TRUE(log.has("x1=800[] x2=" + [&] {
    char b[32];
    std::snprintf(b, sizeof b, "%llx", static_cast<unsigned long long>(name));
    return std::string(b);
  }() + "[Sys.tem] x3=0 x4=6000000000[] x5=0 lr=42")) << log.all();
  EXPECT_FALSE(log.has("  region"));
  ctx.x[1] = 0x1000;
  for (int i = 0; i < 8; ++i) stderr_of(kMain + 0x6e9f44, ctx, false);
  EXPECT_EQ(log.count("log+stacktrace f_71006e9f44"), 8u);
  EXPECT_EQ(log.count("  region "), 8u);
  EXPECT_TRUE(log.has("+78=0 +a8=0 +b0=b0b0")) << log.all();
}

TEST(Probes, ModelProbePrintsRegistersWithFixedLengthPreviews) {
  vexa::mem::InitOptions o;
  ASSERT_TRUE(vexa::mem::init(o));
  const std::uint64_t text = vexa::mem::alloc_kernel(32, 16);
  std::memcpy(reinterpret_cast<void*>(text), "chr\0mdl", 7);
  testing::internal::CaptureStderr();
  vexa::patches::arm_model_probe(kMain);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "model probe armed (createMdl 0x7409ac, loadResource 0x1254)\n");
  GuestContext ctx{};
  ctx.x[0] = text;
  ctx.x[1] = 5;
  ctx.x[2] = 0x6000000000ull;  // outside the guest range: printed, not followed
  char want[200];
  std::snprintf(want, sizeof want, "model probe loadResource #0: x0=0x%llx [chr.mdl%s] x1=0x5 x2=0x6000000000 x3=0x0\n",
                static_cast<unsigned long long>(text), std::string(25, '.').c_str());
  EXPECT_EQ(stderr_of(kMain + 0x1254, ctx, false), want);
  EXPECT_NE(stderr_of(kMain + 0x7409ac, ctx, false).find("model probe createMdl #0:"), std::string::npos);
  for (int i = 1; i < 120; ++i) stderr_of(kMain + 0x1254, ctx, false);
  EXPECT_EQ(stderr_of(kMain + 0x1254, ctx, false), "") << "the first 120 calls only";
}

TEST(Probes, UiProbeLogsChangesOnly) {
  vexa::mem::InitOptions o;
  ASSERT_TRUE(vexa::mem::init(o));
  LogCapture log;
  vexa::patches::arm_ns1_ui_probe(kMain);
  EXPECT_TRUE(log.has("UI input probe armed at main+0x830b18 and main+0x6ac804 (ZM4_NS1_UI_PROBE)"));
  const std::uint64_t self = vexa::mem::alloc_kernel(256, 16), flags = vexa::mem::alloc_kernel(4, 4);
  auto& word = *reinterpret_cast<std::uint32_t*>(self + 4 * 40);  // the index pointer is unreadable: index 0
  GuestContext ui{};
  ui.x[0] = self;
  for (std::uint32_t w : {1u, 1u, 2u, 2u, 1u}) {
    word = w;
    stderr_of(kMain + 0x830b18, ui, false);
  }
  EXPECT_EQ(log.count("ui word: this="), 3u) << log.all();
  EXPECT_TRUE(log.has("idx=0 word=0x2 state+168=0x0 calls=3")) << log.all();
  GuestContext pad{};
  pad.x[1] = flags;
  for (std::uint32_t f : {0u, 0u, 4u}) {
    *reinterpret_cast<std::uint32_t*>(flags) = f;
    stderr_of(kMain + 0x6ac804, pad, false);
  }
  EXPECT_EQ(log.count("pad flags: entry="), 2u) << log.all();
  EXPECT_TRUE(log.has("flags=0x4"));
}

}  // namespace
