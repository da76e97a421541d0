// Hand-lifted code for a C++ throw and catch and for a guest fiber, in the
// shape the recompiler gives it: frames saved by stp x29, x30, [sp, #-16]!,
// x30 set to the guest return address before each call, the catcher's body
// run inside nx_catch_call, and the unwinder and fiber functions reached as
// imports.
#include "eh_fiber_lifted.h"

#include <cstring>

#include "guest/exports.h"
#include "abi/hooks.h"
#include "sample_modules.h"

namespace tsr_sample::eh_fiber {
namespace {

Setup g;

constexpr std::uint64_t kLibcxxabiClass = 0x434C4E47432B2B00ull;
constexpr std::uint64_t kThrown = 17;
constexpr std::uint64_t kFiberArgument = 5;
constexpr std::uint64_t kFiberStack = 0x4000;
constexpr std::uint64_t kFiberFrame = 0x60 + kFiberStack;  // FiberType, then the fiber's stack

std::uint64_t read64(std::uint64_t a) {
  std::uint64_t v;
  std::memcpy(&v, reinterpret_cast<const void*>(a), 8);
  return v;
}
void write64(std::uint64_t a, std::uint64_t v) { std::memcpy(reinterpret_cast<void*>(a), &v, 8); }

std::uint64_t fn(std::uint64_t offset) { return g.main_base + offset; }

void enter(GuestContext* ctx, std::uint64_t function) {
  ctx->current_function = function;
  nx_hook_entry(ctx, function);
}
void push_frame(GuestContext* ctx) {
  ctx->sp -= 16;
  write64(ctx->sp, ctx->x[29]);
  write64(ctx->sp + 8, ctx->x[30]);
  ctx->x[29] = ctx->sp;
}
void pop_frame(GuestContext* ctx) {
  ctx->x[29] = read64(ctx->sp);
  ctx->x[30] = read64(ctx->sp + 8);
  ctx->sp += 16;
}
void import_at(GuestContext* ctx, std::uint64_t return_address, std::uint32_t row) {
  ctx->x[30] = return_address;
  host_import(ctx, VEXA_IMPORT_ID(g.main_index, row));
}
void expect(bool ok, const char* what, std::uint64_t value) {
  if (!ok) guest_trap(what, value);
}

// main+0x1600: stp; mov x29, sp; (build the exception) bl _Unwind_RaiseException
std::uint64_t f_main_thrower(GuestContext* ctx) {
  const std::uint64_t self = fn(main_fn::kThrower);
  enter(ctx, self);
  push_frame(ctx);
  const std::uint64_t header = g.exception + 0x80;  // as __cxa_allocate_exception lays it out
  std::memset(reinterpret_cast<void*>(g.exception), 0, 0x100);
  write64(header, kLibcxxabiClass);
  write64(header - 80, g.int_typeinfo);
  write64(header + 32, kThrown);
  ctx->x[0] = header;
  import_at(ctx, self + 0x14, g.raise_row);
  guest_trap("sample: the int thrown to the catcher was not caught", ctx->x[0]);
}

// main+0x1500: stp; mov x29, sp; bl thrower (call site 0x10, pad 0x80:
// catch (int)).
void catcher_body(GuestContext* ctx, std::uint64_t pad) {
  const std::uint64_t self = fn(main_fn::kCatcher);
  if (pad == 0) {
    push_frame(ctx);
    ctx->x[30] = self + 0x14;
    f_main_thrower(ctx);
    ctx->current_function = self;
    pop_frame(ctx);
    ctx->x[0] = 0;
    return;
  }
  ctx->current_function = self;
  expect(pad == self + 0x80, "sample: the catcher landed at a wrong pad", pad);
  expect(ctx->x[1] == 1, "sample: the catch clause's selector is wrong", ctx->x[1]);
  const std::uint64_t value = read64(ctx->x[0] + 32);  // __cxa_begin_catch's answer
  pop_frame(ctx);
  ctx->x[0] = value;
}

// main+0x1800: the fiber's function.
std::uint64_t f_main_fiber_body(GuestContext* ctx) {
  const std::uint64_t self = fn(main_fn::kFiberBody);
  enter(ctx, self);
  push_frame(ctx);
  const std::uint64_t argument = ctx->x[0];
  write64(g.fiber_log, argument + 1);
  import_at(ctx, self + 0x20, g.current_row);
  write64(g.fiber_log + 8, ctx->x[0]);
  ctx->x[0] = 0;
  import_at(ctx, self + 0x30, g.switch_row);  // back to the thread's own fiber
  write64(g.fiber_log + 16, argument + 2);
  pop_frame(ctx);
  ctx->x[0] = 0;  // continue in the fiber that switched here last
  return 0;
}

CfiRow g_cfi[4];
SavedRegisterRule g_rules[2] = {{29, {}, -16}, {30, {}, -8}};
CallSiteRow g_sites[1];
ActionRow g_actions[1] = {{1, 0}};
std::uint64_t g_types[1];
FdeRow g_fdes[2];
UnwindTables g_unwind;

}  // namespace

void setup(const Setup& setup) {
  g = setup;
  const std::uint64_t catcher = fn(main_fn::kCatcher), thrower = fn(main_fn::kThrower);
  // Before the stp: CFA = sp; after it: CFA = sp + 16 with x29 and x30 saved below.
  g_cfi[0] = CfiRow{catcher, 31, 0, 0, 0, 0, 0};
  g_cfi[1] = CfiRow{catcher + 4, 31, 2, 0, 16, 0, 0};
  g_cfi[2] = CfiRow{thrower, 31, 0, 0, 0, 0, 0};
  g_cfi[3] = CfiRow{thrower + 4, 31, 2, 0, 16, 0, 0};
  g_sites[0] = CallSiteRow{catcher + 0x10, 4, catcher + 0x80, 1, 0};
  g_types[0] = g.int_typeinfo;
  g_fdes[0] = FdeRow{catcher, catcher + 0x100, 0, 2, 0, 1, 0, 0};
  g_fdes[1] = FdeRow{thrower, thrower + 0x100, 2, 2, 0, 0, 0, 0};
  g_unwind = UnwindTables{g_fdes, 2, 0, g_cfi, g_rules, g_sites, g_actions, g_types, nullptr, nullptr};
}

const UnwindTables* unwind_tables() { return &g_unwind; }

std::uint64_t f_main_catcher(GuestContext* ctx) {
  enter(ctx, fn(main_fn::kCatcher));
  nx_catch_call(ctx, &catcher_body);
  return 0;
}

// main+0x1700: stp; mov x29, sp; sub sp, sp, #0x4060; the FiberType and the
// fiber's stack live in that frame.
std::uint64_t f_main_fiber_user(GuestContext* ctx) {
  const std::uint64_t self = fn(main_fn::kFiberUser);
  enter(ctx, self);
  push_frame(ctx);
  // The SDK's thread start names its thread record in the TLS page.
  write64(ctx->tpidrro + 0x1F8, g.thread_record);
  ctx->sp -= kFiberFrame;
  const std::uint64_t fiber = ctx->sp;
  std::memset(reinterpret_cast<void*>(fiber), 0, 0x60);

  ctx->x[0] = fiber;
  ctx->x[1] = fn(main_fn::kFiberBody);
  ctx->x[2] = kFiberArgument;
  ctx->x[3] = fiber + 0x60;
  ctx->x[4] = kFiberStack;
  ctx->x[5] = 0;
  import_at(ctx, self + 0x30, g.initialize_row);
  ctx->x[0] = fiber;
  import_at(ctx, self + 0x38, g.switch_row);
  ctx->current_function = self;
  expect(read64(g.fiber_log) == kFiberArgument + 1, "sample: the fiber did not start with its argument", read64(g.fiber_log));
  expect(read64(g.fiber_log + 8) == fiber, "sample: GetCurrentFiber in the fiber is not the fiber", read64(g.fiber_log + 8));
  ctx->x[0] = fiber;
  import_at(ctx, self + 0x44, g.switch_row);  // the fiber runs to its end and comes back here
  ctx->current_function = self;
  expect(read64(g.fiber_log + 16) == kFiberArgument + 2, "sample: the fiber did not finish", read64(g.fiber_log + 16));
  ctx->x[0] = fiber;
  import_at(ctx, self + 0x50, g.finalize_row);

  ctx->sp += kFiberFrame;
  pop_frame(ctx);
  ctx->x[0] = 0x5A;
  return 0;
}

std::vector<LiftedFunctionEntry> functions() {
  return {{fn(main_fn::kCatcher), &f_main_catcher},
          {fn(main_fn::kThrower), &f_main_thrower},
          {fn(main_fn::kFiberUser), &f_main_fiber_user},
          {fn(main_fn::kFiberBody), &f_main_fiber_body}};
}

}  // namespace tsr_sample::eh_fiber
