// The launcher probe: counted sites, the scheduler's remembered values in the
// report, the memory-manager and debug entries, and the sleep bypass.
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

constexpr std::uint64_t kMain = 0x7100000000ull;

std::string arm() {
  vexa::mem::InitOptions o;
  EXPECT_TRUE(vexa::mem::init(o));
  testing::internal::CaptureStderr();
  vexa::patches::arm_launcher_probe(kMain);
  return testing::internal::GetCapturedStderr();
}

std::string report(int seconds) {
  testing::internal::CaptureStderr();
  vexa::patches::launcher_probe_report(seconds);
  return testing::internal::GetCapturedStderr();
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(LauncherProbe, CountsAndSchedulerReport) {
  const std::string armed = arm();
  EXPECT_TRUE(contains(armed, "launcher probe armed (16 sites)\n")) << armed;
  EXPECT_FALSE(contains(armed, "microthread sleep bypassed"));
  GuestContext ctx{};
  ctx.x[0] = 0x5000;
  ctx.x[1] = 0x6000;
  ctx.x[2] = 0x7000;
  for (std::uint64_t offset : {0x658ull, 0x658ull, 0x7570d4ull, 0x756ef4ull, 0x756728ull, 0x1fc0ull}) {
    GuestContext c = ctx;
    EXPECT_EQ(nx_hook_entry(&c, kMain + offset), 0) << std::hex << offset;
    EXPECT_EQ(c.x[0], 0x5000u) << "watching only";
  }
  ctx.x[1] = 0x6100;
  nx_hook_entry(&ctx, kMain + 0x7570d4);
  nx_hook_entry(&ctx, kMain + 0x7570d4);

  const std::string first = report(1);
  EXPECT_TRUE(contains(first, "launcher probe t=1s: FW::update=2 Scn::createMdl=0 MT::update=3 MT::tail=0 MT::sleep=1 "
                              "MT::switchThread=1 "))
      << first;
  EXPECT_TRUE(contains(first, " App::wkRender=0 App::wkUpdate=1\n")) << first;
  EXPECT_FALSE(contains(first, "group probe:")) << "groups only at 8 s and 16 s";
  const std::string eighth = report(8);
  EXPECT_TRUE(contains(eighth, "group probe: manager 0x5000, update groups 0x6000 0x6100\n")) << eighth;
  EXPECT_TRUE(contains(eighth, "group probe: switches 1 (last 0x6000 -> 0x7000)")) << eighth;
  EXPECT_TRUE(contains(eighth, "group probe: manager slots unreadable")) << eighth;
}

TEST(LauncherProbe, MicroThreadScanReadsOnlyGuestMemory) {
  arm();
  const std::uint64_t mt = vexa::mem::alloc_kernel(64, 16), stack = vexa::mem::alloc_kernel(16, 16);
  *reinterpret_cast<std::uint32_t*>(mt + 40) = 7;
  *reinterpret_cast<float*>(stack + 12) = 0.5f;
  GuestContext ctx{};
  ctx.x[27] = mt;
  ctx.sp = stack;
  testing::internal::CaptureStderr();
  EXPECT_EQ(nx_site_midhook(&ctx, kMain + 0x7571fc), 0);
  ctx.x[27] = 0x6000000000ull;
  ctx.sp = 0x6000000000ull;
  EXPECT_EQ(nx_site_midhook(&ctx, kMain + 0x7571fc), 0);
  for (int i = 0; i < 45; ++i) nx_site_midhook(&ctx, kMain + 0x7571fc);
  const std::string out = testing::internal::GetCapturedStderr();
  char want[96];
  std::snprintf(want, sizeof want, "mt scan #0: mt=0x%llx frames=7 elapsed=0.500000\n", static_cast<unsigned long long>(mt));
  EXPECT_TRUE(contains(out, want)) << out;
  EXPECT_TRUE(contains(out, "mt scan #1: mt=0x6000000000 frames=0 elapsed=0.000000\n")) << out;
  EXPECT_TRUE(contains(out, "mt scan #39:"));
  EXPECT_FALSE(contains(out, "mt scan #40:")) << "the first 40 calls only";
}

TEST(LauncherProbe, MemoryManagerDebugEntriesAndSleepBypass) {
  setenv("ZM4_TRACE_MEMMGR", "1", 1);
  setenv("VEXA_DEBUG_ENTRY", "0x7200000000,0x7200000010", 1);
  setenv("ZM4_SKIP_MT_SLEEP", "1", 1);
  LogCapture log;
  EXPECT_TRUE(contains(arm(), "microthread sleep bypassed (ZM4_SKIP_MT_SLEEP)\n"));
  const std::uint64_t handle = vexa::mem::alloc_kernel(4, 4), name = vexa::mem::alloc_kernel(16, 16);
  *reinterpret_cast<std::uint32_t*>(handle) = 9;
  std::memcpy(reinterpret_cast<void*>(name), "heap\x01", 6);
  GuestContext ctx{};
  ctx.x[0] = handle;
  ctx.x[1] = 0xfffff;  // below 1 MiB: not logged
  ctx.x[2] = 0x1000;
  ctx.x[30] = 0xab7100001234ull;
  nx_hook_entry(&ctx, kMain + 0x781798);
  ctx.x[1] = 0x200000;
  nx_hook_entry(&ctx, kMain + 0x781798);
  EXPECT_EQ(log.count("mtl::MemManager::allocate("), 1u) << log.all();
  EXPECT_TRUE(log.has("mtl::MemManager::allocate(handle 9, size 0x200000 = 2048 KB, align 0x1000, from 0x7100001234)"))
      << log.all();
  ctx.x[2] = name;
  nx_hook_entry(&ctx, kMain + 0x77fc6c);
  ctx.x[2] = 0x6000000000ull;
  nx_hook_entry(&ctx, kMain + 0x77ff84);
  EXPECT_TRUE(log.has("mtl::MemManager::create(heap.) size 0x200000 = 2048 KB  from 0x7100001234")) << log.all();
  EXPECT_TRUE(log.has("mtl::MemManager::create(?) size 0x200000")) << log.all();

  ctx.x[0] = 1;
  EXPECT_EQ(nx_hook_entry(&ctx, 0x7200000010ull), 0);
  EXPECT_TRUE(log.has("entry f_7200000010: x0=1 x1=200000 x2=6000000000 x3=0 lr=ab7100001234")) << log.all();
  for (int i = 0; i < 70; ++i) nx_hook_entry(&ctx, 0x7200000000ull);
  EXPECT_EQ(log.count("entry f_"), 64u) << "64 calls over all listed entries";

  ctx.x[0] = 5;
  EXPECT_EQ(nx_hook_entry(&ctx, kMain + 0x756ef4), 1);
  EXPECT_EQ(ctx.x[0], 0u);
  EXPECT_TRUE(contains(report(2), " MT::sleep=1 ")) << "the bypassed sleep is still counted";
}

}  // namespace
