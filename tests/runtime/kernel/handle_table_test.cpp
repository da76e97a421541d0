#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "diag/gauges.h"
#include "kernel/handle_table.h"

using namespace vexa::kernel;

namespace {

// Counts its own destruction.
class Probe : public KObject {
 public:
  explicit Probe(int* destroyed) : destroyed_(destroyed) {}
  ~Probe() override { ++*destroyed_; }

 private:
  int* destroyed_;
};

// Touches the table from its destructor, which deadlocks if the table still
// holds its lock while dropping the object.
class ReentrantProbe : public KObject {
 public:
  explicit ReentrantProbe(std::uint64_t* seen) : seen_(seen) {}
  ~ReentrantProbe() override { *seen_ = handle_count(); }

 private:
  std::uint64_t* seen_;
};

std::int64_t gauge(const char* name) {
  for (const auto& [n, v] : vexa::diag::snapshot_gauges())
    if (n == name) return v;
  return -1;
}

}  // namespace

TEST(HandleTable, FirstHandleAndConsecutiveInsertions) {
  EXPECT_EQ(add_handle(std::make_shared<KObject>()), 0x10000u);
  EXPECT_EQ(add_handle(std::make_shared<KObject>()), 0x10001u);
  EXPECT_EQ(add_handle(std::make_shared<KObject>()), 0x10002u);
  EXPECT_EQ(handle_count(), 3u);
  reset_handles();
  EXPECT_EQ(handle_count(), 0u);
  EXPECT_EQ(add_handle(std::make_shared<KObject>()), 0x10000u);
}

TEST(HandleTable, FullTableRefusesAndDestroysTheObject) {
  std::vector<std::uint32_t> handles;
  for (std::size_t i = 0; i < kHandleCapacity; ++i) handles.push_back(add_handle(std::make_shared<KObject>()));
  EXPECT_EQ(std::count(handles.begin(), handles.end(), 0u), 0);
  int destroyed = 0;
  EXPECT_EQ(add_handle(std::make_shared<Probe>(&destroyed)), 0u);
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(handle_count(), kHandleCapacity);

  remove_handle(handles[5]);
  std::uint32_t again = add_handle(std::make_shared<Probe>(&destroyed));
  EXPECT_NE(again, 0u);
  EXPECT_EQ(destroyed, 1);
}

TEST(HandleTable, CounterWrapsAndNeverTakesALiveHandle) {
  auto first = std::make_shared<KObject>();
  auto second = std::make_shared<KObject>();
  ASSERT_EQ(add_handle(first), 0x10000u);
  ASSERT_EQ(add_handle(second), 0x10001u);

  vexa::kernel::testing::set_next_handle(kLastHandle);
  EXPECT_EQ(add_handle(std::make_shared<KObject>()), kLastHandle);
  // 0x10000 and 0x10001 are still live: the wrap skips them.
  EXPECT_EQ(add_handle(std::make_shared<KObject>()), 0x10002u);
  EXPECT_EQ(get_object(0x10000), first);
  EXPECT_EQ(get_object(0x10001), second);

  remove_handle(0x10000);
  vexa::kernel::testing::set_next_handle(kLastHandle);
  remove_handle(kLastHandle);
  EXPECT_EQ(add_handle(std::make_shared<KObject>()), kLastHandle);
  EXPECT_EQ(add_handle(std::make_shared<KObject>()), 0x10000u);
}

TEST(HandleTable, PseudoAndUnknownHandlesOnAHostThread) {
  auto object = std::make_shared<KObject>();
  std::uint32_t handle = add_handle(object);
  // This test's thread is no guest thread.
  EXPECT_EQ(get_object(0), nullptr);
  EXPECT_EQ(get_object(kPseudoCurrentThread), nullptr);
  EXPECT_EQ(get_object(0x12345), nullptr);
  for (std::uint32_t h : {0u, kPseudoCurrentThread, kPseudoCurrentProcess, 0x12345u}) remove_handle(h);
  EXPECT_EQ(handle_count(), 1u);
  EXPECT_EQ(get_object(handle), object);
  EXPECT_EQ(share_handle(nullptr), 0u);
  EXPECT_EQ(handle_count(), 1u);
}

TEST(HandleTable, ObjectsDieOutsideTheTableLock) {
  std::uint64_t seen = 99;
  std::uint32_t handle = add_handle(std::make_shared<ReentrantProbe>(&seen));
  add_handle(std::make_shared<KObject>());
  remove_handle(handle);
  EXPECT_EQ(seen, 1u);

  add_handle(std::make_shared<ReentrantProbe>(&seen));
  reset_handles();
  EXPECT_EQ(seen, 0u);
}

TEST(HandleTable, SharedObjectOutlivesItsHandle) {
  int destroyed = 0;
  auto kept = std::make_shared<Probe>(&destroyed);
  std::uint32_t handle = share_handle(kept);
  ASSERT_NE(handle, 0u);
  EXPECT_EQ(get_object(handle), kept);
  remove_handle(handle);
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(get_object(handle), nullptr);
  kept.reset();
  EXPECT_EQ(destroyed, 1);
}

TEST(HandleTable, ConcurrentInsertionsGetDistinctHandles) {
  constexpr int kThreads = 8, kEach = 500;
  std::vector<std::vector<std::uint32_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::uint32_t h = add_handle(std::make_shared<KObject>());
        got[t].push_back(h);
        if (i % 2) remove_handle(h);
      }
    });
  for (auto& th : threads) th.join();
  std::set<std::uint32_t> all;
  for (const auto& v : got) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(all.count(0u), 0u);
  EXPECT_EQ(handle_count(), static_cast<std::uint64_t>(kThreads * kEach / 2));
}

TEST(Events, StateIsSharedByEveryEventOverIt) {
  auto state = make_event_state(true);
  std::uint32_t a = make_event(state);
  std::uint32_t b = make_event(state);
  auto ea = get_object_as<KEvent>(a), eb = get_object_as<KEvent>(b);
  ASSERT_TRUE(ea && eb);
  EXPECT_EQ(ea->kind(), kKindEvent);
  EXPECT_EQ(ea->writable, 0);
  EXPECT_TRUE(ea->is_signalled());
  clear_event(*state);
  EXPECT_FALSE(ea->is_signalled());
  EXPECT_FALSE(eb->is_signalled());
  EXPECT_FALSE(event_signalled(*state));
  signal_event(*state);
  EXPECT_TRUE(eb->is_signalled());
  // A handle of another class reads as unknown to a typed lookup.
  std::uint32_t plain = add_handle(std::make_shared<KObject>());
  EXPECT_EQ(get_object_as<KEvent>(plain), nullptr);
}

TEST(Events, FullTableDestroysTheNewEvent) {
  for (std::size_t i = 0; i < kHandleCapacity; ++i) add_handle(std::make_shared<KObject>());
  auto state = make_event_state(false);
  EXPECT_EQ(make_event(state), 0u);
  EXPECT_EQ(state.use_count(), 1);
}

TEST(HandleTable, GaugesCountObjectsByKind) {
  make_event(make_event_state(false));
  make_event(make_event_state(true));
  add_handle(std::make_shared<KObject>());
  EXPECT_EQ(gauge("kernel.handles"), 3);
  EXPECT_EQ(gauge("kernel.obj_event"), 2);
  EXPECT_EQ(gauge("kernel.obj_thread"), 0);
  EXPECT_EQ(gauge("kernel.obj_process"), 0);
  EXPECT_EQ(gauge("kernel.obj_port"), 0);
}
