// The hint handler, the host LockBusyMutex and their installers.

#include <thread>

#include "guest/thread_sdk_hooks.h"
#include "kernel/guest_spin.h"
#include "kernel/kthread.h"
#include "loader/linker.h"
#include "sched_support.h"

using namespace vexa;

namespace {

constexpr const char* kLockBusyMutex = "_ZN2nn2os13LockBusyMutexEPNS0_13BusyMutexTypeE";

struct Counts {
  int pause = 0, yield = 0, sleep = 0;
  std::uint32_t* word = nullptr;
  int release_after_sleeps = 0;
};
Counts g_counts;

sched::detail::SpinOps counting_ops() {
  return {[] { ++g_counts.pause; }, [] { ++g_counts.yield; },
          [] {
            if (++g_counts.sleep == g_counts.release_after_sleeps) *g_counts.word = 0;
          }};
}

}  // namespace

TEST(BusyMutex, FreeLockIsTakenWithoutWaiting) {
  std::uint32_t word = 0;
  std::uint16_t counter = 7;
  g_counts = {};
  sched::detail::lock_busy_word(&word, &counter, counting_ops());
  EXPECT_EQ(word, 1u);
  EXPECT_EQ(counter, 8);
  EXPECT_EQ(g_counts.pause + g_counts.yield + g_counts.sleep, 0);
}

TEST(BusyMutex, LongHeldLockPausesThenYieldsThenSleeps) {
  std::uint32_t word = 1;
  std::uint16_t counter = 0xFFFF;  // wraps
  g_counts = {};
  g_counts.word = &word;
  g_counts.release_after_sleeps = 3;
  sched::detail::lock_busy_word(&word, &counter, counting_ops());
  EXPECT_EQ(g_counts.pause, 64);
  EXPECT_EQ(g_counts.yield, 20000 - 64);
  EXPECT_EQ(g_counts.sleep, 3);
  EXPECT_EQ(word, 1u);
  EXPECT_EQ(counter, 0);
}

TEST(BusyMutex, HostVersionReadsTheGuestRecordAndTlsCounter) {
  alignas(8) std::uint8_t mutex_record[32] = {};
  alignas(16) static std::uint8_t tls_page[4096] = {};
  GuestContext ctx{};
  ctx.x[0] = reinterpret_cast<std::uint64_t>(mutex_record);
  ctx.tpidrro = reinterpret_cast<std::uint64_t>(tls_page);
  auto* word = reinterpret_cast<std::uint32_t*>(mutex_record + 16);
  auto* counter = reinterpret_cast<std::uint16_t*>(tls_page + 0x100);

  sched::lock_busy_mutex(&ctx);
  EXPECT_EQ(*word, 1u);
  EXPECT_EQ(*counter, 1);

  // A holder on another thread releases it: the waiter gets it afterwards.
  std::thread holder([word] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::atomic_ref<std::uint32_t>(*word).store(0);
  });
  sched::lock_busy_mutex(&ctx);
  holder.join();
  EXPECT_EQ(*word, 1u);
  EXPECT_EQ(*counter, 2);
}

TEST(BusyMutex, InstallerBindsTheHostVersion) {
  LogCapture log;
  install_busy_mutex_hle();
  EXPECT_TRUE(log.has_text("nn::os::LockBusyMutex runs as host code that yields while waiting (debug note 240)"));
  EXPECT_TRUE(loader::is_overridden(kLockBusyMutex));
  EXPECT_NE(dispatch::hle_function(kLockBusyMutex), nullptr);
}

TEST(BusyMutex, SwitchedOffLeavesTheSdkLoopAlone) {
  LogCapture log;
  config::set("sched", "busy_mutex_hle", "0");
  install_sched_hooks();
  EXPECT_TRUE(log.has_text("[sched] busy_mutex_hle = 0: nn::os::LockBusyMutex stays the SDK's spin loop"));
  EXPECT_FALSE(loader::is_overridden(kLockBusyMutex));
  EXPECT_EQ(dispatch::hle_function(kLockBusyMutex), nullptr);
}

TEST(SpinYield, InstallFillsTheHintSlot) {
  LogCapture log;
  EXPECT_EQ(sched::spin_hint_handler(), nullptr);
  install_spin_yield();
  EXPECT_EQ(sched::spin_hint_handler(), &sched::spin_yield_hook);
  EXPECT_TRUE(log.has_text("the guest's WFE and YIELD hand the host processor to another ready thread (debug note 420)"));
  // Both kinds return promptly on a thread without a guest thread.
  for (int i = 0; i < 200; ++i) sched::spin_hint_handler()(static_cast<std::uint32_t>(i % 3));
}

// The handler's choice: kind 1 yields at once, any other kind pauses and
// yields on every 64th hint; a boosted thread never gives its processor away.
TEST(SpinYield, EverySixtyFourthHintYieldsUnlessBoosted) {
  struct Case {
    std::uint32_t kind;
    bool boosted;
    int hints;
    int yields;
    int pauses;
  };
  const Case cases[] = {
      {0, false, 200, 3, 197},  // hints 64, 128 and 192
      {2, false, 63, 0, 63},    {2, false, 64, 1, 63}, {1, false, 10, 10, 0},
      {0, true, 200, 0, 200},   {1, true, 10, 0, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.kind) + (c.boosted ? " boosted" : "") + " x" + std::to_string(c.hints));
    kernel::KThread thread;
    thread.boosted.store(c.boosted ? 1 : 0);
    std::uint32_t counter = 0;
    g_counts = {};
    for (int i = 0; i < c.hints; ++i) sched::detail::spin_hint(c.kind, counter, &thread, counting_ops());
    EXPECT_EQ(g_counts.yield, c.yields);
    EXPECT_EQ(g_counts.pause, c.pauses);
    EXPECT_EQ(g_counts.sleep, 0);
  }
  // Boosted after 63 plain hints: the 64th pauses instead of yielding.
  kernel::KThread thread;
  std::uint32_t counter = 0;
  g_counts = {};
  for (int i = 0; i < 63; ++i) sched::detail::spin_hint(0, counter, &thread, counting_ops());
  thread.boosted.store(1);
  sched::detail::spin_hint(0, counter, &thread, counting_ops());
  EXPECT_EQ(g_counts.yield, 0);
  EXPECT_EQ(g_counts.pause, 64);
  // No guest thread behind the host thread: plain rules.
  g_counts = {};
  counter = 63;
  sched::detail::spin_hint(0, counter, nullptr, counting_ops());
  EXPECT_EQ(g_counts.yield, 1);
}

TEST(SpinYield, SwitchedOffLeavesTheSlotEmpty) {
  LogCapture log;
  config::set("sched", "spin_yield", "off");
  install_spin_yield();
  EXPECT_EQ(sched::spin_hint_handler(), nullptr);
  EXPECT_TRUE(log.has_text("[sched] spin_yield = 0: the guest's WFE and YIELD only pause the host core"));
}

TEST(ContextHeader, IdentifiesAbiVersionThree) {
  EXPECT_STREQ(context_header_id(), "dozuve/include/plexon/ctx, ABI version 3");
  EXPECT_STREQ(kernel::context_abi_text(), context_header_id());
  EXPECT_EQ(context_abi_version(), 3u);
}
