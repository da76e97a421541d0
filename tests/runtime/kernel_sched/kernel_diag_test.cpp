// The occupancy sampler, the wait statistics and the sync report.

#include <future>
#include <thread>

#include "diag/gauges.h"
#include "kernel/guest_clock.h"
#include "kernel/kernel_diag.h"
#include "kernel/ksync.h"
#include "kernel/waiter_lists.h"
#include "sched_support.h"

using namespace vexa;
using kernel::detail::OccupancySamples;
using kernel::detail::WaitRecord;

namespace {

// Holds g_k on another thread until released.
class LockHolder {
 public:
  LockHolder() {
    std::promise<void> held;
    thread_ = std::thread([this, &held] {
      std::lock_guard lock(kernel::kernel_lock());
      held.set_value();
      release_.get_future().wait();
    });
    held.get_future().wait();
  }
  ~LockHolder() {
    release_.set_value();
    thread_.join();
  }

 private:
  std::promise<void> release_;
  std::thread thread_;
};

std::int64_t gauge(const char* name) {
  for (const auto& [n, v] : diag::snapshot_gauges())
    if (n == name) return v;
  ADD_FAILURE() << "no gauge " << name;
  return 0;
}

}  // namespace

// --- Occupancy ----------------------------------------------------------

TEST(Occupancy, LineShowsMainStatesAndBusyHistograms) {
  OccupancySamples s;
  s.samples[0] = 50;  // main waits on an address
  s.samples[3] = 50;  // main runs
  // 12 GFX workers: while main waits, 8 or more are busy in every sample.
  s.busy[0][1][8] = 50;
  s.busy[3][1][2] = 25;
  s.busy[3][1][3] = 25;
  const std::int32_t counts[5] = {0, 1, 0, 12, 0};
  EXPECT_EQ(kernel::detail::occupancy_line(5, s, counts),
            "occupancy in 5s (100 samples): main blocked 50% (address 50%, mutex 0%, cv 0%); main waits on an address: "
            "GFX 8.00 of 12 [0:0% 1:0% 2:0% 3:0% 4:0% 5:0% 6:0% 7:0% 8:100%]; main runs: GFX 2.50 of 12 [0:0% 1:0% "
            "2:50% 3:50% 4:0% 5:0% 6:0% 7:0% 8:0%]");
}

TEST(Occupancy, MainNeverBlockedReportsOnlyRunning) {
  OccupancySamples s;
  s.samples[3] = 10;
  s.busy[3][0][1] = 10;
  const std::int32_t counts[5] = {0, 1, 2, 0, 0};
  EXPECT_EQ(kernel::detail::occupancy_line(1, s, counts),
            "occupancy in 1s (10 samples): main blocked 0% (address 0%, mutex 0%, cv 0%); main runs: Basic 1.00 of 2 "
            "[0:0% 1:100% 2:0%]");
}

TEST(Occupancy, OffStartsNothingAndClassifiesNothing) {
  LogCapture log;
  kernel::occupancy_start();
  EXPECT_FALSE(kernel::occupancy_enabled());
  EXPECT_FALSE(kernel::occupancy_running());
  kernel::KThread t;
  kernel::occupancy_thread_named(t, "GFX_Worker_0");
  EXPECT_EQ(t.occupancy_class, 0);
  EXPECT_EQ(t.name, "");
  EXPECT_EQ(log.count("occupancy"), 0u);
}

TEST(Occupancy, NamesGiveClassesOnce) {
  config::set("kernel", "occupancy", "1");
  kernel::KThread running;
  running.started = 1;
  running.name = "guest-80";
  kernel::occupancy_thread_named(running, "GFX_Worker_3");
  EXPECT_EQ(running.occupancy_class, 3);
  EXPECT_EQ(running.name, "guest-80");  // its host thread has its name already
  kernel::occupancy_thread_named(running, "Basic_Worker_1");
  EXPECT_EQ(running.occupancy_class, 3);

  kernel::KThread fresh;
  kernel::occupancy_thread_named(fresh, "MOCull_2");
  EXPECT_EQ(fresh.occupancy_class, 4);
  EXPECT_EQ(fresh.name, "MOCull_2");
  kernel::KThread other;
  kernel::occupancy_thread_named(other, "Sound");
  EXPECT_EQ(other.occupancy_class, 0);
}

// A real one-second period: main runs, nobody contends for g_k.
TEST(Occupancy, QuietPeriodReport) {
  LogCapture log;
  config::set("kernel", "occupancy", "1");
  kernel::occupancy_start();
  EXPECT_TRUE(log.has_text("[kernel] occupancy: pool occupancy while main is blocked, logged every 1 s"));
  kernel::KThread main;
  kernel::occupancy_mark_main(main);
  EXPECT_EQ(main.occupancy_class, 1);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (log.count("kernel lock (g_k)") == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(log.has_text("kernel lock (g_k) in 1s: 0 contended acquisitions, 0.0 ms waiting in all (0.0 us each)"));
  EXPECT_TRUE(log.has_text("main woken in 1s by (blocked time ended by each waker):"));
  const auto lines = log.matching("occupancy in 1s");
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("main blocked 0% (address 0%, mutex 0%, cv 0%); main runs:"), std::string::npos) << lines[0];
}

TEST(Occupancy, WakersAndContentionAreCounted) {
  LogCapture log;
  config::set("kernel", "occupancy", "1");
  kernel::occupancy_start();
  kernel::KThread main;
  kernel::occupancy_mark_main(main);
  log::set_thread_name("waker-thread");
  kernel::occupancy_block(main, 1);
  {
    std::lock_guard lock(kernel::kernel_lock());
    kernel::occupancy_main_woken();
  }
  kernel::occupancy_unblock(main);
  // A contended acquisition: another thread holds g_k for a moment.
  std::promise<void> held;
  std::thread holder([&] {
    std::lock_guard lock(kernel::kernel_lock());
    held.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  held.get_future().wait();
  kernel::kernel_lock_contended();
  kernel::kernel_lock().unlock();
  holder.join();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (log.count("kernel lock (g_k)") == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto woken = log.matching("main woken in 1s by");
  ASSERT_EQ(woken.size(), 1u);
  EXPECT_NE(woken[0].find(": waker-thread: address 0 0.0 ms, mutex 1 "), std::string::npos) << woken[0];
  const auto lock_line = log.matching("kernel lock (g_k) in 1s: 1 contended acquisitions");
  EXPECT_EQ(lock_line.size(), 1u);
}

// --- Wait statistics ----------------------------------------------------

TEST(WaitStats, LineWithoutWakeUps) {
  WaitRecord r;
  r.name = "Worker";
  r.priority = 44;
  r.ideal_core = 1;
  r.core_mask = 0x2;
  r.waits[2] = 3;
  r.ticks[2] = 3000;  // 3 ms at 1 MHz
  r.spin_caught = 1;
  EXPECT_EQ(kernel::detail::wait_stats_line(5, r, 1'000'000),
            "waits in 5s: Worker (prio 44, core 1 of 2) blocked 3 times 3.0 ms (address 0 0.0 ms, mutex 0 0.0 ms, cv 3 "
            "3.0 ms), spin caught 1; woken 0, wake latency mean 0.0 us max 0 us (us: -)");
}

TEST(WaitStats, LineWithLatencyBuckets) {
  WaitRecord r;
  r.name = "Main";
  r.waits[0] = 4;
  r.woken = 4;
  r.latency_total = 400;  // us at 1 MHz
  r.latency_max = 250;
  r.buckets[0] = 1;
  r.buckets[4] = 2;
  r.buckets[6] = 1;
  const std::string line = kernel::detail::wait_stats_line(1, r, 1'000'000);
  EXPECT_NE(line.find("woken 4, wake latency mean 100.0 us max 250 us (us: <5 25%, <10 0%, <20 0%, <50 0%, <100 50%, "
                      "<200 0%, <500 25%, >=500 0%)"),
            std::string::npos)
      << line;
}

TEST(WaitStats, OffRecordsNothing) {
  kernel::KThread t;
  {
    std::lock_guard lock(kernel::kernel_lock());
    kernel::note_wake_time(t);
    kernel::note_wait_stats(t, 0, 0, true, false, true);
    kernel::note_wait_stats(t, 1, 0, true, false, true);
  }
  EXPECT_FALSE(kernel::wait_stats_on());
  EXPECT_TRUE(kernel::detail::take_wait_stats().empty());
}

TEST(WaitStats, SpinCaughtWaitsAreNeverWoken) {
  config::set("kernel", "wait_stats", "60");
  kernel::KThread t;
  t.name = "Loader";
  t.priority = 30;
  t.core_mask = 5;
  {
    std::lock_guard lock(kernel::kernel_lock());
    const std::uint64_t start = clock::host_counter();
    // Woken during its spin: counts as spin caught, not woken.
    kernel::note_wake_time(t);
    kernel::note_wait_stats(t, 1, start, true, true, false);
    // Woken after it slept: one latency sample.
    kernel::note_wake_time(t);
    kernel::note_wait_stats(t, 2, start, true, false, true);
    // A timeout after sleeping without a waker.
    kernel::note_wait_stats(t, 0, start, false, false, true);
  }
  const auto records = kernel::detail::take_wait_stats();
  ASSERT_EQ(records.size(), 1u);
  const WaitRecord& r = records[0];
  EXPECT_EQ(r.name, "Loader");
  EXPECT_EQ(r.priority, 30);
  EXPECT_EQ(r.core_mask, 5u);
  EXPECT_EQ(r.waits[0] + r.waits[1] + r.waits[2], 3u);
  EXPECT_EQ(r.spin_caught, 1u);
  EXPECT_EQ(r.woken, 1u);
  std::uint64_t in_buckets = 0;
  for (auto n : r.buckets) in_buckets += n;
  EXPECT_EQ(in_buckets, 1u);
  // Each interval starts empty.
  EXPECT_TRUE(kernel::detail::take_wait_stats().empty());
}

// --- Sync report and gauges ---------------------------------------------

TEST(SyncReport, LockHeldGivesTheOneLineAnswer) {
  LockHolder holder;
  EXPECT_EQ(kernel::sync_report(), "kernel sync report: the kernel lock is held (a thread is inside a sync call)\n");
  EXPECT_EQ(gauge("kernel.waiters_sync"), -1);
  EXPECT_EQ(gauge("kernel.waiters_addr"), -1);
}

TEST(SyncReport, ListsWaitersWithAtMostFourDumpsPerList) {
  alignas(16) static std::uint8_t memory[256] = {};
  for (int i = 0; i < 256; ++i) memory[i] = static_cast<std::uint8_t>(i);
  const std::uint64_t base = reinterpret_cast<std::uint64_t>(memory);
  std::vector<std::unique_ptr<kernel::KThread>> waiters;
  auto add = [&](std::uint64_t address) {
    auto t = std::make_unique<kernel::KThread>();
    t->name = "W" + std::to_string(waiters.size());
    t->id = 100 + waiters.size();
    t->wait_address = address;
    t->wait_tag = 0x1234;
    waiters.push_back(std::move(t));
    return waiters.back().get();
  };
  {
    std::lock_guard lock(kernel::kernel_lock());
    auto& lists = kernel::detail::lists();
    lists.addr.push_back(add(0));             // null: no dump
    lists.addr.push_back(add(base + 0x41));   // unaligned: no dump
    for (int i = 0; i < 5; ++i) lists.addr.push_back(add(base + 0x40 + 4 * i));  // four of five dumped
    kernel::KThread* m = add(0);
    m->mutex_address = base + 0x80;
    lists.mutex.push_back(m);
  }
  EXPECT_EQ(gauge("kernel.waiters_addr"), 7);
  EXPECT_EQ(gauge("kernel.waiters_mutex"), 1);
  const std::string report = kernel::sync_report();
  {
    std::lock_guard lock(kernel::kernel_lock());
    kernel::detail::lists().addr.clear();
    kernel::detail::lists().mutex.clear();
  }
  EXPECT_EQ(report.rfind("kernel sync waiters:\n", 0), 0u);
  char expected[256];
  std::snprintf(expected, sizeof expected,
                "  WaitForAddress     W2 (guest 102) address 0x%llx value 0x43424140 tag 0x1234 wake 0 mutex 0x0 = "
                "0x00000000\n      %llx-20+00  20 21 22 23 24 25 26 27 28 29 2a 2b 2c 2d 2e 2f   !\"#$%%&'()*+,-./\n",
                static_cast<unsigned long long>(base + 0x40), static_cast<unsigned long long>(base + 0x40));
  EXPECT_NE(report.find(expected), std::string::npos) << report;
  std::size_t dumps = 0;
  for (std::size_t at = report.find("-20+00"); at != std::string::npos; at = report.find("-20+00", at + 1)) ++dumps;
  EXPECT_EQ(dumps, 5u);  // four of the address list's six candidates, one for the mutex hand-over
  EXPECT_NE(report.find("  mutex hand-over    W7 (guest 107) address 0x"), std::string::npos) << report;
  EXPECT_NE(report.find("value 0x83828180"), std::string::npos);
  EXPECT_NE(report.find("  WaitSynchronization waiters: 0\n"), std::string::npos);
}

TEST(SyncReport, UnreadableAddressesDoNotCrashTheReport) {
  kernel::KThread t;
  t.name = "Lost";
  t.wait_address = 0x10;  // never mapped
  {
    std::lock_guard lock(kernel::kernel_lock());
    kernel::detail::lists().addr.push_back(&t);
  }
  const std::string report = kernel::sync_report();
  {
    std::lock_guard lock(kernel::kernel_lock());
    kernel::detail::lists().addr.clear();
  }
  EXPECT_NE(report.find("Lost (guest 0) address 0x10 value 0x00000000"), std::string::npos) << report;
  EXPECT_NE(report.find("?? ?? ??"), std::string::npos) << report;
}

// --- Through the real wait code -----------------------------------------

TEST(WaitStats, RealAddressWaitIsRecordedWithItsWakeUp) {
  config::set("kernel", "wait_stats", "60");
  alignas(4) static std::uint32_t word = 7;
  const auto address = reinterpret_cast<std::uint64_t>(&word);
  std::thread waiter([address] {
    kernel::waiting_thread().name = "Waiter";
    EXPECT_EQ(kernel::wait_for_address(address, static_cast<std::uint32_t>(kernel::ArbitrationType::WaitIfEqual), 7,
                                       -1),
              0u);
  });
  // Wake it once it sleeps in the list.
  for (;;) {
    kernel::WaiterCounts c;
    if (kernel::try_waiter_counts(&c) && c.addr == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(kernel::signal_to_address(address, static_cast<std::uint32_t>(kernel::SignalType::Signal), 0, 1), 0u);
  waiter.join();
  const auto records = kernel::detail::take_wait_stats();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].name, "Waiter");
  EXPECT_EQ(records[0].waits[0], 1u);
  EXPECT_EQ(records[0].woken, 1u);
  EXPECT_GT(records[0].ticks[0], 0u);
}

TEST(Occupancy, MainWaitsAreAttributedToTheirWaker) {
  LogCapture log;
  config::set("kernel", "occupancy", "1");
  kernel::occupancy_start();
  alignas(4) static std::uint32_t word = 0;
  const auto address = reinterpret_cast<std::uint64_t>(&word);
  std::thread main([address] {
    kernel::KThread& self = kernel::waiting_thread();
    kernel::occupancy_mark_main(self);
    kernel::wait_for_address(address, static_cast<std::uint32_t>(kernel::ArbitrationType::WaitIfEqual), 0, -1);
  });
  for (;;) {
    kernel::WaiterCounts c;
    if (kernel::try_waiter_counts(&c) && c.addr == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  log::set_thread_name("Signaller");
  kernel::signal_to_address(address, static_cast<std::uint32_t>(kernel::SignalType::Signal), 0, 1);
  main.join();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (log.count("main woken in") == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto lines = log.matching("main woken in 1s by");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("): Signaller: address 1 "), std::string::npos) << lines[0];
}
