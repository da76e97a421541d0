// Guest fibers on host fibers, with plain host threads as the guest threads
// (no fixed guest addresses: the thread's own context is the test's).
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#include "../guest/log_capture.h"
#include "fiber_program.h"

using namespace fiber_test;

namespace {

constexpr std::uint64_t kEntryBase = 0x72100000;

struct Steps {
  std::vector<std::string> log;
  GuestFiber a, b;
  std::uint64_t a_arg = 0, a_sp = 0, a_resumed_tid = 0;
  std::uint64_t b_current = 0;
  std::uint8_t a_state_in_b = 0, b_state_in_b = 0;
  std::uint64_t a_returns = 0;
  bool a_goes_to_b = false;
} s;

std::uint64_t tid() { return static_cast<std::uint64_t>(syscall(SYS_gettid)); }

// Fiber A: notes its start, goes back to the thread (or on to B), and when
// resumed returns a_returns as the fiber to run next.
std::uint64_t fiber_a(GuestContext* ctx) {
  s.log.push_back("A starts");
  s.a_arg = ctx->x[0];
  s.a_sp = ctx->sp;
  switch_to(ctx, s.a_goes_to_b ? s.b.id() : 0);
  s.log.push_back("A resumed");
  s.a_resumed_tid = tid();
  ctx->x[0] = s.a_returns;
  return 0;
}

std::uint64_t fiber_b(GuestContext* ctx) {
  s.log.push_back("B starts");
  s.b_current = current_fiber(ctx);
  s.a_state_in_b = s.a.state();
  s.b_state_in_b = s.b.state();
  ctx->x[0] = 0;
  return 0;
}

// B going back to A, which then returns into B... whose came-from is A.
std::uint64_t fiber_b_back_to_a(GuestContext* ctx) {
  s.log.push_back("B starts");
  switch_to(ctx, s.a.id());
  s.log.push_back("B resumed");
  ctx->x[0] = 0;
  return 0;
}

constexpr std::uint64_t kFiberA = kEntryBase, kFiberB = kEntryBase + 0x10, kFiberBBack = kEntryBase + 0x20;

// A guest thread's context with a TLS page that names the SDK's thread record.
struct Thread {
  alignas(16) std::uint8_t tls[0x1000] = {};
  alignas(16) std::uint64_t record[0x20] = {};
  GuestContext ctx{};
  explicit Thread(bool with_record) {
    if (with_record) {
      const std::uint64_t r = addr(record);
      std::memcpy(tls + 0x1F8, &r, 8);
      ctx.tpidrro = addr(tls);
    }
  }
  std::uint64_t current() const { return record[0x70 / 8]; }
  std::uint64_t first() const { return record[0x78 / 8]; }
};

class Fibers : public ::testing::Test {
 protected:
  void SetUp() override {
    static bool once = [] {
      install_fiber_replacements();
      vexa::dispatch::register_function(kFiberA, &fiber_a);
      vexa::dispatch::register_function(kFiberB, &fiber_b);
      vexa::dispatch::register_function(kFiberBBack, &fiber_b_back_to_a);
      return true;
    }();
    (void)once;
  }
};

}  // namespace

TEST_F(Fibers, SwitchToZeroReturnsToTheThreadAndReturningZeroContinuesInTheCameFrom) {
  Thread t(true);
  const std::uint64_t base_fibers = vexa::fiber::live_host_fibers();
  s.a.init(&t.ctx, kFiberA, 0xA11);
  EXPECT_EQ(s.a.state(), 1);
  EXPECT_EQ(vexa::fiber::live_host_fibers(), base_fibers + 1);

  EXPECT_EQ(switch_to(&t.ctx, s.a.id()), 0u);
  EXPECT_EQ(s.log, (std::vector<std::string>{"A starts"}));
  EXPECT_EQ(s.a_arg, 0xA11u);
  EXPECT_EQ(t.first(), vexa::fiber::record_of(&t.ctx)->identity);
  EXPECT_EQ(t.current(), t.first()) << "SwitchToFiber(0) left A for the thread's own fiber";
  EXPECT_EQ(s.a.state(), 1);

  s.a_returns = 0;
  EXPECT_EQ(switch_to(&t.ctx, s.a.id()), 0u);
  EXPECT_EQ(s.log, (std::vector<std::string>{"A starts", "A resumed"}));

  // A returned: its host fiber is gone, the thread's own one remains.
  EXPECT_EQ(vexa::fiber::live_host_fibers(), base_fibers + 1);
  int state = -1;
  vexa::fiber::for_each(
      [](void* user, std::uint64_t identity, std::uint64_t, std::uint64_t, std::uint64_t, int st) {
        if (identity == s.a.id()) *static_cast<int*>(user) = st;
      },
      &state);
  EXPECT_EQ(state, 2);
}

TEST_F(Fibers, ReturningAnIdentityContinuesInThatFiber) {
  Thread t(true);
  s.a.init(&t.ctx, kFiberA, 0);
  s.b.init(&t.ctx, kFiberB, 0);
  s.a_returns = s.b.id();
  switch_to(&t.ctx, s.a.id());  // A starts, goes back
  switch_to(&t.ctx, s.a.id());  // A returns B; B returns 0: back here
  EXPECT_EQ(s.log, (std::vector<std::string>{"A starts", "A resumed", "B starts"}));
  EXPECT_EQ(s.b_current, s.b.id()) << "the SDK thread record names B while it runs";
  EXPECT_EQ(s.a_state_in_b, 1);
  EXPECT_EQ(s.b_state_in_b, 2);
}

TEST_F(Fibers, UnknownTargetIsRefusedWithAWarning) {
  LogCapture log;
  Thread t(false);
  t.ctx.x[7] = 0x77;
  EXPECT_EQ(switch_to(&t.ctx, 0x1234), 0u);
  EXPECT_EQ(log.messages("fiber", "SwitchToFiber(0x1234): unknown fiber").size(), 1u);
  EXPECT_EQ(t.ctx.x[7], 0x77u);
}

TEST_F(Fibers, GetCurrentFiberBeforeAnyFiberUse) {
  Thread with_record(true);
  EXPECT_EQ(current_fiber(&with_record.ctx), 0u);
  Thread without(false);
  const std::uint64_t made_up = current_fiber(&without.ctx);
  // A block of the guest kernel region that holds its own address, or, where
  // that region cannot be had (the sanitizer's shadow lies there), the
  // fallback made of the thread id.
  if (made_up >> 48 == 0xF1BE) {
    EXPECT_EQ(made_up, 0xF1BE000000000000ull | (tid() & 0xFFFF));
  } else {
    EXPECT_EQ(*reinterpret_cast<const std::uint64_t*>(made_up), made_up);
  }
}

TEST_F(Fibers, StackEndIsRoundedDownAndFinalizeFreesOnlyFibersThatNeverRan) {
  Thread t(true);
  const std::uint64_t base_fibers = vexa::fiber::live_host_fibers();
  s.a.init(&t.ctx, kFiberA, 0, 0x3FF9);
  s.b.init(&t.ctx, kFiberB, 0);
  switch_to(&t.ctx, s.a.id());
  EXPECT_EQ(s.a_sp, (addr(s.a.stack) + 0x3FF9) & ~0xFull);
  const std::uint64_t live = vexa::fiber::live_host_fibers();
  EXPECT_EQ(live, base_fibers + 3) << "A, B and the thread's own";
  finalize(&t.ctx, s.a.id());  // has run: kept
  EXPECT_EQ(vexa::fiber::live_host_fibers(), live);
  finalize(&t.ctx, s.b.id());  // never ran: deleted
  EXPECT_EQ(vexa::fiber::live_host_fibers(), live - 1);
  finalize(&t.ctx, 0x999);  // unknown: nothing
  EXPECT_EQ(switch_to(&t.ctx, s.b.id()), 0u) << "a finalized fiber is unknown";
}

// Initialising one fiber object again frees the host fiber it replaces
// (and its 8 MiB stack) when that never ran or has returned.
TEST_F(Fibers, InitializingAgainFreesTheReplacedHostFiber) {
  Thread t(true);
  s = Steps{};
  s.b.init(&t.ctx, kFiberB, 0);
  const std::uint64_t live = vexa::fiber::live_host_fibers();
  for (int i = 0; i < 20; ++i) s.b.init(&t.ctx, kFiberB, 0);
  EXPECT_EQ(vexa::fiber::live_host_fibers(), live);
  // The last one is the one that runs.
  switch_to(&t.ctx, s.b.id());
  EXPECT_EQ(s.log, (std::vector<std::string>{"B starts"}));
  const std::uint64_t after_run = vexa::fiber::live_host_fibers();
  // B returned: initialising it again leaves one host fiber for it, not two.
  s.b.init(&t.ctx, kFiberB, 0);
  s.b.init(&t.ctx, kFiberB, 0);
  EXPECT_LE(vexa::fiber::live_host_fibers(), after_run + 1);
  switch_to(&t.ctx, s.b.id());
  EXPECT_EQ(s.log, (std::vector<std::string>{"B starts", "B starts"}));

  // A suspended fiber keeps its stack, with a warning.
  LogCapture log;
  s.a.init(&t.ctx, kFiberA, 0);
  switch_to(&t.ctx, s.a.id());
  const std::uint64_t suspended = vexa::fiber::live_host_fibers();
  s.a.init(&t.ctx, kFiberA, 0);
  EXPECT_EQ(vexa::fiber::live_host_fibers(), suspended + 1);
  EXPECT_EQ(log.messages("fiber", "on a fiber that has not returned").size(), 1u);
}

TEST_F(Fibers, FiberResumesOnAnotherHostThread) {
  Thread t(true);
  s.a.init(&t.ctx, kFiberA, 0);
  switch_to(&t.ctx, s.a.id());
  const std::uint64_t first_tid = tid();
  std::thread other([] {
    Thread u(true);
    s.a_returns = 0;
    switch_to(&u.ctx, s.a.id());  // A resumes here and returns into this thread
    s.log.push_back("other thread back");
  });
  other.join();
  EXPECT_EQ(s.log, (std::vector<std::string>{"A starts", "A resumed", "other thread back"}));
  EXPECT_NE(s.a_resumed_tid, first_tid);
}

TEST_F(Fibers, SwitchToTheRunningFiberDoesNothing) {
  LogCapture log;
  Thread t(false);
  current_fiber(&t.ctx);  // makes the thread's own fiber
  EXPECT_EQ(switch_to(&t.ctx, 0), 0u);
  EXPECT_EQ(log.messages("fiber", "to the running fiber").size(), 1u);
}

TEST(FibersDeathTest, ReturnWithNowhereToContinueIsAGuestTrap) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        install_fiber_replacements();
        vexa::dispatch::register_function(kFiberA, &fiber_a);
        vexa::dispatch::register_function(kFiberBBack, &fiber_b_back_to_a);
        Thread t(true);
        // Thread -> A -> B -> A; A returns into B (and is freed); B returns
        // into A, whose host fiber is gone.
        s.a.init(&t.ctx, kFiberA, 0);
        s.b.init(&t.ctx, kFiberBBack, 0);
        s.a_goes_to_b = true;
        s.a_returns = 0;
        switch_to(&t.ctx, s.a.id());
      },
      "GUEST TRAP: fiber 0x[0-9a-f]+ returned 0x0 and has nowhere to continue");
}
