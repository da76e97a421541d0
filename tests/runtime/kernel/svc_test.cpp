#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "config/settings.h"
#include "diag/gauges.h"
#include "kernel/svc.h"
#include "log_capture.h"

using namespace vexa::kernel;

namespace {

GuestContext make_context() {
  GuestContext ctx;
  std::memset(&ctx, 0, sizeof ctx);
  for (int i = 0; i < 31; ++i) ctx.x[i] = 0x100 + i;
  ctx.current_function = 0x7100001000;
  return ctx;
}

std::int64_t gauge(const char* name) {
  for (const auto& [n, v] : vexa::diag::snapshot_gauges())
    if (n == name) return v;
  return -1;
}

}  // namespace

TEST(Svc, StatisticsBeforeAnyCall) {
  EXPECT_EQ(svc_stats_report(), "svc: 0 calls, 0 distinct, 0 unknown");
}

TEST(Svc, UnknownNumbersAnswer4201AndAreRecorded) {
  LogCapture log;
  GuestContext ctx = make_context();
  GuestContext before = ctx;
  svc_dispatch(&ctx, 0x20, 0x7100002000);
  EXPECT_EQ(ctx.x[0], kResultUnknownSvc);
  EXPECT_EQ(std::memcmp(&ctx.x[1], &before.x[1], sizeof(ctx.x) - 8), 0);
  ctx = make_context();
  svc_dispatch(&ctx, 0x1FF, 0x7100003000);
  EXPECT_EQ(ctx.x[0], kResultUnknownSvc);

  auto records = svc_unknown_records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].number, 0x20u);
  EXPECT_EQ(records[0].x[0], 0x100u);
  EXPECT_EQ(records[0].call_site, 0x7100002000u);
  EXPECT_EQ(records[0].function, 0x7100001000u);
  EXPECT_EQ(records[1].number, 0x1FFu);
  EXPECT_STREQ(svc_name(0x20), "SendSyncRequestLight");
  EXPECT_STREQ(svc_name(0x1FF), "?");
  EXPECT_EQ(svc_call_count(0x20), 1u);
  EXPECT_EQ(svc_unknown_total(), 2u);
  // Only numbers below 256 have counters.
  EXPECT_EQ(gauge("kernel.svc_calls"), 1);
  EXPECT_EQ(gauge("kernel.svc_unknown_kinds"), 2);
  EXPECT_EQ(log.count("UNKNOWN SVC 0x20 (SendSyncRequestLight) #1 x0=100 x1=101"), 1u);
  EXPECT_EQ(log.count("caller: lr=11e pc=7100002000 in f_7100001000 thread ?"), 1u);
  EXPECT_EQ(log.count("UNKNOWN SVC 0x1FF (?) #1"), 1u);
}

TEST(Svc, UnknownLogLimit) {
  struct Case {
    const char* limit;  // null: the default
    std::vector<int> logged;
  };
  std::vector<int> default_calls;
  for (int i = 1; i <= 100; ++i) default_calls.push_back(i);
  default_calls.push_back(1000);
  const Case cases[] = {{nullptr, default_calls}, {"3", {1, 2, 3, 1000}}, {"0", {1000}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit ? c.limit : "default");
    svc_reset_stats();
    if (c.limit) vexa::config::set("svc", "unknown_log_limit", c.limit);
    LogCapture log;
    GuestContext ctx = make_context();
    for (int i = 0; i < 1500; ++i) svc_dispatch(&ctx, 0x7A, 0);
    auto lines = log.matching("UNKNOWN SVC 0x");
    ASSERT_EQ(lines.size(), c.logged.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      auto hash = lines[i].find(" #");
      ASSERT_NE(hash, std::string::npos);
      EXPECT_EQ(std::stoi(lines[i].substr(hash + 2)), c.logged[i]);
    }
    EXPECT_EQ(svc_unknown_records()[0].count, 1500u);
  }
}

TEST(Svc, RegistrationAndHandlerResults) {
  register_svc(256, [](GuestContext* ctx) { ctx->x[0] = 1; });
  EXPECT_EQ(svc_handler(256), nullptr);
  register_svc(0x29, [](GuestContext* ctx) { ctx->x[0] = 7; });
  register_svc(0x29, [](GuestContext* ctx) {
    ctx->x[1] = ctx->x[2] + ctx->x[3];
    ctx->x[0] = 0;
  });
  GuestContext ctx = make_context();
  svc_dispatch(&ctx, 0x29, 0);
  EXPECT_EQ(ctx.x[0], 0u);
  EXPECT_EQ(ctx.x[1], 0x102u + 0x103u);
  EXPECT_EQ(ctx.x[4], 0x104u);
  EXPECT_EQ(svc_call_count(0x29), 1u);
  EXPECT_EQ(svc_unknown_total(), 0u);
}

TEST(Svc, FirstFailureOfEachNumberIsNotedOnce) {
  LogCapture log;
  register_svc(0x16, [](GuestContext* ctx) { ctx->x[0] = 0xE401; });
  register_svc(0x18, [](GuestContext* ctx) { ctx->x[0] = 0xEA01; });
  GuestContext ctx = make_context();
  svc_dispatch(&ctx, 0x16, 0x7100004000);
  svc_dispatch(&ctx, 0x16, 0x7100004000);
  svc_dispatch(&ctx, 0x18, 0x7100004000);
  EXPECT_EQ(log.count("-> 0x"), 1u);
  EXPECT_TRUE(log.has_text("CloseHandle (22) -> 0xE401 at 0x7100004000"));
}

TEST(Svc, PreHookRunsBeforeEveryCall) {
  static int hook_calls;
  static int seen_by_handler;
  hook_calls = 0;
  set_pre_svc_hook([] { ++hook_calls; });
  register_svc(0x1E, [](GuestContext* ctx) {
    seen_by_handler = hook_calls;
    ctx->x[0] = 0;
  });
  GuestContext ctx = make_context();
  svc_dispatch(&ctx, 0x1E, 0);
  EXPECT_EQ(seen_by_handler, 1);
  svc_dispatch(&ctx, 0x300, 0);
  EXPECT_EQ(hook_calls, 2);
  set_pre_svc_hook(nullptr);
  svc_dispatch(&ctx, 0x1E, 0);
  EXPECT_EQ(hook_calls, 2);
}

TEST(Svc, StatisticsText) {
  register_svc(0x01, [](GuestContext* ctx) { ctx->x[0] = 0; });
  register_svc(0x18, [](GuestContext* ctx) { ctx->x[0] = 0; });
  register_svc(0x21, [](GuestContext* ctx) { ctx->x[0] = 0; });
  register_svc(0x24, [](GuestContext* ctx) { ctx->x[0] = 0; });
  GuestContext ctx = make_context();
  const std::pair<int, int> calls[] = {{0x18, 5}, {0x21, 3}, {0x01, 2}, {0x24, 1}, {0x20, 1}, {0x1FF, 2}};
  for (auto [number, n] : calls)
    for (int i = 0; i < n; ++i) svc_dispatch(&ctx, number, 0);
  EXPECT_EQ(svc_stats_report(),
            "svc: 12 calls, 5 distinct, 3 unknown (most: WaitSynchronization x5 SendSyncRequest x3 SetHeapSize x2)"
            " [0x20 SendSyncRequestLight x1] [0x1FF ? x2]");
  svc_reset_stats();
  EXPECT_EQ(svc_stats_report(), "svc: 0 calls, 0 distinct, 0 unknown");
  EXPECT_TRUE(svc_unknown_records().empty());
}

TEST(Svc, InitFillsTheTableOnce) {
  LogCapture log;
  init_svcs();
  init_svcs();
  EXPECT_EQ(log.count("SVC handlers registered"), 1u);
}

TEST(Svc, NameTable) {
  int named = 0;
  for (std::uint32_t n = 0; n < 0x200; ++n)
    if (std::strcmp(svc_name(n), "?") != 0) ++named;
  EXPECT_EQ(named, 127);
  EXPECT_STREQ(svc_name(0x01), "SetHeapSize");
  EXPECT_STREQ(svc_name(0x45), "CreateEvent");
  EXPECT_STREQ(svc_name(0x91), "UnmapInsecurePhysicalMemory");
  EXPECT_STREQ(svc_name(0x38), "?");
  EXPECT_STREQ(svc_name(0x6E), "?");
  EXPECT_STREQ(svc_name(0), "?");
}

TEST(Svc, WaitSiteTimingKeepsTheHandlerContract) {
  vexa::config::set("diag", "wait_sites", "1");
  LogCapture log;
  register_svc(0x0B, [](GuestContext* ctx) {
    std::this_thread::sleep_for(std::chrono::microseconds(30));
    ctx->x[0] = 0;
  });
  register_svc(0x12, [](GuestContext* ctx) { ctx->x[0] = 0xE401; });
  GuestContext ctx = make_context();
  svc_dispatch(&ctx, 0x0B, 0);
  svc_dispatch(&ctx, 0x12, 0);
  svc_dispatch(&ctx, 0x12, 0);
  EXPECT_EQ(ctx.x[0], 0xE401u);
  EXPECT_EQ(svc_call_count(0x0B), 1u);
  EXPECT_EQ(log.count("ClearEvent (18) -> 0xE401"), 1u);
}
