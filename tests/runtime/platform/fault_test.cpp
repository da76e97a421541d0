#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/fault.h"

using namespace vexa::platform;

namespace {

struct Page {
  Page() {
    p = static_cast<std::uint8_t*>(mmap(nullptr, 0x1000, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  }
  ~Page() { munmap(p, 0x1000); }
  std::uint64_t address() const { return reinterpret_cast<std::uint64_t>(p); }
  std::uint8_t* p;
};

// What the handlers saw, in call order (plain arrays: they run in a signal
// handler).
int g_calls[8];
int g_ncalls;
std::uint64_t g_address;
bool g_write;
std::uint64_t g_handler_stack;

template <int Id, FaultAction Action>
FaultAction recorder(const FaultInfo& fault, void* user) {
  if (g_ncalls < 8) g_calls[g_ncalls++] = Id;
  g_address = fault.address;
  g_write = fault.write;
  int local = 0;
  g_handler_stack = reinterpret_cast<std::uint64_t>(&local);
  if (Action == FaultAction::kResume) mprotect(static_cast<Page*>(user)->p, 0x1000, PROT_READ | PROT_WRITE);
  return Action;
}

std::vector<int> calls() { return std::vector<int>(g_calls, g_calls + g_ncalls); }

}  // namespace

TEST(FaultDispatcher, SlotsRunInTheirFixedOrder) {
  Page page;
  // Registered out of order on purpose.
  ASSERT_TRUE(set_fault_handler(FaultSlot::kCrash, recorder<3, FaultAction::kResume>, &page));
  ASSERT_TRUE(set_fault_handler(FaultSlot::kHeapCommit, recorder<2, FaultAction::kContinueSearch>, &page));
  ASSERT_TRUE(set_fault_handler(FaultSlot::kWriteTracking, recorder<0, FaultAction::kContinueSearch>, &page));

  page.p[10] = 1;  // write fault
  EXPECT_EQ(calls(), (std::vector<int>{0, 2, 3}));
  EXPECT_EQ(g_address, page.address() + 10);
  EXPECT_TRUE(g_write);
  EXPECT_EQ(page.p[10], 1);

  // The first slot that resumes ends the search.
  mprotect(page.p, 0x1000, PROT_NONE);
  g_ncalls = 0;
  ASSERT_TRUE(set_fault_handler(FaultSlot::kWriteTracking, recorder<0, FaultAction::kResume>, &page));
  EXPECT_EQ(*static_cast<volatile std::uint8_t*>(page.p + 20), 0);  // read fault
  EXPECT_EQ(calls(), (std::vector<int>{0}));
  EXPECT_FALSE(g_write);

  // A cleared slot is skipped.
  mprotect(page.p, 0x1000, PROT_NONE);
  g_ncalls = 0;
  clear_fault_handler(FaultSlot::kWriteTracking);
  page.p[30] = 2;
  EXPECT_EQ(calls(), (std::vector<int>{2, 3}));
}

TEST(FaultDispatcher, HandlersRunOnTheAlternateStack) {
  Page page;
  ASSERT_TRUE(set_fault_handler(FaultSlot::kCrash, recorder<3, FaultAction::kResume>, &page));
  std::uint64_t base = 0, size = 0;
  ASSERT_TRUE(alt_stack_range(&base, &size));
  page.p[0] = 1;
  EXPECT_GE(g_handler_stack, base);
  EXPECT_LT(g_handler_stack, base + size);

  // Other threads get their own stack on request.
  std::uint64_t other = 0;
  std::thread([&] {
    ensure_alt_stack();
    alt_stack_range(&other, nullptr);
  }).join();
  EXPECT_NE(other, 0u);
  EXPECT_NE(other, base);
}

TEST(FaultDispatcher, UnresolvedFaultEndsTheProcess) {
  Page page;
  ASSERT_TRUE(set_fault_handler(FaultSlot::kHeapCommit, recorder<2, FaultAction::kContinueSearch>, &page));
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's own handler was there first: the fault goes on to it.
  EXPECT_EXIT(page.p[0] = 1, [](int status) { return WIFEXITED(status) && WEXITSTATUS(status) != 0; }, "SEGV");
#else
  EXPECT_EXIT(page.p[0] = 1, testing::KilledBySignal(SIGSEGV), "");
#endif
}

namespace {

FaultAction exit_7(const FaultInfo&, void*) { _exit(7); }

__attribute__((noinline)) int recurse(int depth) {
  volatile char pad[4096];
  pad[0] = static_cast<char>(depth);
  if (depth < (1 << 30)) return recurse(depth + 1) + pad[0];
  return pad[0];
}

}  // namespace

TEST(FaultDispatcher, StackOverflowStillReachesTheCrashSlot) {
  EXPECT_EXIT(
      {
        set_fault_handler(FaultSlot::kCrash, exit_7, nullptr);
        std::thread([] {
          ensure_alt_stack();
          recurse(0);
        }).join();
      },
      testing::ExitedWithCode(7), "");
}
