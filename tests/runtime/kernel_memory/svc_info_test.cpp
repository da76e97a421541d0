#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <pthread.h>

#include "runtime/support/console_model.h"
#include "config/settings.h"
#include "kernel/kthread.h"
#include "kernel/svc_info.h"
#include "kernel/svc_memory.h"
#include "../kernel/log_capture.h"
#include "memory_test_support.h"

using memtest::svc;

namespace {

constexpr std::uint64_t kAllOnes = ~std::uint64_t{0};

struct InfoCase {
  std::uint32_t type;
  std::uint64_t sub;
  std::uint64_t value;
  std::uint64_t result;
};

}  // namespace

TEST(GetInfo, AnswersTheTable) {
  vexa::config::set("process", "entropy_seed", "0x1234567890ABCDEF");
  vexa::config::set("process", "program_id", "0x0100ABCD12340000");
  vexa::config::set("title", "system_resource_size", "0x2000000");
  const std::uint64_t seed = 0x1234567890ABCDEFull;
  const InfoCase cases[] = {
      {0, 0, 0x7, 0},  // three application cores by default
      {1, 0, 0x0FFFFFFFF0000000ull, 0},
      {3, 5, 0x2000000000ull, 0},
      {4, 0, 0x7800000000ull, 0},
      {5, 0, 0x300000000ull, 0},
      {6, 0, 0xCD500000ull, 0},
      {21, 0, 0xCD500000ull, 0},
      {7, 0, 0x4000000, 0},
      {22, 0, 0x4000000, 0},
      {8, 0, 0, 0},
      {38, 3, 0, 0},
      {11, 0, seed, 0},
      {11, 1, seed ^ 0x9E3779B97F4A7C15ull, 0},
      {11, 7, seed ^ (7 * 0x9E3779B97F4A7C15ull), 0},
      {11, 8, 0, 0xE801},
      {12, 0, 0x8000000, 0},
      {13, 0, 0x7FF8000000ull, 0},
      {14, 0, 0x7C00000000ull, 0},
      {15, 0, 0x100000000ull, 0},
      {16, 0, 0x2000000, 0},
      {18, 0, 0x0100ABCD12340000ull, 0},
      {19, 0, 0, 0xE801},
      {23, 0, 1, 0},
      {28, 0, 0, 0},
      {28, 5, 0, 0xE801},
      {29, 0, 0x7200000000ull, 0},
      {29, 1, 0, 0xE801},
      {30, 0, 0x100000000ull, 0},
      {30, 2, 0, 0xE801},
      {33, 0, 4096, 0},
      {36, 0, 0x8000000000ull, 0},
      {0x1234, 0, 0, 0xE801},
  };
  LogCapture log;
  for (const InfoCase& c : cases) {
    GuestContext ctx = svc(0x29, {0, c.type, 0, c.sub});
    EXPECT_EQ(ctx.x[0], c.result) << "type " << c.type << " sub " << c.sub;
    EXPECT_EQ(ctx.x[1], c.value) << "type " << c.type << " sub " << c.sub;
  }
  EXPECT_TRUE(log.has_text("svcGetInfo: unknown type 19 sub 0"));
  EXPECT_TRUE(log.has_text("GetInfo type 11 handle 0 sub 8 -> rc 0xE801 value 0x0"));
}

TEST(GetInfo, CoreMaskFollowsTheConfiguredCores) {
  vexa::config::set("sched", "app_cores", "4");
  GuestContext ctx = svc(0x29, {0, 0, 0, 0});
  EXPECT_EQ(ctx.x[0], 0u);
  EXPECT_EQ(ctx.x[1], 0xFu);
}

TEST(GetInfo, ApplicationMemoryFromTheSettingAndTheConsoleModel) {
  EXPECT_EQ(svc(0x29, {0, 6, 0, 0}).x[1], 0xCD500000u);
  vexa::testing::set_console_model(1);
  EXPECT_EQ(svc(0x29, {0, 6, 0, 0}).x[1], 0x2A0000000u);
  vexa::config::set("memory", "app_memory_mb", "4096");
  EXPECT_EQ(svc(0x29, {0, 6, 0, 0}).x[1], 0x100000000u);
  GuestContext limit = svc(0x30, {0, 0, 0});
  EXPECT_EQ(limit.x[0], 0u);
  EXPECT_EQ(limit.x[1], 0x100000000u);
  vexa::testing::set_console_model(0);
}

TEST(GetInfo, ThreadCpuTimeWithoutAGuestThread) {
  // Handle 0 names the caller, which has no guest thread here: a bad handle.
  EXPECT_EQ(svc(0x29, {0, 25, 0, kAllOnes}).x[0], 0xE401u);
  // The pseudo-handle is accepted; with no thread behind it the value is 0.
  GuestContext pseudo = svc(0x29, {0, 25, 0xFFFF8000, kAllOnes});
  EXPECT_EQ(pseudo.x[0], 0u);
  EXPECT_EQ(pseudo.x[1], 0u);
  EXPECT_EQ(svc(0x29, {0, 0xF0000002, 0xFFFF8000, 9}).x[0], 0xE801u);
}

TEST(GetInfo, ThreadCpuTicksGrowWithWork) {
  const auto cpu_ns = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  };
  const std::uint64_t before = vexa::kernel::thread_cpu_ticks(pthread_self());
  // Spin for 30 ms of this thread's own processor time, however busy the
  // machine is (bounded by 10 s of wall time).
  const std::int64_t start = cpu_ns();
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  volatile std::uint64_t spin = 0;
  while (cpu_ns() - start < 30'000'000 && std::chrono::steady_clock::now() < give_up) spin = spin + 1;
  const std::uint64_t after = vexa::kernel::thread_cpu_ticks(pthread_self());
  // 30 ms at 19.2 MHz is 576,000 ticks.
  EXPECT_GT(after - before, 400'000u);
  EXPECT_EQ(vexa::kernel::thread_cpu_ticks(pthread_t{}), 0u);
}

TEST(GetSystemInfo, AnswersTheTable) {
  struct Case {
    std::uint32_t type;
    std::uint64_t sub, value, result;
  };
  const Case cases[] = {
      {0, 0, 0x100000000ull, 0}, {0, 1, 0x20000000, 0}, {0, 2, 0x10000000, 0}, {0, 3, 0x10000000, 0},
      {0, 4, 0, 0xE801},         {1, 0, 0x4000000, 0},  {1, 3, 0, 0},          {1, 4, 0, 0xE801},
      {2, 0, 81, 0},             {2, 1, 81, 0},         {2, 2, 0, 0xE801},     {3, 0, 0, 0xE801},
  };
  for (const Case& c : cases) {
    GuestContext ctx = svc(0x6F, {0, c.type, 0, c.sub});
    EXPECT_EQ(ctx.x[0], c.result) << c.type << "/" << c.sub;
    EXPECT_EQ(ctx.x[1], c.value) << c.type << "/" << c.sub;
  }
}

TEST(ResourceLimits, LimitAndCurrentValues) {
  const std::uint64_t limits[][2] = {{1, 512}, {2, 1536}, {3, 128}, {4, 128}};
  for (const auto& l : limits) {
    GuestContext ctx = svc(0x30, {0, 0, l[0]});
    EXPECT_EQ(ctx.x[0], 0u);
    EXPECT_EQ(ctx.x[1], l[1]);
  }
  EXPECT_EQ(svc(0x30, {0, 0, 5}).x[0], 0xE801u);
  for (std::uint32_t number : {0x31u, 0x37u}) {
    EXPECT_EQ(svc(number, {0, 0, 0}).x[1], 0u) << "no heap yet";
    EXPECT_GE(svc(number, {0, 0, 1}).x[1], 1u) << "at least one thread";
    EXPECT_EQ(svc(number, {0, 0, 4}).x[0], 0u);
    EXPECT_EQ(svc(number, {0, 0, 5}).x[0], 0xE801u);
  }
}

TEST(ProcessAndThreadIds, OnlyTheirOwnHandles) {
  vexa::config::set("process", "pid", "0x99");
  GuestContext own = svc(0x24, {0, 0xFFFF8001});
  EXPECT_EQ(own.x[0], 0u);
  EXPECT_EQ(own.x[1], 0x99u);
  GuestContext thread = svc(0x24, {0, 0xFFFF8000});
  EXPECT_EQ(thread.x[0], 0xE401u);
  EXPECT_EQ(thread.x[1], 0u);

  auto k = std::make_shared<vexa::kernel::KThread>();
  k->id = 0x77;
  const std::uint32_t handle = vexa::kernel::add_handle(k);
  ASSERT_NE(handle, 0u);
  LogCapture log;
  GuestContext tid = svc(0x25, {0, handle});
  EXPECT_EQ(tid.x[0], 0u);
  EXPECT_EQ(tid.x[1], 0x77u);
  GuestContext bad = svc(0x25, {0, 0xFFFF8000});  // no guest thread calls here
  EXPECT_EQ(bad.x[0], 0xE401u);
  EXPECT_TRUE(log.has_text("GetThreadId(handle 0xffff8000): invalid handle"));
  vexa::kernel::remove_handle(handle);

  EXPECT_EQ(svc(0x7C, {0, 0, 0}).x[1], 2u);
  EXPECT_EQ(svc(0x7C, {0, 0, 1}).x[0], 0xE801u);
}
