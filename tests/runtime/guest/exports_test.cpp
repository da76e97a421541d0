#include "runtime/support/console_model.h"
#include "guest/exports.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "guest/catch_frames.h"
#include "abi/dispatch.h"
#include "guest/module_registry.h"
#include "kernel/guest_clock.h"
#include "guest_test_util.h"
#include "log_capture.h"

namespace {

using namespace vexa::dispatch;

TEST(GuestSvc, UnknownSupervisorCallAnswers4201) {
  GuestContext ctx{};
  ctx.x[30] = 0x7100000104;
  guest_svc(&ctx, 0x7F);
  EXPECT_EQ(ctx.x[0], 0x4201u);
}

TEST(GuestMrs, CounterFrequencyFollowsTheConsoleModel) {
  struct Case {
    std::uint8_t model;
    std::uint64_t hz;
  };
  // The frequency is fixed on first use, so each model gets its own process.
  for (const Case c : {Case{0, 19'200'000}, Case{1, 31'250'000}}) {
    EXPECT_EXIT(
        {
          vexa::testing::set_console_model(c.model);
          GuestContext ctx{};
          std::exit(guest_mrs(&ctx, 0xDF00) == c.hz ? 0 : 1);
        },
        testing::ExitedWithCode(0), "")
        << "console model " << int(c.model);
  }
}

TEST(GuestMrs, BothCounterRegistersReadTheSameClock) {
  GuestContext ctx{};
  const std::uint64_t hz = guest_mrs(&ctx, 0xDF00);
  const std::uint64_t t1 = guest_mrs(&ctx, 0xDF01);
  const std::uint64_t t2 = guest_mrs(&ctx, 0xDF02);
  const std::uint64_t t3 = guest_mrs(&ctx, 0xDF01);
  EXPECT_LE(t1, t2);
  EXPECT_LE(t2, t3);
  EXPECT_LT(t3 - t1, hz);  // well within a second
  EXPECT_GT(t1, 0u);
}

TEST(GuestMrs, UnmodelledRegisterIsReportedOnceForAllThreads) {
  LogCapture log;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      GuestContext ctx{};
      ctx.current_function = 0x7100000100;
      for (int i = 0; i < 200; ++i) EXPECT_EQ(guest_mrs(&ctx, 0xC000), 0u);
    });
  }
  for (auto& t : threads) t.join();
  auto lines = log.messages("guest", "0xc000");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "MRS of system register 0xc000 (not modelled): returns 0 (in f_7100000100)");
}

TEST(GuestMsr, WritesAreIgnoredAndNotedApartFromReads) {
  LogCapture log;
  GuestContext ctx{};
  ctx.current_function = 0x7100000200;
  guest_msr(&ctx, 0xDF00, 5);
  guest_msr(&ctx, 0xDF00, 6);
  EXPECT_EQ(guest_mrs(&ctx, 0xDF00), vexa::clock::counter_frequency());
  guest_mrs(&ctx, 0x5A10);
  guest_msr(&ctx, 0x5A10, 1);
  guest_mrs(&ctx, 0x5A10);
  guest_msr(&ctx, 0x5A10, 2);
  auto lines = log.messages("guest");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "MSR to system register 0xdf00 = 0x5 (not modelled): ignored (in f_7100000200)");
  EXPECT_EQ(lines[1], "MRS of system register 0x5a10 (not modelled): returns 0 (in f_7100000200)");
  EXPECT_EQ(lines[2], "MSR to system register 0x5a10 = 0x1 (not modelled): ignored (in f_7100000200)");
}

TEST(StxDiag, ReportsThe1000thAnd100000thFailureOfAThread) {
  LogCapture log;
  GuestContext lost{}, plain{};
  lost.current_function = 0x7100000300;
  plain.current_function = 0x7100000400;
  for (int i = 0; i < 100000; ++i) stx_diag(&lost, 0x8000, 1, 2, 3, -3);
  for (int i = 0; i < 1000; ++i) stx_diag(&plain, 0x9000, 4, 5, 6, 3);
  EXPECT_EQ(lost.stx_fail_count, 100000u);
  auto lines = log.messages("guest", "STXR");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "STXR failing 1000 times in f_7100000300: addr=8000 expected=1 seen=2 new=3 (monitor lost, 3)");
  EXPECT_EQ(lines[1], "STXR failing 100000 times in f_7100000300: addr=8000 expected=1 seen=2 new=3 (monitor lost, 3)");
  EXPECT_EQ(lines[2], "STXR failing 1000 times in f_7100000400: addr=9000 expected=4 seen=5 new=6 (3)");
}

// host_import targets that record what the context showed while they ran.
constexpr std::uint32_t kOuterId = (1u << 20) | 5;
constexpr std::uint32_t kInnerId = (2u << 20) | 7;
std::uint64_t g_inner_name = 0, g_inner_site = 0, g_outer_name_after = 0, g_outer_site_after = 0;
std::uint64_t g_outer_name = 0, g_outer_site = 0;

std::uint64_t inner_target(GuestContext* ctx) {
  g_inner_name = ctx->import_name;
  g_inner_site = ctx->import_site;
  return 0;
}

std::uint64_t outer_target(GuestContext* ctx) {
  g_outer_name = ctx->import_name;
  g_outer_site = ctx->import_site;
  ctx->x[30] = 0x7100005008;
  host_import(ctx, kInnerId);
  g_outer_name_after = ctx->import_name;
  g_outer_site_after = ctx->import_site;
  return 0;
}

// Module 1 imports outer_symbol (row 5), which module 3 defines; module 2
// imports inner_symbol (row 7), which only a host function provides.
const LiftedSymbol kImporterRows[6] = {{}, {}, {}, {}, {}, {"outer_symbol", 0, 0, 0}};
const LiftedSymbol kInnerRows[8] = {{}, {}, {}, {}, {}, {}, {}, {"inner_symbol", 0, 0, 0}};
const LiftedSymbol kExporterRows[1] = {{"outer_symbol", 0x7100003000, 1, 0}};
const LiftedFunctionEntry kExporterFunctions[1] = {{0x7100003000, outer_target}};
const LiftedModuleDescriptor kImporter{"importer", 1, 0, 0x7200000000, 0x7200001000, nullptr, 0, 0, kImporterRows, 6, 0, nullptr, 0, 0, nullptr};
const LiftedModuleDescriptor kInner{"inner", 2, 0, 0x7200010000, 0x7200011000, nullptr, 0, 0, kInnerRows, 8, 0, nullptr, 0, 0, nullptr};
const LiftedModuleDescriptor kExporter{"exporter", 3, 0, 0x7100003000, 0x7100004000, kExporterFunctions, 1, 0, kExporterRows, 1, 0, nullptr, 0, 0, nullptr};

TEST(HostImport, NestedImportsRestoreTheCallersNameAndSite) {
  register_hle("inner_symbol", inner_target);
  for (const LiftedModuleDescriptor* d : {&kImporter, &kInner, &kExporter})
    ASSERT_EQ(vexa::core::register_lifted_module(nullptr, d, 3).status, 0u);
  GuestContext ctx{};
  ctx.import_name = 0x1111;
  ctx.import_site = 0x2222;
  ctx.x[30] = 0x7100004004;
  host_import(&ctx, kOuterId);

  EXPECT_STREQ(reinterpret_cast<const char*>(g_outer_name), "outer_symbol");
  EXPECT_EQ(g_outer_site, 0x7100004000u);
  EXPECT_STREQ(reinterpret_cast<const char*>(g_inner_name), "inner_symbol");
  EXPECT_EQ(g_inner_site, 0x7100005004u);
  EXPECT_EQ(g_outer_name_after, g_outer_name);
  EXPECT_EQ(g_outer_site_after, 0x7100004000u);
  EXPECT_EQ(ctx.import_name, 0x1111u);
  EXPECT_EQ(ctx.import_site, 0x2222u);
  EXPECT_EQ(vexa::core::import_call_count(), 2u);
}

TEST(HostImport, UnknownIdIsAGuestTrap) {
  GuestContext ctx{};
  EXPECT_DEATH(host_import(&ctx, (5u << 20) | 3),
               "GUEST TRAP: host_import with an unknown import id \\(module 5, symbol 3\\) \\(0x500003\\)");
  EXPECT_DEATH(host_import(&ctx, 0xFFFFFFFF),
               "unknown import id \\(module 4095, symbol 1048575\\) \\(0xffffffff\\)");
}

TEST(CallIndirect, PassesTheCalleesResultThrough) {
  register_function(0x7100000800, host_c);
  GuestContext ctx{};
  EXPECT_EQ(call_indirect(&ctx, 0x7100000800), 0xCu);
}

// nx_catch_call: the test plays the unwinder's part, landing in the frame
// whose saved sp equals the context's sp.
std::vector<std::uint64_t> g_entries;
struct Seen {
  const char* hle_name;
  std::uint64_t import_name, import_site;
  std::uint32_t flags;
};
std::vector<Seen> g_seen;

[[noreturn]] void land(GuestContext* ctx, std::uint64_t pad) {
  auto& frames = vexa::eh::catch_frames();
  for (std::size_t i = frames.size(); i-- > 0;) {
    if (frames[i]->saved_sp == ctx->sp) {
      vexa::eh::CatchFrame* frame = frames[i];
      frames.resize(i + 1);
      frame->landing_pad = pad;
      frame->landed = 1;
      vexa::eh::jump_to_catch_frame(frame);
    }
  }
  std::abort();
}

void landing_body(GuestContext* ctx, std::uint64_t pad) {
  g_entries.push_back(pad);
  g_seen.push_back({current_hle_name(), ctx->import_name, ctx->import_site, host_call_flags()});
  // What a callee leaves behind when an exception leaves it.
  set_current_hle_name("callee");
  ctx->import_name = 0xDEAD;
  ctx->import_site = 0xBEEF;
  set_host_call_flags(1);
  if (g_entries.size() < 3) land(ctx, 0x7100000600 + g_entries.size());
}

TEST(CatchCall, BodyReturningAfterTwoLandingsLeavesTheStackAsItWas) {
  GuestContext ctx{};
  ctx.sp = 0x7C00100000;
  ctx.import_name = 0x1;
  ctx.import_site = 0x2;
  set_current_hle_name("outer");
  set_host_call_flags(0);
  nx_catch_call(&ctx, landing_body);

  EXPECT_EQ(g_entries, (std::vector<std::uint64_t>{0, 0x7100000601, 0x7100000602}));
  ASSERT_EQ(g_seen.size(), 3u);
  for (const Seen& s : g_seen) {
    EXPECT_STREQ(s.hle_name, "outer");
    EXPECT_EQ(s.import_name, 0x1u);
    EXPECT_EQ(s.import_site, 0x2u);
    EXPECT_EQ(s.flags, 0u);
  }
  EXPECT_TRUE(vexa::eh::catch_frames().empty());
}

std::size_t g_depth_at_inner = 0;
int g_outer_entries = 0;

void throwing_inner(GuestContext* ctx, std::uint64_t) {
  g_depth_at_inner = vexa::eh::catch_frames().size();
  ctx->sp = 0x7C00200000;  // back at the outer function's frame
  land(ctx, 0x7100000700);
}

void outer_body(GuestContext* ctx, std::uint64_t pad) {
  ++g_outer_entries;
  if (pad != 0) return;  // the landing pad returns normally
  ctx->sp = 0x7C001FFF00;  // a deeper guest frame opens its own catch frame
  nx_catch_call(ctx, throwing_inner);
}

TEST(CatchCall, LandingInAnOuterFrameDropsTheInnerOne) {
  GuestContext ctx{};
  ctx.sp = 0x7C00200000;
  nx_catch_call(&ctx, outer_body);
  EXPECT_EQ(g_depth_at_inner, 2u);
  EXPECT_EQ(g_outer_entries, 2);
  EXPECT_TRUE(vexa::eh::catch_frames().empty());
}

}  // namespace
