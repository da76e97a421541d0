// Guest threads on host threads. These tests reserve the guest address
// space at its fixed addresses (TLS pages and stacks come from the kernel
// region), so each runs in a process of its own.

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "config/log.h"
#include "config/settings.h"
#include "diag/gauges.h"
#include "diag/thread_registry.h"
#include "kernel/address_space.h"
#include "kernel/guest_clock.h"
#include "kernel/handle_table.h"
#include "kernel/ksync.h"
#include "kernel/kthread.h"
#include "kernel/region_map.h"
#include "kernel/svc.h"
#include "abi/dispatch.h"
#include "loader/module.h"
#include "test_support.h"

namespace vexa::kernel {
namespace {

constexpr std::uint64_t kEntry = 0x71'0000'1000;
constexpr std::uint64_t kStackTop = 0x7C'0010'0000;

template <class T>
T peek(std::uint64_t address) {
  T value;
  std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof value);
  return value;
}

class GuestThreads : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(mem::init(mem::InitOptions{})); }

  static std::uint32_t make(dispatch::HostFunction entry, std::uint64_t argument = 0, std::int32_t priority = 44,
                            std::int32_t core = -2, std::string name = {}) {
    static std::uint64_t next_entry = kEntry;
    next_entry += 0x10;
    dispatch::register_function(next_entry, entry);
    ThreadCreateInfo info;
    info.entry = next_entry;
    info.argument = argument;
    info.stack_top = kStackTop;
    info.priority = priority;
    info.core = core;
    info.name = std::move(name);
    return create_thread(info);
  }

  static void join(std::uint32_t handle) {
    if (!wait_thread_exit(handle, 60000)) {
      ADD_FAILURE() << "guest thread 0x" << std::hex << handle << " still runs";
      std::_Exit(1);
    }
  }
};

std::uint64_t returns_at_once(GuestContext*) { return 0; }

TEST_F(GuestThreads, FirstThreadHasItsIdNameTlsAndContext) {
  alignas(16) static const std::uint8_t image[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  *loader::tls_template() = {reinterpret_cast<std::uint64_t>(image), 8, 0x20, 16, 0x10};
  const std::uint32_t handle = make(returns_at_once, 0x1234);
  ASSERT_NE(handle, 0u);
  auto t = get_object_as<KThread>(handle);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->id, 0x50u);
  EXPECT_EQ(t->name, "guest-80");
  EXPECT_EQ(t->ideal_core, 0);
  EXPECT_EQ(t->core_mask, 1u);
  EXPECT_EQ(t->priority, 44);
  EXPECT_FALSE(t->started.load());
  EXPECT_FALSE(t->is_signalled());

  const std::uint64_t page = t->tls_page;
  const std::uint64_t block = t->tls_block;
  EXPECT_EQ(page % 4096, 0u);
  EXPECT_EQ(block % 4096, 0u);
  EXPECT_EQ(peek<std::uint32_t>(page + 0x110), handle);
  EXPECT_EQ(peek<std::uint64_t>(page + 0x1F0), block);
  EXPECT_EQ(peek<std::uint64_t>(page + 0x1F8), block);
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(block + 0x10), image, 8), 0);
  EXPECT_EQ(peek<std::uint64_t>(block + 0x18), 0u);  // beyond the initialised image

  const GuestContext& ctx = t->context;
  EXPECT_EQ(ctx.start_marker, ~std::uint64_t{0});
  EXPECT_EQ(peek<std::uint64_t>(reinterpret_cast<std::uint64_t>(&ctx) + 0x330), ~std::uint64_t{0});
  EXPECT_EQ(ctx.tpidr, block);
  EXPECT_EQ(ctx.tpidrro, page);
  EXPECT_EQ(ctx.x[0], 0x1234u);
  EXPECT_EQ(ctx.sp, kStackTop);
  EXPECT_EQ(ctx.x[30], 0u);

  // A core above the process's three is capped at the last one.
  auto capped = get_object_as<KThread>(make(returns_at_once, 0, 44, 7));
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->ideal_core, 2);
  EXPECT_EQ(capped->core_mask, 4u);
  EXPECT_EQ(capped->name, "guest-81");

  EXPECT_EQ(tls_block_size(0x20, 0x10), 0x1000u);
  EXPECT_EQ(tls_block_size(0xF00, 0x10), 0x2000u);  // the 256 spare bytes cross a page
}

struct Seen {
  std::size_t stack_size = 0;
  std::uint64_t affinity = 0;
  int nice = -100;
  char name[16] = {};
  KThread* self = nullptr;
  GuestContext* ctx = nullptr;
  std::uint64_t x0 = 0;
  bool registered = false;
} g_seen;

std::uint64_t observe_placement(GuestContext* ctx) {
  pthread_attr_t attr;
  pthread_getattr_np(pthread_self(), &attr);
  pthread_attr_getstacksize(&attr, &g_seen.stack_size);
  pthread_attr_destroy(&attr);
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  for (int cpu = 0; cpu < 64; ++cpu)
    if (CPU_ISSET(cpu, &set)) g_seen.affinity |= std::uint64_t{1} << cpu;
  errno = 0;
  g_seen.nice = getpriority(PRIO_PROCESS, 0);
  pthread_getname_np(pthread_self(), g_seen.name, sizeof g_seen.name);
  g_seen.self = current_kthread();
  g_seen.ctx = current_context();
  g_seen.x0 = ctx->x[0];
  for (const auto& entry : diag::thread_list())
    if (entry.context == ctx && entry.guest_tid == g_seen.self->id) g_seen.registered = true;
  return 0;
}

TEST_F(GuestThreads, HostThreadIsPlacedBeforeItsEntryRunsAndSignalsWhenItReturns) {
  config::set("threads", "host_stack_mb", "0");
  config::set("sched", "affinity", "strict");
  const std::uint32_t handle = make(observe_placement, 77, 60, 1, "a-rather-long-thread-name");
  auto t = get_object_as<KThread>(handle);
  ASSERT_TRUE(t);
  ASSERT_EQ(start_host_thread(handle), 0u);
  EXPECT_EQ(start_host_thread(handle), kResultInvalidState);

  std::int32_t index = -1;
  ASSERT_EQ(wait_synchronization(&handle, 1, 10'000'000'000, &index), 0u);
  EXPECT_EQ(index, 0);
  join(handle);

  EXPECT_EQ(g_seen.stack_size, std::size_t{64} << 20);
  EXPECT_EQ(g_seen.affinity, t->host_affinity);
  if (std::thread::hardware_concurrency() > 1) {
    EXPECT_EQ(__builtin_popcountll(g_seen.affinity), 1);
  }
  EXPECT_EQ(g_seen.nice, 10);  // guest priority 60: the lowest host band
  EXPECT_STREQ(g_seen.name, "a-rather-long-t");
  EXPECT_EQ(g_seen.self, t.get());
  EXPECT_EQ(g_seen.ctx, &t->context);
  EXPECT_EQ(g_seen.x0, 77u);
  EXPECT_TRUE(g_seen.registered);
  EXPECT_TRUE(t->is_signalled());
  EXPECT_NE(t->host_thread_id, 0u);
}

TEST_F(GuestThreads, FailedHostThreadCreationCanBeRetried) {
  static std::vector<std::string> lines;
  log::set_sink([](int, const char* line, void*) { lines.emplace_back(line); }, nullptr);
  // A stack larger than the whole user address space cannot be made.
  config::set("threads", "host_stack_mb", "134217728");
  const std::uint32_t handle = make(returns_at_once, 0, 44, -2, "too-big");
  EXPECT_EQ(start_host_thread(handle), 0xCE01u);
  log::set_sink(nullptr, nullptr);
  EXPECT_FALSE(get_object_as<KThread>(handle)->started.load());
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("CreateThread failed for too-big (error ") != std::string::npos;
  }));
  config::set("threads", "host_stack_mb", "1");
  EXPECT_EQ(start_host_thread(handle), 0u);
  join(handle);
  EXPECT_EQ(start_host_thread(0x3FFF0000), kResultInvalidHandle);
}

std::uint64_t waits_for_event(GuestContext* ctx) {
  const auto handle = static_cast<std::uint32_t>(ctx->x[0]);
  std::int32_t index = -1;
  EXPECT_EQ(wait_synchronization(&handle, 1, -1, &index), 0u);
  return 0;
}

std::int64_t gauge(const char* name) {
  for (const auto& [n, v] : diag::snapshot_gauges())
    if (n == name) return v;
  return -1;
}

TEST_F(GuestThreads, ExitedAndClosedThreadsLeaveTheList) {
  auto state = make_event_state(false);
  const std::uint32_t event = make_event(state);
  const std::uint32_t blocker = make(waits_for_event, event);
  ASSERT_EQ(start_host_thread(blocker), 0u);

  for (int i = 0; i < 10; ++i) {
    const std::uint32_t h = make(returns_at_once);
    ASSERT_EQ(start_host_thread(h), 0u);
    join(h);
    remove_handle(h);
  }
  EXPECT_EQ(live_thread_count(), 1u);
  EXPECT_FALSE(wait_thread_exit(blocker, 20));  // still running
  ASSERT_NE(make(returns_at_once), 0u);
  EXPECT_EQ(gauge("kernel.threads"), static_cast<std::int64_t>(live_thread_count()) + 1);
  EXPECT_EQ(thread_list().size(), 2u);

  signal_event(*state);
  join(blocker);
  EXPECT_EQ(live_thread_count(), 0u);
}

std::atomic<std::uint32_t> g_result_a{0};
std::atomic<std::uint32_t> g_result_b{0};
std::atomic<std::uint32_t> g_result_c{0};
std::atomic<bool> g_go{false};

std::uint64_t waits_on_nothing(GuestContext*) {
  g_result_a = wait_synchronization(nullptr, 0, -1, nullptr);
  return 0;
}

std::uint64_t waits_after_go(GuestContext* ctx) {
  while (!g_go.load()) std::this_thread::yield();
  const auto handle = static_cast<std::uint32_t>(ctx->x[0]);
  std::int32_t index = -1;
  g_result_b = wait_synchronization(&handle, 1, -1, &index);
  g_result_c = wait_synchronization(&handle, 1, -1, &index);
  return 0;
}

TEST_F(GuestThreads, CancelSynchronizationEndsAWaitOrThePendingNextOne) {
  const std::uint32_t a = make(waits_on_nothing);
  ASSERT_EQ(start_host_thread(a), 0u);
  ASSERT_TRUE(test::eventually([] { return test::counts().sync == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(g_result_a.load(), 0u);
  EXPECT_EQ(test::counts().sync, 1);
  EXPECT_EQ(cancel_synchronization(a), 0u);
  join(a);
  EXPECT_EQ(g_result_a.load(), kResultCancelled);

  auto state = make_event_state(true);
  const std::uint32_t event = make_event(state);
  const std::uint32_t b = make(waits_after_go, event);
  ASSERT_EQ(start_host_thread(b), 0u);
  EXPECT_EQ(cancel_synchronization(b), 0u);  // not waiting yet: kept for its next wait
  g_go = true;
  join(b);
  EXPECT_EQ(g_result_b.load(), kResultCancelled);  // beats the signalled event
  EXPECT_EQ(g_result_c.load(), 0u);               // consumed: the next wait is normal

  EXPECT_EQ(cancel_synchronization(event), kResultInvalidHandle);
  EXPECT_EQ(cancel_synchronization(0x3FFF0000), kResultInvalidHandle);
}

std::atomic<bool> g_after_exit{false};
std::uint64_t exits_early(GuestContext*) {
  thread_exit();
  g_after_exit = true;  // never reached
  return 0;
}

TEST_F(GuestThreads, ExitThreadEndsTheHostThreadAndSignals) {
  const std::uint32_t h = make(exits_early);
  std::weak_ptr<KThread> weak = get_object_as<KThread>(h);
  ASSERT_EQ(start_host_thread(h), 0u);
  std::int32_t index = -1;
  ASSERT_EQ(wait_synchronization(&h, 1, 10'000'000'000, &index), 0u);
  join(h);
  EXPECT_FALSE(g_after_exit.load());
  remove_handle(h);
  EXPECT_TRUE(weak.expired() || weak.use_count() == 1);  // only the list holds it now
  EXPECT_EQ(live_thread_count(), 0u);
}

TEST_F(GuestThreads, CallingThreadBecomesTheGuestMainThread) {
  const std::uint32_t handle = adopt_main_thread(1 << 20, nullptr);
  ASSERT_NE(handle, 0u);
  KThread* t = current_kthread();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->name, "main");
  EXPECT_EQ(t->id, 0x50u);
  EXPECT_EQ(t->priority, 44);
  EXPECT_TRUE(t->started.load());
  EXPECT_EQ(get_object(kPseudoCurrentThread).get(), t);
  EXPECT_EQ(get_object(0).get(), t);
  EXPECT_EQ(live_thread_count(), 1u);
  EXPECT_EQ(mem::query_region(t->stack_top - 16).state, mem::kStateStack);
  EXPECT_EQ(t->stack_top % 0x10000, 0u);

  EXPECT_EQ(current_context(), &t->context);
  GuestContext fiber{};
  set_fiber_context(&fiber);
  EXPECT_EQ(current_context(), &fiber);
  EXPECT_EQ(thread_context(), &t->context);
  EXPECT_EQ(diag::thread_context(), &fiber);
  set_fiber_context(nullptr);
  EXPECT_EQ(current_context(), &t->context);
  EXPECT_EQ(diag::thread_context(), &t->context);

  release_main_thread();
  EXPECT_EQ(current_kthread(), nullptr);
  EXPECT_EQ(current_context(), nullptr);
  EXPECT_TRUE(get_object_as<KThread>(handle)->is_signalled());
  EXPECT_EQ(live_thread_count(), 0u);
  release_main_thread();  // no guest thread: nothing
}

TEST_F(GuestThreads, AppCoresSettingIsCappedAtSixteen) {
  config::set("sched", "app_cores", "32");
  static std::vector<std::string> lines;
  log::set_sink([](int, const char* line, void*) { lines.emplace_back(line); }, nullptr);
  EXPECT_EQ(app_core_count(), 16);
  log::set_sink(nullptr, nullptr);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("the process is told it has 16 cores (mask 0xffff), not 3") != std::string::npos;
  }));
  auto t = get_object_as<KThread>(make(returns_at_once, 0, 44, 7));
  EXPECT_EQ(t->ideal_core, 7);
}

TEST_F(GuestThreads, CoreMasksKeepToTheProcessCores) {
  auto t = get_object_as<KThread>(make(returns_at_once));
  struct Case {
    std::int32_t ideal;
    std::uint64_t mask;
    bool applied;
    std::int32_t ideal_after;
    std::uint64_t mask_after;
  };
  const Case cases[] = {
      {-2, 0x8, true, 2, 0x4},  // a fourth core folds onto core 2
      {-1, 0x6, true, 1, 0x6},  // lowest core of the mask
      {5, 0x3, true, 0, 0x3},   // capped at 2, not in the mask: lowest
      {-3, 0x2, true, 0, 0x2},  // negative: ideal core kept
      {0, 0x30, false, 0, 0x2},
      {0, 0, false, 0, 0x2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(set_core_mask(*t, c.ideal, c.mask), c.applied) << c.ideal << " " << c.mask;
    EXPECT_EQ(t->ideal_core, c.ideal_after) << c.ideal << " " << c.mask;
    EXPECT_EQ(t->core_mask, c.mask_after) << c.ideal << " " << c.mask;
  }
  EXPECT_TRUE(set_priority(*t, 63));
  EXPECT_FALSE(set_priority(*t, 64));
  EXPECT_FALSE(set_priority(*t, -1));
  EXPECT_EQ(t->priority, 63);
}

struct Svc {
  GuestContext ctx{};
  Svc() { init_svcs(); }
  std::uint64_t call(std::uint32_t number, std::initializer_list<std::uint64_t> regs) {
    std::size_t i = 0;
    for (std::uint64_t r : regs) ctx.x[i++] = r;
    svc_dispatch(&ctx, number, 0);
    return ctx.x[0];
  }
};

TEST_F(GuestThreads, ThreadSupervisorCalls) {
  Svc svc;
  ASSERT_NE(adopt_main_thread(0x10000, nullptr), 0u);
  // A small value that names no handle answers with the caller's priority.
  EXPECT_EQ(svc.call(0x0C, {0, 0x20}), 0u);
  EXPECT_EQ(svc.ctx.x[1], 44u);
  EXPECT_EQ(svc.call(0x10, {}), 0u);  // the main thread's ideal core
  dispatch::register_function(kEntry, returns_at_once);
  EXPECT_EQ(svc.call(0x08, {0, kEntry, 0, kStackTop, 64, static_cast<std::uint64_t>(-2)}), 0xE001u);
  EXPECT_EQ(svc.call(0x08, {0, kEntry, 0, kStackTop, 44, 8}), 0xE201u);
  EXPECT_EQ(svc.call(0x08, {0, kEntry, 0, kStackTop, 44, static_cast<std::uint64_t>(-1)}), 0xE201u);
  ASSERT_EQ(svc.call(0x08, {0, kEntry, 0, kStackTop, 44, static_cast<std::uint64_t>(-2)}), 0u);
  const std::uint64_t handle = svc.ctx.x[1];

  EXPECT_EQ(svc.call(0x0E, {0, 0, handle}), 0u);
  EXPECT_EQ(svc.ctx.x[1], 0u);
  EXPECT_EQ(svc.ctx.x[2], 1u);
  EXPECT_EQ(svc.call(0x0F, {handle, static_cast<std::uint64_t>(-3), 0}), 0xE801u);
  EXPECT_EQ(svc.call(0x0F, {handle, 8, 1}), 0xE201u);
  EXPECT_EQ(svc.call(0x0F, {handle, 1, 0x8}), 0u);
  EXPECT_EQ(svc.call(0x0E, {0, 0, handle}), 0u);
  EXPECT_EQ(svc.ctx.x[1], 2u);
  EXPECT_EQ(svc.ctx.x[2], 4u);
  EXPECT_EQ(svc.call(0x0F, {0xBAD, 0, 1}), kResultInvalidHandle);

  EXPECT_EQ(svc.call(0x0D, {handle, 64}), 0xE001u);
  EXPECT_EQ(svc.call(0x0D, {handle, 30}), 0u);
  EXPECT_EQ(svc.call(0x0C, {0, handle}), 0u);
  EXPECT_EQ(svc.ctx.x[1], 30u);
  EXPECT_EQ(svc.call(0x0C, {0, 0x3FFF0000}), kResultInvalidHandle);

  EXPECT_EQ(svc.call(0x09, {handle}), 0u);
  EXPECT_EQ(svc.call(0x09, {handle}), 0xFA01u);
  join(static_cast<std::uint32_t>(handle));

  const std::uint64_t t0 = svc.call(0x1E, {});
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const std::uint64_t t1 = svc.call(0x1E, {});
  EXPECT_GE(t1 - t0, 2u * 19'200u);  // 2 ms of a 19.2 MHz counter
}

TEST_F(GuestThreads, EventAndWaitSupervisorCalls) {
  Svc svc;
  ASSERT_EQ(svc.call(0x45, {}), 0u);
  const std::uint64_t write = svc.ctx.x[1];
  const std::uint64_t read = svc.ctx.x[2];
  EXPECT_NE(write, read);
  EXPECT_EQ(svc.call(0x17, {read}), 0xFA01u);
  EXPECT_EQ(svc.call(0x11, {write}), 0u);
  const std::uint32_t handles[2] = {static_cast<std::uint32_t>(read), static_cast<std::uint32_t>(write)};
  EXPECT_EQ(svc.call(0x18, {0, 0x10, 2, 0}), 0xE601u);  // an unmapped handle array
  const std::uint64_t array = mem::alloc_kernel(4096, 4096);
  std::memcpy(reinterpret_cast<void*>(array), handles, sizeof handles);
  EXPECT_EQ(svc.call(0x18, {0, array, 2, 0}), 0u);
  EXPECT_EQ(svc.ctx.x[1], 0u);
  EXPECT_EQ(svc.call(0x17, {read}), 0u);
  EXPECT_EQ(svc.call(0x17, {read}), 0xFA01u);
  EXPECT_EQ(svc.call(0x18, {0, array, 2, 0}), kResultTimeout);
  EXPECT_EQ(svc.ctx.x[1], ~std::uint64_t{0});
  EXPECT_EQ(svc.call(0x18, {0, array, 65, 0}), kResultTooManyHandles);
  EXPECT_EQ(svc.call(0x11, {0x3FFF0000}), kResultInvalidHandle);

  EXPECT_EQ(svc.call(0x16, {kPseudoCurrentThread}), kResultInvalidHandle);
  EXPECT_EQ(svc.call(0x16, {write}), 0u);
  EXPECT_EQ(svc.call(0x16, {write}), kResultInvalidHandle);

  const std::uint64_t key = array + 64;
  EXPECT_EQ(svc.call(0x1D, {key, 1}), key);  // x0 keeps the key address
  EXPECT_EQ(svc.call(0x35, {0x1002, 0, 0, 1}), kResultInvalidAddress);
  EXPECT_EQ(svc.call(0x34, {array + 128, 3, 0, 0}), kResultInvalidEnum);
}

std::unique_ptr<test::TurnTaking> g_turns;
std::uint64_t takes_turns(GuestContext* ctx) {
  g_turns->work(static_cast<int>(ctx->x[0]));
  return 0;
}

TEST_F(GuestThreads, SixteenGuestThreadsOnOneMutexAndConditionVariableLoseNoWakeUp) {
  g_turns = std::make_unique<test::TurnTaking>();
  g_turns->rounds = 150;
  std::vector<std::uint32_t> handles;
  for (int i = 0; i < test::TurnTaking::kWorkers; ++i) {
    handles.push_back(make(takes_turns, static_cast<std::uint64_t>(i), 20 + i * 2));
    ASSERT_NE(handles.back(), 0u);
  }
  for (std::uint32_t h : handles) ASSERT_EQ(start_host_thread(h), 0u);
  for (std::uint32_t h : handles) join(h);
  EXPECT_EQ(g_turns->finished.load(), test::TurnTaking::kWorkers);
  EXPECT_EQ(g_turns->total, 150u * test::TurnTaking::kWorkers);
  EXPECT_EQ(live_thread_count(), 0u);
}

std::uint64_t sleeps_briefly(GuestContext*) {
  clock::precise_sleep(50'000'000);
  return 0;
}

TEST_F(GuestThreads, KernelResetWaitsForRunningThreadsAndEmptiesTheTables) {
  const std::uint32_t h = make(sleeps_briefly);
  ASSERT_EQ(start_host_thread(h), 0u);
  std::shared_ptr<HostThread> host = get_object_as<KThread>(h)->host_thread;
  kernel_reset();
  {
    std::lock_guard lock(host->mutex);
    EXPECT_TRUE(host->ended);
  }
  EXPECT_TRUE(thread_list().empty());
  EXPECT_EQ(handle_count(), 0u);
  EXPECT_EQ(live_thread_count(), 0u);
}

// The wait-key log reads the record around the key: with the record in guest
// memory (the supervisor call refuses words outside it).
TEST_F(GuestThreads, WaitKeyLogWatchesSystemEventRecordsOnce) {
  config::set("kernel", "pwk_log", "1");
  init_svcs();
  static std::vector<std::string> lines;
  log::set_sink([](int, const char* line, void*) { lines.emplace_back(line); }, nullptr);
  const std::uint64_t record = mem::alloc_kernel(0x1000, 0x1000);
  ASSERT_NE(record, 0u);
  auto* mutex = reinterpret_cast<std::uint32_t*>(record + 0x100);
  GuestContext ctx{};
  for (int i = 0; i < 2; ++i) {
    *mutex = 0x5;
    ctx.x[0] = record + 0x100;
    ctx.x[1] = record + 32;
    ctx.x[2] = 0x5;
    ctx.x[3] = 0;  // do not wait
    svc_dispatch(&ctx, 0x1C, 0);
    EXPECT_EQ(ctx.x[0], kResultTimeout);
    EXPECT_EQ(*mutex, 0u);
  }
  log::set_sink(nullptr, nullptr);
  std::uint64_t watched[8] = {};
  ASSERT_EQ(watched_events(watched, 8), 1u);
  EXPECT_EQ(watched[0], record);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("WaitProcessWideKey at ") != std::string::npos; }),
            1);
}

}  // namespace
}  // namespace vexa::kernel
