// The hint handler, the host LockBusyMutex and their installers.

#include <thread>

#include "guest/thread_sdk_hooks.h"
#include "kernel/guest_spin.h"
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
