// The unwinder over a small lifted program: F catches int, G has a cleanup,
// H throws. The host functions below do what the recompiler's output does:
// each guest frame saves x29/x30 at its top (stp x29, x30, [sp, #-16]!), a
// call sets x30 to the guest return address, and F opens a catch frame with
// nx_catch_call on entry. The unwind rows describe exactly those frames.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../guest/log_capture.h"
#include "guest/catch_frames.h"
#include "abi/dispatch.h"
#include "guest/eh_unwind.h"
#include "guest/exports.h"
#include "guest_program.h"
#include "startup/runtime_init.h"

using namespace guest_eh;

namespace {

constexpr std::uint64_t kBase = 0x72000000;
constexpr std::uint64_t kF = kBase + 0x100, kG = kBase + 0x200, kH = kBase + 0x300, kWhat = kBase + 0x400;
constexpr std::uint64_t kFPad = kF + 0x80, kGPad = kG + 0x80;
constexpr std::uint64_t kLibcxxabiClass = 0x434C4E47432B2B00ull;

struct Program {
  TypeinfoRuntime& rt = typeinfo_runtime();
  TypeInfo t_int{rt.vptr(1), "i"};
  TypeInfo t_std_exception{rt.vptr(5), "St9exception"};
  SiTypeInfo t_my_error{rt.vptr(6), "7MyError", &t_std_exception};

  // Unwind rows: every function has the same two CFI rows (before and after
  // its prologue at +4).
  CfiRow cfi[6] = {};
  SavedRegisterRule rules[2] = {{29, {}, -16}, {30, {}, -8}};
  CallSiteRow sites[3] = {
      {kF + 0x10, 4, kFPad, 1, 0},  // F calls G
      {kF + 0x18, 4, kFPad, 1, 0},  // F calls H
      {kG + 0x10, 4, kGPad, 0, 0},  // G calls H: cleanup only
  };
  ActionRow actions[1] = {{1, 0}};
  std::uint64_t type_table[1] = {addr(&t_int)};
  FdeRow fdes[4] = {
      {kF, kF + 0x100, 0, 2, 0, 2, 0, 0},
      {kG, kG + 0x100, 2, 2, 2, 1, 0, 0},
      {kH, kH + 0x100, 4, 2, 0, 0, 0, 0},
      {kWhat, kWhat + 0x10, 4, 1, 0, 0, 0, 0},
  };
  UnwindTables unwind{fdes, 4, 0, cfi, rules, sites, actions, type_table, nullptr, nullptr};
  LiftedFunctionEntry functions[4] = {};
  ResumeEntry resume[1] = {};
  LiftedModuleDescriptor app{};

  Program();
};

Program& program() {
  static Program p;
  return p;
}

// Lifted-code helpers.
std::uint64_t load(std::uint64_t a) {
  std::uint64_t v;
  std::memcpy(&v, reinterpret_cast<void*>(a), 8);
  return v;
}
void store(std::uint64_t a, std::uint64_t v) { std::memcpy(reinterpret_cast<void*>(a), &v, 8); }
void prologue(GuestContext* c) {
  c->sp -= 16;
  store(c->sp, c->x[29]);
  store(c->sp + 8, c->x[30]);
  c->x[29] = c->sp;
}
void epilogue(GuestContext* c) {
  c->x[29] = load(c->sp);
  c->x[30] = load(c->sp + 8);
  c->sp += 16;
}
void call_at(GuestContext* c, std::uint64_t return_address, std::uint64_t target) {
  c->x[30] = return_address;
  vexa::dispatch::call(c, target);
}

// What the test observes.
struct Observed {
  std::uint64_t f_target = kH;  // what F calls
  bool f_opens_catch_frame = true;
  std::uint64_t exception = 0;  // what H throws
  int f_landings = 0;
  std::uint64_t landed_x0 = 0, landed_x1 = ~0ull, landed_sp = 0;
  int cleanups = 0;
  std::uint64_t cleanup_x1 = ~0ull;
  std::uint64_t raise_answer = 0;
  bool cleanup_returns = false;  // a pad that does not end in _Unwind_Resume
  bool h_raises_from_host = false;  // as a host service does: object and type
  std::uint64_t host_object = 0, host_type = 0;
} g;

void f_body(GuestContext* c, std::uint64_t pad) {
  if (pad == 0) {
    prologue(c);
    call_at(c, g.f_target == kG ? kF + 0x14 : kF + 0x1C, g.f_target);
    epilogue(c);
    c->x[0] = 0;
    return;
  }
  EXPECT_EQ(pad, kFPad);
  ++g.f_landings;
  g.landed_x0 = c->x[0];
  g.landed_x1 = c->x[1];
  g.landed_sp = c->sp;
  epilogue(c);
  c->x[0] = 1;
}
std::uint64_t lifted_f(GuestContext* c) {
  if (g.f_opens_catch_frame) {
    nx_catch_call(c, &f_body);
  } else {
    f_body(c, 0);
  }
  return 0;
}
std::uint64_t lifted_g(GuestContext* c) {
  prologue(c);
  call_at(c, kG + 0x14, kH);
  epilogue(c);
  return 0;
}
void g_cleanup_pad(GuestContext* c, std::uint64_t) {
  ++g.cleanups;
  g.cleanup_x1 = c->x[1];
  if (g.cleanup_returns) return;
  call_at(c, kG + 0x8C, vexa::dispatch::thunk_for_name("_Unwind_Resume"));
}
std::uint64_t lifted_h(GuestContext* c) {
  prologue(c);
  if (g.h_raises_from_host) {
    c->x[0] = g.host_object;
    c->x[1] = g.host_type;
    c->x[30] = kH + 0x14;
    vexa::eh::host_service_raise(c);
  }
  c->x[0] = g.exception;
  call_at(c, kH + 0x14, vexa::dispatch::thunk_for_name("_Unwind_RaiseException"));
  g.raise_answer = c->x[0];
  epilogue(c);
  return 0;
}
const char kBoom[] = "boom";
std::uint64_t lifted_what(GuestContext* c) {
  c->x[0] = addr(kBoom);
  return 0;
}

Program::Program() {
  for (int f = 0; f < 3; ++f) {
    const std::uint64_t start = fdes[f].start;
    cfi[2 * f] = CfiRow{start, 31, 0, 0, 0, 0, 0};
    cfi[2 * f + 1] = CfiRow{start + 4, 31, 2, 0, 16, 0, 0};
  }
  functions[0] = {kF, &lifted_f};
  functions[1] = {kG, &lifted_g};
  functions[2] = {kH, &lifted_h};
  functions[3] = {kWhat, &lifted_what};
  resume[0] = {kGPad, &g_cleanup_pad};
  app.name = "app";
  app.index = 3;
  app.base = kBase;
  app.text_end = kBase + 0x1000;
  app.functions = functions;
  app.function_count = 4;
  app.resume_pads = resume;
  app.resume_count = 1;
  app.unwind = &unwind;
  vexa::core::add_lifted_module(nullptr, &app);
  vexa::eh::install_eh_replacements();
}

// A guest stack and a native exception of the guest's libc++abi: the
// _Unwind_Exception sits 128 bytes into its allocation, the thrown object
// 32 bytes after it.
struct Guest {
  alignas(16) std::uint8_t stack[0x20000] = {};
  alignas(16) std::uint8_t exception[256] = {};
  GuestContext ctx{};

  std::uint64_t header() { return addr(exception + 128); }
  std::uint64_t top() { return addr(stack + sizeof stack); }

  Guest(std::uint64_t type, std::uint64_t thrown_word) {
    program();
    store(header(), kLibcxxabiClass);
    store(header() - 80, type);
    store(header() + 32, thrown_word);
    ctx.sp = top();
    ctx.x[29] = 0x29;
    ctx.x[30] = 0;  // F is the outermost guest frame
    g = Observed{};
    g.exception = header();
    vexa::eh::reset_counters();
  }
  std::int32_t switch_value() {
    std::int32_t v;
    std::memcpy(&v, exception + 128 - 36, 4);
    return v;
  }
};

std::string exceptions_row() {
  const std::string summary = vexa::build_run_summary();
  const auto at = summary.find("c++ exceptions:");
  return at == std::string::npos ? "" : summary.substr(at, summary.find('\n', at) - at);
}

}  // namespace

TEST(EhUnwind, ThrowCaughtInTheCallerLandsInItsCatchFrame) {
  Guest guest(addr(&program().t_int), 42);
  g.f_target = kH;
  vexa::dispatch::call(&guest.ctx, kF);

  EXPECT_EQ(g.f_landings, 1);
  EXPECT_EQ(g.landed_x0, guest.header());
  EXPECT_EQ(g.landed_x1, 1u) << "the catch clause's filter";
  EXPECT_EQ(g.landed_sp, guest.top() - 16) << "F's frame as it was at the call";
  EXPECT_EQ(guest.switch_value(), 1);
  EXPECT_EQ(load(guest.header() - 8), guest.header() + 32) << "adjustedPtr: the thrown int";
  EXPECT_EQ(load(guest.header() - 16), kFPad) << "catchTemp: the landing pad";
  EXPECT_EQ(guest.ctx.sp, guest.top());
  EXPECT_EQ(guest.ctx.x[29], 0x29u);
  EXPECT_EQ(guest.ctx.x[0], 1u);
  EXPECT_EQ(vexa::eh::catch_depth(), 0u);
  EXPECT_EQ(exceptions_row(), "c++ exceptions: 1 raised, 0 resumed, 1 caught, 0 cleanup landings, 0 uncaught, 2 frames walked");
  const auto c = vexa::eh::counters();
  EXPECT_EQ(c[vexa::eh::kCatchFrameLandings], 1u);
  EXPECT_EQ(c[vexa::eh::kResumeEntryLandings], 0u);
}

TEST(EhUnwind, CleanupLandsFirstAndItsResumeFindsTheSameHandler) {
  Guest guest(addr(&program().t_int), 7);
  g.f_target = kG;
  vexa::dispatch::call(&guest.ctx, kF);

  EXPECT_EQ(g.cleanups, 1);
  EXPECT_EQ(g.cleanup_x1, 0u) << "a cleanup lands with selector 0";
  EXPECT_EQ(g.f_landings, 1);
  EXPECT_EQ(g.landed_x0, guest.header());
  EXPECT_EQ(g.landed_x1, 1u);
  EXPECT_EQ(guest.ctx.sp, guest.top());
  EXPECT_EQ(vexa::eh::catch_depth(), 0u);
  const auto c = vexa::eh::counters();
  EXPECT_EQ(c[vexa::eh::kRaised], 1u);
  EXPECT_EQ(c[vexa::eh::kResumed], 1u);
  EXPECT_EQ(c[vexa::eh::kCaught], 1u);
  EXPECT_EQ(c[vexa::eh::kCleanupLandings], 1u);
  EXPECT_EQ(c[vexa::eh::kResumeEntryLandings], 1u);
  EXPECT_EQ(c[vexa::eh::kCatchFrameLandings], 1u);
}

TEST(EhUnwind, NoHandlerReportsTheTypeAndTheGuestBacktraceAndRunsNoCleanup) {
  LogCapture log;
  TypeInfo t_char{program().rt.vptr(1), "c"};
  Guest guest(addr(&t_char), 'x');
  g.f_target = kG;  // F catches int only; G's cleanup must not run
  vexa::dispatch::call(&guest.ctx, kF);

  EXPECT_EQ(g.cleanups, 0);
  EXPECT_EQ(g.f_landings, 0);
  EXPECT_EQ(g.raise_answer, 5u) << "_URC_END_OF_STACK";
  char expected[256];
  std::snprintf(expected, sizeof expected,
                "uncaught C++ exception of type c (fundamental, typeinfo 0x%llx) (exception 0x%llx): no handler on the "
                "guest stack (reached the bottom of the guest stack)",
                static_cast<unsigned long long>(addr(&t_char)), static_cast<unsigned long long>(guest.header()));
  EXPECT_EQ(log.messages("eh", "uncaught").size(), 1u);
  EXPECT_EQ(log.messages("eh", expected).size(), 1u);
  const auto trace = log.messages("eh", "guest backtrace of the throw:");
  ASSERT_EQ(trace.size(), 1u);
  EXPECT_NE(trace[0].find("  #0 0x72000314 app+0x313 [function 0x72000300]"), std::string::npos) << trace[0];
  EXPECT_NE(trace[0].find("  #1 0x72000214 app+0x213 [function 0x72000200]"), std::string::npos) << trace[0];
  EXPECT_NE(trace[0].find("  #2 0x72000114 app+0x113 [function 0x72000100]"), std::string::npos) << trace[0];
  EXPECT_EQ(trace[0].find("(end"), std::string::npos) << "pc 0 ends the walk quietly";
  EXPECT_EQ(vexa::eh::counters()[vexa::eh::kUncaught], 1u);
  EXPECT_EQ(vexa::eh::catch_depth(), 0u);
}

TEST(EhUnwind, UncaughtStdExceptionReportsWhat) {
  LogCapture log;
  Program& p = program();
  // A MyError object: its vtable's third slot is what().
  std::uint64_t vtable[5] = {0, addr(&p.t_my_error), 0, 0, kWhat};
  Guest guest(addr(&p.t_my_error), addr(&vtable[2]));
  vexa::dispatch::call(&guest.ctx, kH);  // thrown with no catcher at all
  EXPECT_EQ(log.messages("eh", "7MyError (class (single base), typeinfo").size(), 1u);
  EXPECT_EQ(log.messages("eh", ", what(): \"boom\" (exception 0x").size(), 1u);
}

TEST(EhUnwind, HostServiceRaiseIsCaughtByTheGuest) {
  Guest guest(0, 0);
  std::uint64_t object = 99;
  g.h_raises_from_host = true;
  g.host_object = addr(&object);
  g.host_type = addr(&program().t_int);
  vexa::dispatch::call(&guest.ctx, kF);
  EXPECT_EQ(g.f_landings, 1);
  EXPECT_EQ(g.landed_x0, addr(&object)) << "the object stands for the exception";
  EXPECT_EQ(g.landed_x1, 1u);
  EXPECT_EQ(vexa::eh::counters()[vexa::eh::kCaught], 1u);
}

TEST(EhUnwind, WhatIsNotCalledWhenSwitchedOff) {
  setenv("VEXA_EH_CALL_WHAT", "0", 1);
  LogCapture log;
  Program& p = program();
  std::uint64_t vtable[5] = {0, addr(&p.t_my_error), 0, 0, kWhat};
  Guest guest(addr(&p.t_my_error), addr(&vtable[2]));
  vexa::dispatch::call(&guest.ctx, kH);
  EXPECT_EQ(log.messages("eh", "uncaught C++ exception of type 7MyError").size(), 1u);
  EXPECT_EQ(log.messages("eh", "what()").size(), 0u);
}

TEST(EhUnwind, BacktraceStopsAtItsLimit) {
  program();
  // 100 frames of H, each returning into the one above.
  alignas(16) std::uint64_t stack[200];
  for (int i = 0; i < 100; ++i) {
    stack[2 * i] = 0;
    stack[2 * i + 1] = kH + 0x14;
  }
  GuestContext ctx{};
  ctx.sp = addr(stack);
  ctx.x[30] = kH + 0x14;
  const std::string trace = vexa::eh::format_backtrace(&ctx, 64);
  EXPECT_NE(trace.find("  #63 "), std::string::npos);
  EXPECT_EQ(trace.find("  #64 "), std::string::npos);
  EXPECT_EQ(trace.find("(end"), std::string::npos);

  ctx.x[30] = 0x1234;  // no unwind information
  EXPECT_EQ(vexa::eh::format_backtrace(&ctx, 64), "  #0 0x1234 0x1233\n  (end: no unwind information for 0x1234)\n");
}

TEST(EhUnwindDeathTest, LandingPadWithoutCatchFrameOrResumeEntryTraps) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Guest guest(addr(&program().t_int), 1);
        g.f_opens_catch_frame = false;
        vexa::dispatch::call(&guest.ctx, kF);
      },
      "landing pad without a landing target");
}

TEST(EhUnwindDeathTest, CleanupPadThatReturnsTraps) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Guest guest(addr(&program().t_int), 1);
        g.f_target = kG;
        g.cleanup_returns = true;
        vexa::dispatch::call(&guest.ctx, kF);
      },
      "the landing pad at 0x72000280 returned .a cleanup pad must end in _Unwind_Resume.(.|\n)*GUEST TRAP: landing pad returned");
}
