#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <latch>
#include <thread>
#include <vector>

#include "config/settings.h"
#include "abi/dispatch.h"
#include "guest/exports.h"
#include "diag/frame_profiler.h"
#include "standins/standin_controls.h"
#include "guest_test_util.h"
#include "log_capture.h"

namespace {

using namespace vexa::dispatch;

TEST(HleThunks, NamesKeepTheirThunkAndRebind) {
  EXPECT_EQ(register_hle("nn::os::A", host_a), 0x7400000000u);
  EXPECT_EQ(thunk_for_name("nn::os::Missing"), 0x7400000010u);
  EXPECT_EQ(register_hle("nn::os::A", host_b), 0x7400000000u);  // rebinding
  EXPECT_EQ(thunk_for_name("nn::os::A"), 0x7400000000u);
  EXPECT_EQ(thunk_for_name("nn::os::Missing"), 0x7400000010u);
  EXPECT_EQ(register_hle(nullptr, host_a), 0u);

  GuestContext ctx{};
  EXPECT_EQ(call_indirect(&ctx, 0x7400000008), 0xBu);  // every byte of a thunk names it
  EXPECT_EQ(hle_function("nn::os::A"), host_b);
  EXPECT_EQ(hle_function("nn::os::Missing"), nullptr);
  EXPECT_EQ(hle_function("nope"), nullptr);
  EXPECT_STREQ(hle_name(0x740000001F), "nn::os::Missing");
  EXPECT_EQ(hle_name(0x7400000020), nullptr);
  EXPECT_TRUE(is_hle_thunk(0x7400000010));
  EXPECT_FALSE(is_hle_thunk(0x7400000020));
  EXPECT_FALSE(is_hle_thunk(0x7100000000));
  EXPECT_EQ(hle_count(), 2u);
  EXPECT_EQ(unbound_count(), 1u);

  call_indirect(&ctx, 0x7400000010);
  call_indirect(&ctx, 0x7400000010);
  auto stats = hle_stats();
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[0].name, "nn::os::A");
  EXPECT_FALSE(stats[0].unbound);
  EXPECT_EQ(stats[1].name, "nn::os::Missing");
  EXPECT_TRUE(stats[1].unbound);
  EXPECT_EQ(stats[1].calls, 2u);
  EXPECT_EQ(thunk_calls(0x7400000010), 2u);
  // A bound thunk on the fast path is not counted.
  EXPECT_EQ(stats[0].calls, 0u);
}

TEST(HleThunks, ThunkForNameNeverUnbindsAConcurrentBinding) {
  // An import asking for a name while a replacement binds it must not leave
  // the thunk unbound, whichever comes first.
  constexpr int kNames = 20000;
  std::vector<std::string> names;
  for (int i = 0; i < kNames; ++i) names.push_back("sym" + std::to_string(i));
  std::latch start(2);
  std::thread binder([&] {
    start.arrive_and_wait();
    for (const auto& n : names) register_hle(n.c_str(), host_a);
  });
  std::thread importer([&] {
    start.arrive_and_wait();
    for (const auto& n : names) thunk_for_name(n.c_str());
  });
  binder.join();
  importer.join();
  int unbound = 0;
  for (const auto& n : names) unbound += hle_function(n.c_str()) != host_a;
  EXPECT_EQ(unbound, 0);
  EXPECT_EQ(hle_count(), static_cast<std::uint64_t>(kNames));
}

TEST(HleThunks, UnboundThunkWarnsOnCalls1To20AndEveryThousandth) {
  LogCapture log;
  const std::uint64_t thunk = thunk_for_name("nn::fs::Missing");
  GuestContext ctx{};
  for (int i = 1; i <= 2000; ++i) {
    ctx.x[0] = 5;
    ctx.x[1] = 6;
    ctx.x[30] = 0x7100000abc;
    EXPECT_EQ(call_indirect(&ctx, thunk), 0u);
    ASSERT_EQ(ctx.x[0], 0u);
  }
  auto lines = log.messages("hle", "UNIMPLEMENTED import nn::fs::Missing");
  ASSERT_EQ(lines.size(), 22u);
  EXPECT_EQ(lines[0],
            "UNIMPLEMENTED import nn::fs::Missing called (call #1, lr=0x7100000abc, x0=0x5 x1=0x6): returning 0");
  EXPECT_NE(lines[19].find("(call #20,"), std::string::npos);
  EXPECT_NE(lines[20].find("(call #1000,"), std::string::npos);
  EXPECT_NE(lines[21].find("(call #2000,"), std::string::npos);
  EXPECT_EQ(thunk_calls(thunk), 2000u);
}

TEST(HleThunks, ThunkBeyondTheCountAndClearedThunksTrap) {
  VEXA_THREADSAFE_DEATH_TESTS();
  register_hle("only", host_a);
  GuestContext ctx{};
  EXPECT_DEATH(call_indirect(&ctx, 0x7400000010),
               "GUEST TRAP: indirect call to an address that is not a known function \\(0x7400000010\\)");
  EXPECT_DEATH(call_indirect(&ctx, 0x7400FFFFF0), "not a known function \\(0x7400fffff0\\)");
  clear_hle();
  EXPECT_EQ(hle_count(), 0u);
  EXPECT_FALSE(is_hle_thunk(0x7400000000));
  EXPECT_DEATH(call_indirect(&ctx, 0x7400000000), "not a known function \\(0x7400000000\\)");
  // The window starts over.
  EXPECT_EQ(register_hle("again", host_c), 0x7400000000u);
  EXPECT_EQ(call_indirect(&ctx, 0x7400000000), 0xCu);
}

const char* g_seen_name = nullptr;
std::uint64_t shell_stub(GuestContext* ctx) {
  g_seen_name = current_hle_name();
  ctx->x[0] = 0x5E;
  return 0x5E;
}

TEST(HleThunks, ShellStubLearnsWhichEntryPointWasCalled) {
  set_shell_stub(shell_stub);
  const std::uint64_t draw = register_hle("nvnCommandBufferDraw", shell_stub);
  const std::uint64_t clear = register_hle("nvnCommandBufferClear", shell_stub);
  const char* outer = "outer";
  set_current_hle_name(outer);
  GuestContext ctx{};
  EXPECT_EQ(call_indirect(&ctx, draw), 0x5Eu);
  EXPECT_STREQ(g_seen_name, "nvnCommandBufferDraw");
  EXPECT_EQ(call_indirect(&ctx, clear), 0x5Eu);
  EXPECT_STREQ(g_seen_name, "nvnCommandBufferClear");
  EXPECT_EQ(current_hle_name(), outer);
}

std::uint64_t answer_77(GuestContext* ctx) {
  ctx->x[0] = 0x77;
  return 0x77;
}

TEST(HleThunks, TraceCoversNamesWithThePrefixUpToTheLimit) {
  vexa::config::set("hle", "trace", "nvn");
  vexa::config::set("hle", "trace_limit", "2");
  LogCapture log;
  const std::uint64_t a = register_hle("nvnA", answer_77);
  const std::uint64_t b = thunk_for_name("nvnB");
  const std::uint64_t shorter = register_hle("nv", answer_77);
  const std::uint64_t other = register_hle("glDraw", answer_77);
  GuestContext ctx{};
  for (std::uint64_t t : {a, b, shorter, other, a}) {
    for (int r = 0; r < 4; ++r) ctx.x[r] = static_cast<std::uint64_t>(r + 1);
    ctx.x[30] = 0x7100000010;
    call_indirect(&ctx, t);
  }
  auto lines = log.messages("hle-trace");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "#1 nvnA(x0=0x1 x1=0x2 x2=0x3 x3=0x4) lr=0x7100000010 -> 0x77");
  EXPECT_EQ(lines[1], "#2 nvnB(x0=0x1 x1=0x2 x2=0x3 x3=0x4) lr=0x7100000010 -> 0x0");
  // With tracing on every call takes the counted path.
  EXPECT_EQ(thunk_calls(a), 2u);
  EXPECT_EQ(thunk_calls(other), 1u);
}

std::uint64_t slow_host(GuestContext*) {
  std::this_thread::sleep_for(std::chrono::microseconds(300));
  return 0;
}

TEST(HleThunks, ProfilerRecordsSlowCallsUnderTheirZone) {
  vexa::prof::trace_on = true;
  const std::uint64_t slow = register_hle("nn::audio::Render", slow_host);
  const std::uint64_t fast = register_hle("nn::os::Tick", host_a);
  GuestContext ctx{};
  call_indirect(&ctx, slow);
  call_indirect(&ctx, fast);
  call_indirect(&ctx, slow);
  auto events = vexa::standin::prof_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].zone, events[1].zone);
  EXPECT_STREQ(vexa::standin::prof_zone_name(events[0].zone), "hle:nn::audio::Render");
  EXPECT_GE(events[0].end_ns - events[0].start_ns, 100'000u);
  EXPECT_EQ(events[0].value, 0u);
  EXPECT_EQ(thunk_calls(slow), 2u);
  EXPECT_EQ(thunk_calls(fast), 1u);
}

TEST(HleThunks, FullWindowRefusesNewNamesButStillRebinds) {
  LogCapture log;
  char name[16];
  std::uint64_t last = 0;
  for (std::size_t i = 0; i < kMaxThunks; ++i) {
    std::snprintf(name, sizeof name, "s%zu", i);
    last = register_hle(name, nullptr);
    ASSERT_NE(last, 0u) << i;
  }
  EXPECT_EQ(last, 0x7400FFFFF0u);
  EXPECT_EQ(register_hle("one too many", host_a), 0u);
  EXPECT_EQ(thunk_for_name("one too many"), 0u);
  EXPECT_EQ(log.messages("dispatch", "out of HLE thunks (1048576)").size(), 2u);
  EXPECT_EQ(register_hle("s7", host_b), 0x7400000070u);
  GuestContext ctx{};
  EXPECT_EQ(call_indirect(&ctx, 0x7400FFFFF8), 0u);
  EXPECT_EQ(call_indirect(&ctx, 0x7400000070), 0xBu);
}

}  // namespace
