// The personality over call-site and action rows, the exception header probe
// and the small unwinder entries.
#include <gtest/gtest.h>

#include <cstdlib>

#include "../guest/log_capture.h"
#include "abi/dispatch.h"
#include "guest/eh_unwind.h"
#include "guest_program.h"

using namespace guest_eh;
using vexa::eh::ExceptionDescriptor;

namespace {

constexpr std::uint64_t kPc = 0x74100000;  // call sites of one made-up function

struct Personality {
  TypeinfoRuntime& rt = typeinfo_runtime();
  TypeInfo t_int{rt.vptr(1), "i"}, t_char{rt.vptr(1), "c"};
  std::uint64_t type_table[3] = {addr(&t_int), addr(&t_char), 0};
  // Specification lists: [char] at 0, [] at 2, [int] at 3.
  std::int32_t specs[5] = {2, 0, 0, 1, 0};
  ActionRow actions[8] = {
      {2, 0},   // 1: char only
      {2, 3},   // 2: char, then
      {0, 0},   // 3: cleanup
      {-1, 0},  // 4: throw() of char only
      {-4, 6},  // 5: a specification that allows int, then
      {1, 0},   // 6: int
      {-3, 0},  // 7: the empty specification
      {3, 0},   // 8: catch (...) through a null type entry
  };
  CallSiteRow sites[9] = {
      {kPc + 0x00, 4, kPc + 0x800, 1, 0}, {kPc + 0x10, 4, kPc + 0x810, 0, 0}, {kPc + 0x20, 4, kPc + 0x820, 2, 0},
      {kPc + 0x30, 4, kPc + 0x830, 4, 0}, {kPc + 0x40, 4, kPc + 0x840, 5, 0}, {kPc + 0x50, 4, kPc + 0x850, 7, 0},
      {kPc + 0x60, 4, kPc + 0x860, 8, 0}, {kPc + 0x70, 4, 0, 6, 0},
  };
  FdeRow fde{kPc, kPc + 0x1000, 0, 0, 0, 9, 0, 0};
  UnwindTables unwind{&fde, 1, 0, nullptr, nullptr, sites, actions, type_table, nullptr, specs};
  LiftedModuleDescriptor module{};
  std::uint64_t object = 42;
  Personality() {
    module.name = "pers";
    module.unwind = &unwind;
  }
};

// A native exception of the guest's runtime, with room for either layout.
struct Exception {
  alignas(16) std::uint8_t bytes[256] = {};
  std::uint64_t header() { return addr(bytes + 128); }
  void put(std::int64_t offset, std::uint64_t v) { std::memcpy(bytes + 128 + offset, &v, 8); }
};

std::uint64_t g_cleanup_x0 = 0, g_cleanup_x1 = 0;
std::uint64_t exception_cleanup(GuestContext* ctx) {
  g_cleanup_x0 = ctx->x[0];
  g_cleanup_x1 = ctx->x[1];
  return 0;
}

}  // namespace

TEST(EhPersonality, ActionChainsTable) {
  Personality p;
  const ExceptionDescriptor thrown_int{0x1000, addr(&p.t_int), addr(&p.object), 0};
  struct Row {
    const char* what;
    std::uint64_t site;
    bool cleanups, found, is_catch;
    std::int64_t selector;
  } rows[] = {
      {"a clause for another type passes on", 0x00, true, false, false, 0},
      {"a cleanup-only pad is ignored in the search", 0x10, false, false, false, 0},
      {"a cleanup-only pad lands in phase 2", 0x10, true, true, false, 0},
      {"another type, then a cleanup: passes on in the search", 0x20, false, false, false, 0},
      {"another type, then a cleanup: lands in phase 2", 0x20, true, true, false, 0},
      {"a specification without int stops it", 0x30, false, true, true, -1},
      {"a specification allowing int goes on to the int clause", 0x40, false, true, true, 1},
      {"the empty specification always stops it", 0x50, false, true, true, -3},
      {"catch (...)", 0x60, false, true, true, 3},
      {"a call site without a landing pad", 0x70, true, false, false, 0},
      {"a pc outside every call site", 0x90, true, false, false, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const auto result = vexa::eh::find_landing_pad(&p.module, &p.fde, kPc + r.site + 4, thrown_int, r.cleanups);
    EXPECT_EQ(result.found, r.found);
    if (!r.found) continue;
    EXPECT_EQ(result.is_catch, r.is_catch);
    EXPECT_EQ(result.selector, r.selector);
    EXPECT_EQ(result.landing_pad, kPc + 0x800 + r.site);
    if (r.is_catch) {
      EXPECT_EQ(result.adjusted, addr(&p.object));
    }
  }
}

TEST(EhPersonality, ProbeFindsTheOlderLayoutAndReadsDependentExceptions) {
  LogCapture log;
  Personality p;
  vexa::eh::reset_header_layout();
  Exception e;
  e.put(0, 0x434C4E47432B2B00ull);
  e.put(-88, addr(&p.t_int));  // the older layout's exceptionType; -80 stays 0
  const ExceptionDescriptor d = vexa::eh::probe_exception_header_layout(e.header());
  EXPECT_EQ(vexa::eh::header_layout().exception_type, -88);
  EXPECT_EQ(log.messages("eh", "exception header layout: exceptionType at -88 from the _Unwind_Exception (older libc++abi layout)").size(), 1u);
  EXPECT_EQ(d.header, e.header());
  EXPECT_EQ(d.thrown_type, addr(&p.t_int));
  EXPECT_EQ(d.thrown_object, e.header() + 32);

  // A dependent exception (class low byte 1) stands for its primary.
  Exception primary;
  std::memcpy(primary.bytes + 128 + 32 - 120, &p.type_table[1], 8);  // the char type, older layout
  Exception dependent;
  dependent.put(0, 0x474E5543432B2B01ull);
  dependent.put(-96, primary.header() + 32);
  const ExceptionDescriptor dd = vexa::eh::probe_exception_header_layout(dependent.header());
  EXPECT_EQ(dd.thrown_object, primary.header() + 32);
  EXPECT_EQ(dd.thrown_type, addr(&p.t_char));
  EXPECT_EQ(log.messages("eh", "exception header layout").size(), 1u) << "probed once";
}

TEST(EhPersonality, ForeignExceptionHasNoTypeAndNoHeader) {
  Personality p;
  vexa::eh::reset_header_layout();
  Exception e;
  e.put(0, 0x4D4F5A0052555354ull);  // another language's class
  e.put(-80, addr(&p.t_int));
  const ExceptionDescriptor d = vexa::eh::probe_exception_header_layout(e.header());
  EXPECT_EQ(d.header, 0u);
  EXPECT_EQ(d.thrown_type, 0u);
  EXPECT_EQ(d.thrown_object, e.header() + 32);
}

TEST(EhPersonality, DeleteExceptionRunsItsCleanupAndForcedUnwindIsRefused) {
  LogCapture log;
  vexa::dispatch::register_function(0x74200000, &exception_cleanup);
  Exception e;
  e.put(8, 0x74200000);
  GuestContext ctx{};
  ctx.x[0] = e.header();
  vexa::eh::unwind_delete_exception(&ctx);
  EXPECT_EQ(g_cleanup_x0, 1u) << "_URC_FOREIGN_EXCEPTION_CAUGHT";
  EXPECT_EQ(g_cleanup_x1, e.header());

  g_cleanup_x0 = 0;
  Exception without_cleanup;
  ctx.x[0] = without_cleanup.header();
  vexa::eh::unwind_delete_exception(&ctx);
  EXPECT_EQ(g_cleanup_x0, 0u);

  vexa::eh::unwind_forced(&ctx);
  EXPECT_EQ(ctx.x[0], 3u);
  vexa::eh::unwind_forced(&ctx);
  EXPECT_EQ(log.messages("eh", "_Unwind_ForcedUnwind is not supported").size(), 1u);
}

TEST(EhPersonalityDeathTest, UncaughtHostServiceRaiseEndsWith134) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Personality p;
  EXPECT_EXIT(
      {
        GuestContext ctx{};
        ctx.x[0] = addr(&p.object);
        ctx.x[1] = addr(&p.t_int);
        vexa::eh::host_service_raise(&ctx);
      },
      ::testing::ExitedWithCode(134), "std::terminate: uncaught C\\+\\+ exception \\(host-service raise\\)");
}
