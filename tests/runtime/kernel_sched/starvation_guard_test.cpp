// The starvation guard's polls over scripted snapshots, and the guard thread.

#include <atomic>
#include <thread>

#include "diag/gauges.h"
#include "kernel/guest_spin.h"
#include "standins/standin_controls.h"
#include "sched_support.h"

using namespace vexa;
using sched::SystemSnapshot;
using sched::detail::GuardConfig;
using sched::detail::GuardCore;
using sched_test::cores;
using sched_test::SchedTest;

namespace {

constexpr std::uint32_t kTid = 4242;

SystemSnapshot snapshot(int state, std::uint32_t switches, std::uint64_t cpu = 0) {
  SystemSnapshot s;
  s.threads.push_back({kTid, cpu, switches, state});
  s.threads.push_back({7, cpu * 2, 1, sched::kThreadRunning});
  s.processes.push_back({0, cpu * 3, ""});
  s.processes.push_back({99, cpu, "compositor"});
  return s;
}

class GuardTest : public SchedTest {
 protected:
  void SetUp() override {
    SchedTest::SetUp();
    fake->topology = cores(8, 2);
    fake->process = 0xFFFF;
    thread = make_thread(kTid, 40, 0, 1);
    thread->name = "Render_Main";
    threads = {thread};
  }
  std::shared_ptr<kernel::KThread> thread;
  std::vector<std::shared_ptr<kernel::KThread>> threads;
};

}  // namespace

TEST(GuardConfig, DerivesPollsAndClampsThePeriod) {
  struct Case {
    std::int64_t starvation_ms, poll_ms;
    std::int32_t period, polls, boost;
  };
  const Case cases[] = {
      {100, 50, 50, 2, 9},     // boosted on the third ready poll, 450 ms boost
      {100, 5, 10, 10, 45},    // poll period clamps up to 10
      {100, 5000, 1000, 1, 1}, // and down to 1000; the boost is one poll
      {0, 50, 50, 1, 9},       // 0 ms counts as 1
      {101, 50, 50, 3, 9},     // rounds up to whole polls
  };
  for (const Case& c : cases) {
    const GuardConfig g = sched::detail::guard_config(c.starvation_ms, c.poll_ms);
    EXPECT_EQ(g.period_ms, c.period) << c.starvation_ms << "/" << c.poll_ms;
    EXPECT_EQ(g.polls, c.polls) << c.starvation_ms << "/" << c.poll_ms;
    EXPECT_EQ(g.boost_polls, c.boost) << c.starvation_ms << "/" << c.poll_ms;
  }
}

TEST_F(GuardTest, BoostsOnTheThirdReadyPollAndEndsAfterTheBoostLength) {
  GuardCore core(sched::detail::guard_config(100, 50));
  std::uint64_t now = 100000;
  const std::uint64_t before = starvation_boost_count();
  core.poll(snapshot(sched::kThreadReady, 5, 10), threads, now += 50);
  core.poll(snapshot(sched::kThreadReady, 5, 20), threads, now += 50);
  EXPECT_EQ(thread->boosted.load(), 0);
  core.poll(snapshot(sched::kThreadStandby, 5, 40), threads, now += 50);
  EXPECT_EQ(thread->boosted.load(), 1);
  EXPECT_EQ(starvation_boost_count(), before + 1);
  EXPECT_EQ(fake->prio[kTid], sched::kPriorityTimeCritical);
  EXPECT_EQ(fake->affinity[kTid], 0xFFFCu);
  EXPECT_EQ(thread->host_affinity, 0xFFFCu);

  const auto lines = log.matching("starved: ");
  ASSERT_EQ(lines.size(), 1u);
  const std::string expected =
      "starved: Render_Main (console cores 0x1, band above normal; host affinity 0x0, ideal processor ?, last ran on "
      "processor -1 (at its last SVC)) was ready for 100 ms without running: boosted for 450 ms (boost " +
      std::to_string(before + 1) +
      "). CPU ms in that window: busiest threads of this process: host thread 7 0, host thread 4242 0; busiest other "
      "processes: idle 0, compositor 0";
  EXPECT_EQ(LogCapture::text(lines[0]), expected);

  // Eight more polls keep the boost; the ninth ends it and places the thread again.
  for (int i = 0; i < 8; ++i) core.poll(snapshot(sched::kThreadReady, 5), threads, now += 50);
  EXPECT_EQ(thread->boosted.load(), 1);
  core.poll(snapshot(sched::kThreadReady, 5), threads, now += 50);
  EXPECT_EQ(thread->boosted.load(), 0);
  EXPECT_EQ(fake->prio[kTid], sched::kPriorityAboveNormal);
  // Ready polls start again from 0: three more are needed.
  core.poll(snapshot(sched::kThreadReady, 5), threads, now += 50);
  core.poll(snapshot(sched::kThreadReady, 5), threads, now += 50);
  EXPECT_EQ(thread->boosted.load(), 0);
  core.poll(snapshot(sched::kThreadReady, 5), threads, now += 50);
  EXPECT_EQ(thread->boosted.load(), 1);
}

TEST_F(GuardTest, WaitingOrASwitchRestartsTheCount) {
  GuardCore core(sched::detail::guard_config(100, 50));
  std::uint64_t now = 100000;
  core.poll(snapshot(sched::kThreadReady, 5), threads, now += 50);
  core.poll(snapshot(sched::kThreadReady, 5), threads, now += 50);
  core.poll(snapshot(sched::kThreadWaiting, 5), threads, now += 50);  // back to 0
  core.poll(snapshot(sched::kThreadReady, 5), threads, now += 50);
  core.poll(snapshot(sched::kThreadReady, 6), threads, now += 50);    // switched: 1
  core.poll(snapshot(sched::kThreadReady, 6), threads, now += 50);
  EXPECT_EQ(thread->boosted.load(), 0);
  core.poll(snapshot(sched::kThreadReady, 6), threads, now += 50);
  EXPECT_EQ(thread->boosted.load(), 1);
  // Threads that have not started, have exited or have no host thread are left alone.
  auto idle = make_thread(kTid);
  idle->started = 0;
  GuardCore other(sched::detail::guard_config(100, 50));
  for (int i = 0; i < 5; ++i) other.poll(snapshot(sched::kThreadReady, 5), {idle}, now += 50);
  EXPECT_EQ(idle->boosted.load(), 0);
}

TEST_F(GuardTest, ReportsAtMostOneLinePerSecond) {
  auto second = make_thread(kTid + 1, 50, 1, 2);
  second->name = "Audio";
  auto ready_both = [](std::uint32_t switches) {
    SystemSnapshot s = snapshot(sched::kThreadReady, switches);
    s.threads.push_back({kTid + 1, 0, switches, sched::kThreadReady});
    return s;
  };
  GuardCore core(sched::detail::guard_config(100, 50));
  std::uint64_t now = 100000;
  // The first thread starves at once; the second 200 ms later.
  core.poll(ready_both(1), {thread}, now);
  core.poll(ready_both(1), {thread}, now += 50);
  core.poll(ready_both(1), {thread}, now += 50);
  const std::uint64_t first_line = now;
  core.poll(ready_both(1), {second}, now += 50);
  core.poll(ready_both(1), {second}, now += 50);
  core.poll(ready_both(1), {second}, now += 100);
  EXPECT_EQ(second->boosted.load(), 1);
  EXPECT_EQ(log.count("starved: "), 1u);
  EXPECT_EQ(log.count("more starvation boosts"), 0u);

  // A third boost at least 1000 ms after the line first reports the one in between.
  auto third = make_thread(kTid + 2, 60, 0, 1);
  third->name = "Loader";
  SystemSnapshot s = snapshot(sched::kThreadReady, 1);
  s.threads.push_back({kTid + 2, 0, 1, sched::kThreadReady});
  now = first_line + 1000;
  core.poll(s, {third}, now - 100);
  core.poll(s, {third}, now - 50);
  core.poll(s, {third}, now);
  const auto lines = log.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(LogCapture::text(lines[lines.size() - 2]), "(1 more starvation boosts since the last line)");
  EXPECT_NE(lines.back().find("starved: Loader (console cores 0x1, band lowest;"), std::string::npos) << lines.back();
}

namespace {

// Other processes come from the sampler only while a thread is ready.
class ProcessSource final : public sched::SystemSampler {
 public:
  bool available() override { return true; }
  bool sample(SystemSnapshot&) override { return true; }
  void sample_processes(std::vector<sched::ProcessSample>& out) override {
    ++calls;
    out = {{0, 1000000ull * calls, ""}, {77, 500000ull * calls, "shader-\xE9" "compiler"}};
  }
  int calls = 0;
};

}  // namespace

TEST_F(GuardTest, OtherProcessesAreReadOnlyWhileAThreadIsReady) {
  ProcessSource source;
  GuardCore core(sched::detail::guard_config(100, 50));
  std::uint64_t now = 100000;
  auto threads_only = [](int state) {
    SystemSnapshot s;
    s.threads.push_back({kTid, 0, 5, state});
    return s;
  };
  core.poll(threads_only(sched::kThreadWaiting), threads, now += 50, &source);
  core.poll(threads_only(sched::kThreadRunning), threads, now += 50, &source);
  EXPECT_EQ(source.calls, 0);
  core.poll(threads_only(sched::kThreadReady), threads, now += 50, &source);
  core.poll(threads_only(sched::kThreadReady), threads, now += 50, &source);
  core.poll(threads_only(sched::kThreadReady), threads, now += 50, &source);
  EXPECT_EQ(source.calls, 3);
  const auto lines = log.matching("starved: ");
  ASSERT_EQ(lines.size(), 1u);
  // Idle 200 ms and the compiler 100 ms over the window; bytes above 127 show as '?'.
  EXPECT_NE(lines[0].find("busiest other processes: idle 200, shader-?compiler 100"), std::string::npos) << lines[0];
}

namespace {

class CountingSampler final : public sched::SystemSampler {
 public:
  bool available() override { return true; }
  bool sample(SystemSnapshot& out) override {
    out = SystemSnapshot{};
    ++samples;
    return true;
  }
  std::atomic<int> samples{0};
};

}  // namespace

TEST(StarvationGuard, StartsOnceAndStops) {
  LogCapture log;
  config::set("sched", "starvation_poll_ms", "10");
  auto sampler = std::make_shared<CountingSampler>();
  sched::set_system_sampler(sampler);
  start_starvation_guard();
  start_starvation_guard();
  EXPECT_EQ(log.count("starvation guard on:"), 1u);
  EXPECT_TRUE(log.has_text(
      "starvation guard on: a guest thread ready for 100 ms without running (polled every 10 ms) is boosted to top "
      "priority on the whole processor pool for 450 ms (debug note 422)"));
  while (sampler->samples.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop_starvation_guard();
  const int after_stop = sampler->samples.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(sampler->samples.load(), after_stop);
  stop_starvation_guard();  // nothing left to stop
  sched::set_system_sampler(nullptr);
}

TEST(StarvationGuard, SwitchedOffStartsNothing) {
  LogCapture log;
  config::set("sched", "starvation_guard", "no");
  auto sampler = std::make_shared<CountingSampler>();
  sched::set_system_sampler(sampler);
  start_starvation_guard();
  EXPECT_TRUE(log.has_text("[sched] starvation_guard = 0: guest threads the host leaves ready are not aged"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(sampler->samples.load(), 0);
  sched::set_system_sampler(nullptr);
}

TEST(StarvationGuard, BoostCountIsAGaugeAndAHitchCounter) {
  bool found = false;
  for (const auto& [name, value] : diag::snapshot_gauges())
    if (name == "kernel.starvation_boosts") {
      found = true;
      EXPECT_EQ(value, static_cast<std::int64_t>(starvation_boost_count()));
    }
  EXPECT_TRUE(found);
  EXPECT_GE(standin::hitch_counter_count(), 1u);
}

// The host's own sampler: this process's threads with their states, and
// the other processes with the idle time as process 0.
TEST(StarvationGuard, HostSamplerSeesThisProcess) {
  auto sampler = sched::make_host_sampler();
  ASSERT_TRUE(sampler->available());
  std::atomic<bool> stop{false};
  std::atomic<std::uint32_t> spinner{0};
  std::thread busy([&] {
    spinner = sched::current_tid();
    while (!stop.load(std::memory_order_relaxed)) {
    }
  });
  while (spinner.load() == 0) std::this_thread::yield();
  auto find = [](const SystemSnapshot& s, std::uint32_t tid) -> const sched::ThreadSample* {
    for (const auto& t : s.threads)
      if (t.tid == tid) return &t;
    return nullptr;
  };
  SystemSnapshot first, second;
  ASSERT_TRUE(sampler->sample(first));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(sampler->sample(second));
  stop = true;
  busy.join();

  const auto* a = find(first, spinner.load());
  const auto* b = find(second, spinner.load());
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_GT(b->cpu_time, a->cpu_time);
  EXPECT_EQ(b->state, sched::kThreadRunning);
  // This thread slept through the second sample's start: it was waiting or
  // is the one reading.
  const auto* self = find(second, sched::current_tid());
  ASSERT_NE(self, nullptr);
  EXPECT_TRUE(second.processes.empty());
  sampler->sample_processes(second.processes);
  bool idle = false;
  for (const auto& p : second.processes) {
    EXPECT_NE(p.pid, static_cast<std::uint32_t>(getpid()));
    idle = idle || p.pid == 0;
  }
  EXPECT_TRUE(idle);
}
