#include "abi/hooks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using namespace vexa::hooks;

std::vector<int> g_order;

std::int32_t record(GuestContext*, std::uint64_t, void* user) {
  g_order.push_back(static_cast<int>(reinterpret_cast<std::intptr_t>(user)));
  return 0;
}
std::int32_t handled(GuestContext*, std::uint64_t, void* user) {
  g_order.push_back(static_cast<int>(reinterpret_cast<std::intptr_t>(user)));
  return 1;
}
void inline_record(GuestContext* ctx, std::uint64_t site, void* user) {
  ctx->x[1] = site;  // callbacks may change registers for the code after the site
  g_order.push_back(static_cast<int>(reinterpret_cast<std::intptr_t>(user)));
}
void* tag(int n) { return reinterpret_cast<void*>(static_cast<std::intptr_t>(n)); }

TEST(CodeHooks, ExportsCountCallsBeforeAnyHookExists) {
  GuestContext ctx{};
  nx_site_inline(&ctx, 0x7100000000);
  EXPECT_EQ(nx_site_midhook(&ctx, 0x7100000000), 0);
  EXPECT_EQ(nx_hook_entry(&ctx, 0x7100000000), 0);
  EXPECT_EQ(nx_hook_entry(&ctx, 0x7100000004), 0);
  EXPECT_EQ(site_calls(0), 1u);
  EXPECT_EQ(site_calls(1), 1u);
  EXPECT_EQ(site_calls(2), 2u);
  EXPECT_EQ(site_hook_count(0x7100000000, kMid), 0u);
}

TEST(CodeHooks, FirstMidHookAnsweringOneStopsTheSecond) {
  const std::uint64_t site = 0x7100010000;
  const std::int32_t first = add_mid_hook(site, handled, tag(1));
  const std::int32_t second = add_mid_hook(site, record, tag(2));
  GuestContext ctx{};
  EXPECT_EQ(nx_site_midhook(&ctx, site), 1);
  EXPECT_EQ(g_order, std::vector<int>{1});
  EXPECT_EQ(hook_calls(first), 1u);
  EXPECT_EQ(hook_calls(second), 0u);
  EXPECT_EQ(site_hook_count(site, kMid), 2u);
}

TEST(CodeHooks, WatchingEntryHooksAllRunInRegistrationOrder) {
  const std::uint64_t fn = 0x7100020000;
  const std::int32_t a = add_entry_hook(fn, record, tag(1));
  const std::int32_t b = add_entry_hook(fn, record, tag(2));
  const std::int32_t c = add_entry_hook(fn, record, tag(2));  // same callback and user again
  EXPECT_TRUE(a > 0 && b > a && c > b);
  add_inline_hook(fn, inline_record, tag(9));
  GuestContext ctx{};
  EXPECT_EQ(nx_hook_entry(&ctx, fn), 0);
  EXPECT_EQ(g_order, (std::vector<int>{1, 2, 2}));
  g_order.clear();
  nx_site_inline(&ctx, fn);
  EXPECT_EQ(g_order, std::vector<int>{9});
  EXPECT_EQ(ctx.x[1], fn);
  EXPECT_EQ(nx_site_midhook(&ctx, fn), 0);
  EXPECT_EQ(g_order, std::vector<int>{9});
  EXPECT_EQ(hook_count(), 4u);
}

TEST(CodeHooks, MissingCallbackArmsNothing) {
  EXPECT_EQ(add(kInline, 0x7100000010, nullptr, record, nullptr), 0);
  EXPECT_EQ(add(kMid, 0x7100000010, inline_record, nullptr, nullptr), 0);
  EXPECT_EQ(add_entry_hook(0x7100000010, nullptr, nullptr), 0);
  EXPECT_EQ(hook_count(), 0u);
  EXPECT_EQ(site_hook_count(0x7100000010, kInline), 0u);
}

TEST(CodeHooks, RemovingTheOnlyHookDropsTheSite) {
  const std::uint64_t site = 0x7100030000;
  const std::int32_t id = add_mid_hook(site, handled, tag(1));
  GuestContext ctx{};
  EXPECT_EQ(nx_site_midhook(&ctx, site), 1);
  EXPECT_TRUE(remove(id));
  EXPECT_EQ(site_hook_count(site, kMid), 0u);
  EXPECT_EQ(nx_site_midhook(&ctx, site), 0);
  EXPECT_FALSE(remove(id));
  EXPECT_FALSE(remove(0));
  EXPECT_FALSE(remove(12345));
  EXPECT_EQ(hook_calls(id), 0u);
  EXPECT_GT(add_mid_hook(site, handled, tag(1)), id);  // ids are never reused
}

// Every hooked address answers 1 through its own entry hook; the unhooked
// ones answer 0, whichever lookup the table uses.
void expect_lookups(const std::vector<std::uint64_t>& hooked, const std::vector<std::uint64_t>& unhooked) {
  GuestContext ctx{};
  for (auto a : hooked) ASSERT_EQ(nx_hook_entry(&ctx, a), 1) << std::hex << a;
  for (auto a : unhooked) ASSERT_EQ(nx_hook_entry(&ctx, a), 0) << std::hex << a;
}

TEST(CodeHooks, FastIndexAndMapAgreeAcross256Addresses) {
  std::vector<std::uint64_t> hooked;
  std::vector<std::int32_t> ids;
  for (std::uint64_t i = 0; i < 256; ++i) {
    hooked.push_back(0x7100000000 + 0x40 * i);
    ids.push_back(add_entry_hook(hooked.back(), handled, nullptr));
  }
  const std::vector<std::uint64_t> unhooked = {0x7100000004, 0x7100004000, 0x7200000000, 0};
  EXPECT_TRUE(fast_index_active());
  expect_lookups(hooked, unhooked);

  hooked.push_back(0x7100100000);
  ids.push_back(add_entry_hook(hooked.back(), handled, nullptr));
  EXPECT_FALSE(fast_index_active());
  expect_lookups(hooked, unhooked);

  // A second hook on a hooked address adds no address.
  add_entry_hook(hooked[0], handled, nullptr);
  EXPECT_FALSE(fast_index_active());

  ASSERT_TRUE(remove(ids[5]));
  const std::uint64_t dropped = hooked[5];
  hooked.erase(hooked.begin() + 5);
  EXPECT_TRUE(fast_index_active());
  expect_lookups(hooked, {dropped, 0x7100000004});
}

std::size_t fast_slot_of(std::uint64_t a) {
  const std::uint64_t h = (a ^ (a >> 33)) * 0xff51afd7ed558ccdull;
  return static_cast<std::size_t>((h ^ (h >> 33)) & 0x1FF);
}

TEST(CodeHooks, CollidingAddressesWrapAroundTheFastIndex) {
  std::vector<std::uint64_t> last_slot;
  for (std::uint64_t a = 0x7100000000; last_slot.size() < 4; a += 4) {
    if (fast_slot_of(a) == 511) last_slot.push_back(a);
  }
  for (std::size_t i = 0; i < 3; ++i) add_entry_hook(last_slot[i], handled, nullptr);
  EXPECT_TRUE(fast_index_active());
  expect_lookups({last_slot[0], last_slot[1], last_slot[2]}, {last_slot[3]});
}

struct SelfRemoving {
  std::int32_t id = 0;
  int calls = 0;
};
std::int32_t remove_self(GuestContext*, std::uint64_t, void* user) {
  auto* s = static_cast<SelfRemoving*>(user);
  ++s->calls;
  remove(s->id);
  return 0;
}

TEST(CodeHooks, HookRemovedFromItsOwnCallbackFinishesTheCurrentCall) {
  const std::uint64_t site = 0x7100040000;
  SelfRemoving self;
  self.id = add_mid_hook(site, remove_self, &self);
  const std::int32_t after = add_mid_hook(site, record, tag(7));
  GuestContext ctx{};
  EXPECT_EQ(nx_site_midhook(&ctx, site), 0);
  EXPECT_EQ(g_order, std::vector<int>{7});  // the walked table still held the second hook
  EXPECT_EQ(nx_site_midhook(&ctx, site), 0);
  EXPECT_EQ(self.calls, 1);
  EXPECT_EQ(g_order, (std::vector<int>{7, 7}));
  EXPECT_EQ(hook_calls(after), 2u);
  EXPECT_EQ(site_hook_count(site, kMid), 1u);
}

std::int32_t count_only(GuestContext*, std::uint64_t, void* user) {
  static_cast<std::atomic<std::uint64_t>*>(user)->fetch_add(1);
  return 0;
}

TEST(CodeHooks, ExportsRunWhileOtherThreadsChangeTheTable) {
  std::atomic<std::uint64_t> callbacks{0};
  std::atomic<bool> stop{false};
  add_mid_hook(0x7100050000, count_only, &callbacks);  // stays for the whole run
  std::vector<std::thread> guests;
  for (int t = 0; t < 4; ++t) {
    guests.emplace_back([&] {
      GuestContext ctx{};
      while (!stop.load()) {
        for (std::uint64_t a = 0; a < 64; ++a) nx_site_midhook(&ctx, 0x7100050000 + 4 * a);
      }
    });
  }
  for (int i = 0; i < 300; ++i) {
    const std::int32_t id = add_mid_hook(0x7100050000 + 4 * (i % 64), count_only, &callbacks);
    remove(id);
  }
  stop = true;
  for (auto& t : guests) t.join();
  EXPECT_EQ(hook_count(), 1u);
  EXPECT_GE(callbacks.load(), 1u);
  EXPECT_EQ(site_hook_count(0x7100050000, kMid), 1u);
}

TEST(CodeHooks, ClearForgetsHooksTablesAndCounters) {
  add_inline_hook(0x7100060000, inline_record, tag(1));
  GuestContext ctx{};
  nx_site_inline(&ctx, 0x7100060000);
  clear();
  EXPECT_EQ(hook_count(), 0u);
  EXPECT_EQ(site_calls(0), 0u);
  EXPECT_EQ(site_hook_count(0x7100060000, kInline), 0u);
  nx_site_inline(&ctx, 0x7100060000);
  EXPECT_EQ(g_order, std::vector<int>{1});
}

}  // namespace
