#include "diag/thread_registry.h"

#include <gtest/gtest.h>

#include <future>
#include <functional>
#include <thread>

namespace {

using namespace vexa::diag;

// Runs fn on a new thread and waits for it.
void on_thread(const std::function<void()>& fn) { std::thread(fn).join(); }

// A thread that runs `setup`, then stays alive until destroyed.
class ParkedThread {
 public:
  explicit ParkedThread(std::function<void()> setup) {
    std::promise<void> ready;
    auto ready_future = ready.get_future();
    thread_ = std::thread([this, setup = std::move(setup), &ready] {
      tid_ = host_thread_id();
      setup();
      ready.set_value();
      release_.get_future().wait();
    });
    ready_future.wait();
  }
  ~ParkedThread() {
    release_.set_value();
    thread_.join();
  }
  std::uint32_t tid() const { return tid_; }

 private:
  std::promise<void> release_;
  std::thread thread_;
  std::uint32_t tid_ = 0;
};

TEST(ThreadRegistry, ListCopiesEntriesInSlotOrder) {
  GuestContext ctx_a{}, ctx_c{};
  std::int64_t slot_a = -1, slot_b = -1, slot_c = -1, slot_d = -1;
  ParkedThread a([&] { slot_a = register_thread("guest-a", &ctx_a, 7); });
  ParkedThread b([&] { slot_b = register_thread("guest-b", nullptr, 0); });
  ParkedThread c([&] { slot_c = register_thread("guest-c", &ctx_c, 9); });
  EXPECT_EQ(slot_a, 0);
  EXPECT_EQ(slot_b, 1);
  EXPECT_EQ(slot_c, 2);
  on_thread([] { unregister_thread(); });  // never registered: no trace
  ParkedThread d([&] { slot_d = register_thread(nullptr, nullptr, 0); });
  EXPECT_EQ(slot_d, 3);

  auto list = thread_list();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].name, "guest-a");
  EXPECT_EQ(list[0].host_tid, a.tid());
  EXPECT_EQ(list[0].context, &ctx_a);
  EXPECT_EQ(list[0].guest_tid, 7u);
  EXPECT_EQ(list[1].name, "guest-b");
  EXPECT_EQ(list[2].name, "guest-c");
  EXPECT_EQ(list[2].host_tid, c.tid());
  EXPECT_EQ(list[3].name, "");
  EXPECT_EQ(list[3].host_tid, d.tid());
  for (const auto& e : list) EXPECT_EQ(e.handle, 0u);

  auto snapshot = thread_snapshot();
  ASSERT_EQ(snapshot.size(), 4u);
  EXPECT_NE(snapshot[0].handle, 0u);
  EXPECT_NE(snapshot[0].handle, snapshot[2].handle);
  release_thread_snapshot(snapshot);
  EXPECT_TRUE(snapshot.empty());
}

TEST(ThreadRegistry, ThirdOfFourThreadsTakesTheSecondsFreedSlot) {
  std::promise<void> b_go;
  std::promise<void> b_left;
  std::int64_t slot_d = -1;
  ParkedThread a([] { register_thread("a", nullptr, 0); });
  std::thread b([&] {
    register_thread("b", nullptr, 0);
    b_go.get_future().wait();
    unregister_thread();
    b_left.set_value();
  });
  for (int i = 0; i < 10000 && thread_list().size() < 2; ++i) std::this_thread::yield();
  ParkedThread c([] { register_thread("c", nullptr, 0); });
  b_go.set_value();
  b_left.get_future().wait();
  b.join();
  ParkedThread d([&] { slot_d = register_thread("d", nullptr, 0); });
  EXPECT_EQ(slot_d, 1);
  auto list = thread_list();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, "a");
  EXPECT_EQ(list[1].name, "d");
  EXPECT_EQ(list[2].name, "c");
}

TEST(ThreadRegistry, SetContextFollowsFibersAndUnregisterForgets) {
  GuestContext own{}, fiber{};
  on_thread([&] {
    EXPECT_EQ(thread_context(), nullptr);
    set_thread_context(&fiber);  // unregistered: thread-local only
    EXPECT_EQ(thread_context(), &fiber);
    EXPECT_TRUE(thread_list().empty());

    register_thread("main", &own, 1);
    EXPECT_EQ(thread_context(), &own);
    set_thread_context(&fiber);
    EXPECT_EQ(thread_context(), &fiber);
    ASSERT_EQ(thread_list().size(), 1u);
    EXPECT_EQ(thread_list()[0].context, &fiber);
    set_thread_context(nullptr);
    EXPECT_EQ(thread_list()[0].context, nullptr);

    unregister_thread();
    EXPECT_EQ(thread_context(), nullptr);
    EXPECT_TRUE(thread_list().empty());
    unregister_thread();  // a second time is harmless
  });
}

TEST(ThreadRegistry, UnregisterNeverFreesAnotherThreadsSlot) {
  // A thread that registered twice only owns its later slot; its first slot
  // stays until the process ends, as a thread that never unregistered would.
  on_thread([] {
    EXPECT_EQ(register_thread("first", nullptr, 0), 0);
    EXPECT_EQ(register_thread("second", nullptr, 0), 1);
    unregister_thread();
    auto list = thread_list();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "first");
  });
  // A thread that never registered cannot free anything.
  on_thread([] { unregister_thread(); });
  EXPECT_EQ(thread_list().size(), 1u);
}

TEST(Breadcrumbs, RingKeepsTheLast32OldestFirst) {
  EXPECT_TRUE(breadcrumbs().empty());
  for (int i = 1; i <= 40; ++i) add_breadcrumb("open", ("file" + std::to_string(i)).c_str());
  auto list = breadcrumbs();
  ASSERT_EQ(list.size(), 32u);
  std::string prefix = "[" + std::to_string(host_thread_id()) + "] ";
  EXPECT_EQ(list.front(), prefix + "open file9");
  EXPECT_EQ(list.back(), prefix + "open file40");
  clear_breadcrumbs();
  EXPECT_TRUE(breadcrumbs().empty());
  add_breadcrumb("rom", "a");
  ASSERT_EQ(breadcrumbs().size(), 1u);
  EXPECT_EQ(breadcrumbs()[0], prefix + "rom a");
}

TEST(Breadcrumbs, NullsAndLongDetails) {
  add_breadcrumb(nullptr, nullptr);
  add_breadcrumb("save", std::string(1000, 'x').c_str());
  auto list = breadcrumbs();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], "[" + std::to_string(host_thread_id()) + "] ? (null)");
  EXPECT_EQ(list[1].size(), 599u);
}

TEST(Appendf, CutsEachCallAt255Characters) {
  std::string out = "x";
  appendf(out, "%s", std::string(300, 'a').c_str());
  EXPECT_EQ(out.size(), 1u + 255u);
  appendf(out, "%s", "");
  EXPECT_EQ(out.size(), 256u);
  appendf(out, " tid=%lu", 42ul);
  EXPECT_EQ(out.substr(256), " tid=42");
}

}  // namespace
