// Guest thread tags. Guest threads take their TLS and stacks from the guest
// kernel region at its fixed address, so this runs in a process of its own.
#include "kernel/thread_tags.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "abi/dispatch.h"
#include "kernel/address_space.h"
#include "kernel/handle_table.h"
#include "kernel/kthread.h"

namespace vexa::kernel {
namespace {

constexpr std::uint64_t kStackTop = 0x7C'0010'0000;

// What a guest thread does: set a tag, optionally wait for the test, then
// read its tag again.
struct Script {
  const char* first_set = nullptr;   // null: no first set
  const char* second_set = nullptr;  // applied after first_set when given
  bool apply_second = false;
  std::string before;  // read before any set
  std::string after;   // read after the sets (and the wait)
  std::atomic<bool> tagged{false};
  std::atomic<bool> go{true};
  const KThread* self = nullptr;
};

std::uint64_t run_script(GuestContext* ctx) {
  auto* s = reinterpret_cast<Script*>(ctx->x[0]);
  s->self = current_kthread();
  s->before = current_thread_tag();
  if (s->first_set) set_thread_tag(s->first_set);
  if (s->apply_second) set_thread_tag(s->second_set);
  s->tagged = true;
  while (!s->go.load()) std::this_thread::yield();
  s->after = current_thread_tag();
  return 0;
}

class ThreadTags : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mem::init(mem::InitOptions{}));
    dispatch::register_function(kEntry, run_script);
  }

  static std::uint32_t start(Script& script) {
    ThreadCreateInfo info;
    info.entry = kEntry;
    info.argument = reinterpret_cast<std::uint64_t>(&script);
    info.stack_top = kStackTop;
    const std::uint32_t handle = create_thread(info);
    EXPECT_NE(handle, 0u);
    EXPECT_EQ(start_host_thread(handle), 0u);
    return handle;
  }

  // Until the host thread itself has ended, thread-local clean-up included.
  static void join(std::uint32_t handle) {
    auto thread = get_object_as<KThread>(handle);
    if (!wait_thread_exit(handle, 60000) || !thread->host_thread->wait_ended(60000)) {
      ADD_FAILURE() << "guest thread still runs";
      std::_Exit(1);
    }
  }

  static void wait_tagged(const Script& s) {
    while (!s.tagged.load()) std::this_thread::yield();
  }

  static constexpr std::uint64_t kEntry = 0x71'0000'2000;
};

TEST_F(ThreadTags, EachGuestThreadReadsItsOwnTagAndOtherThreadsChangeNothing) {
  Script a, b;
  a.first_set = "textures/rock.bntx";
  a.go = false;
  b.first_set = "models/tree.bfres";
  b.go = false;
  const std::uint32_t ha = start(a), hb = start(b);
  wait_tagged(a);
  wait_tagged(b);

  // A host thread that is no guest thread: reads "", and neither a tag nor an
  // empty text reaches any guest thread's entry.
  EXPECT_STREQ(current_thread_tag(), "");
  set_thread_tag("host");
  set_thread_tag("");
  set_thread_tag(nullptr);
  EXPECT_STREQ(current_thread_tag(), "");

  a.go = true;
  b.go = true;
  join(ha);
  join(hb);
  EXPECT_EQ(a.before, "");
  EXPECT_EQ(b.before, "");
  EXPECT_EQ(a.after, "textures/rock.bntx");
  EXPECT_EQ(b.after, "models/tree.bfres");
}

TEST_F(ThreadTags, AnEmptyOrNullTagClearsTheThreadsTag) {
  struct Case {
    const char* first;
    const char* second;
    const char* expected;
  };
  for (const Case& c : {Case{"a", "", ""}, Case{"a", nullptr, ""}, Case{"a", "b", "b"}, Case{"", nullptr, ""}}) {
    Script s;
    s.first_set = c.first;
    s.second_set = c.second;
    s.apply_second = true;
    join(start(s));
    EXPECT_EQ(s.after, c.expected) << c.first << " then " << (c.second ? c.second : "(null)");
  }
}

TEST_F(ThreadTags, ANewThreadAtAnEndedThreadsAddressStartsWithoutATag) {
  Script old;
  old.first_set = "stale";
  const std::uint32_t h = start(old);
  join(h);
  ASSERT_EQ(old.after, "stale");
  remove_handle(h);

  // The ended thread's object is freed once nothing holds it; the allocator
  // hands the same address to a later thread.
  for (int attempt = 0; attempt < 16; ++attempt) {
    Script fresh;
    fresh.go = false;
    const std::uint32_t handle = start(fresh);
    wait_tagged(fresh);
    fresh.go = true;
    join(handle);
    remove_handle(handle);
    if (fresh.self == old.self) {
      EXPECT_EQ(fresh.before, "");
      EXPECT_EQ(fresh.after, "");
      return;
    }
  }
  GTEST_SKIP() << "the allocator did not reuse the ended thread's address";
}

}  // namespace
}  // namespace vexa::kernel
