// Memory budgets of the default title: region sizes, own blocks, arenas and
// the quest guard, driven through their hooks (label fixed_address).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "patches/default_title_patches.h"
#include "abi/hooks.h"
#include "kernel/address_space.h"
#include "kernel/guest_heap.h"
#include "kernel/region_map.h"
#include "kernel/svc_memory.h"
#include "runtime/patches/log_capture.h"

using title_test::LogCapture;

namespace {

constexpr std::uint64_t kMain = 0x7100000000ull;
constexpr std::uint64_t kHeap = 0x7800000000ull;

void init_memory(bool heap = true) {
  vexa::mem::InitOptions o;
  o.heap_bytes = 0x10000000;
  ASSERT_TRUE(vexa::mem::init(o));
  if (heap) {
    ASSERT_TRUE(vexa::mem::heap_create(0x10000000));
  }
}

std::uint64_t guest_string(const char* text) {
  const std::uint64_t a = vexa::mem::alloc_kernel(std::strlen(text) + 1, 16);
  std::memcpy(reinterpret_cast<void*>(a), text, std::strlen(text) + 1);
  return a;
}

// Runs the entry hook at main+offset for a region of `size` named `name`.
GuestContext create(std::uint64_t offset, const char* name, std::uint64_t size, std::uint64_t x0 = 0) {
  GuestContext ctx{};
  ctx.x[0] = x0;
  ctx.x[1] = size;
  ctx.x[2] = name ? guest_string(name) : 0;
  EXPECT_EQ(nx_hook_entry(&ctx, kMain + offset), 0);
  return ctx;
}

TEST(Ns2, NamedSizeWinsOverTheFactorAndIsLoggedInMegabytes) {
  setenv("ZM4_NS2_SIZE", "worker=512M", 1);
  setenv("ZM4_NS2_SCALE", "2", 1);
  init_memory();
  LogCapture log;
  vexa::patches::arm_ns2_memory_hooks(kMain);
  EXPECT_TRUE(log.has("memory probe armed at mtl::MemManager::create (scale 2, probe 0, root -)")) << log.all();
  EXPECT_EQ(create(0x77ff84, "worker", 0x3000000).x[1], 0x20000000u);
  EXPECT_TRUE(log.has("region worker         48 MB -> 512 MB (ZM4_NS2_SIZE)")) << log.all();
  EXPECT_EQ(create(0x77ff84, "worker", 0x20000000).x[1], 0x20000000u);
  EXPECT_EQ(log.count("(ZM4_NS2_SIZE)"), 1u) << "no line when the size is already right";
  EXPECT_EQ(create(0x77ff84, "other", 0x1000).x[1], 0x2000u);
  EXPECT_EQ(vexa::hooks::site_hook_count(kMain + 0x36e594, vexa::hooks::kEntry), 0u) << "no quest guard";
}

TEST(Ns2, FactorDoublesEveryRegionInRangeAndGivesBlocksTheirOwnHeapBlock) {
  setenv("ZM4_NS2_SCALE", "2", 1);
  init_memory();
  LogCapture log;
  vexa::patches::arm_ns2_memory_hooks(kMain);
  struct Case {
    std::uint64_t size, expect;
  } cases[] = {{0, 0}, {1, 2}, {0x100000, 0x200000}, {0x3fffffff, 0x7ffffffe}, {0x40000000, 0x40000000}};
  for (const Case& c : cases) EXPECT_EQ(create(0x77ff84, "any", c.size).x[1], c.expect) << std::hex << c.size;
  EXPECT_EQ(create(0x77ff84, nullptr, 0x1000).x[1], 0x2000u) << "an unnamed region is one of every region";

  const GuestContext block = create(0x77fc6c, "root", 0x200000, 0x7e00001000ull);
  EXPECT_EQ(block.x[1], 0x400000u);
  EXPECT_GE(block.x[0], kHeap);
  EXPECT_TRUE(vexa::mem::range_mapped(block.x[0], 0x400000)) << std::hex << block.x[0];
  EXPECT_TRUE(log.has("root root         block 0x7e00001000 (2 MB) -> own block")) << log.all();
  const GuestContext second = create(0x77fc6c, "root", 0x200000, 0x7e00001000ull);
  EXPECT_GE(second.x[0], block.x[0] + 0x400000) << "blocks never overlap";
}

TEST(Ns2, BlockKeepsTheGamesBlockWhenTheHeapCannotGrow) {
  setenv("ZM4_NS2_ROOT", "root=1G,tiny=1K", 1);
  init_memory();
  LogCapture log;
  vexa::patches::arm_ns2_memory_hooks(kMain);
  EXPECT_TRUE(log.has("root root=1G,tiny=1K)")) << log.all();
  const GuestContext ctx = create(0x77fc6c, "root", 0x200000, 0x7e00001000ull);
  EXPECT_EQ(ctx.x[0], 0x7e00001000ull);
  EXPECT_EQ(ctx.x[1], 0x200000u);
  EXPECT_TRUE(log.has("root root: the heap cannot grow by 1024 MB (heap 0 MB of the 256 MB section)")) << log.all();
  EXPECT_TRUE(log.has("root root         keeps the game's block of 2 MB (no own block)")) << log.all();
  // A root size at or below the offered size changes nothing.
  const GuestContext small = create(0x77fc6c, "tiny", 0x200000, 0x7e00001000ull);
  EXPECT_EQ(small.x[0], 0x7e00001000ull);
  EXPECT_EQ(small.x[1], 0x200000u);
}

TEST(Ns2, BlockWithoutAGuestHeapKeepsTheGamesBlock) {
  setenv("ZM4_NS2_ROOT", "root=8M", 1);
  init_memory(false);
  LogCapture log;
  vexa::patches::arm_ns2_memory_hooks(kMain);
  const GuestContext ctx = create(0x77fc6c, "root", 0x200000, 0x7e00001000ull);
  EXPECT_EQ(ctx.x[0], 0x7e00001000ull);
  EXPECT_EQ(ctx.x[1], 0x200000u);
  EXPECT_TRUE(log.has("root root: no guest heap yet, cannot place a block of our own")) << log.all();
}

TEST(Ns2, HugeFactorIsRefusedInsteadOfWrapping) {
  setenv("ZM4_NS2_SCALE", "0x100000000000", 1);  // 2^44: any region times it passes the bound
  init_memory();
  LogCapture log;
  vexa::patches::arm_ns2_memory_hooks(kMain);
  EXPECT_EQ(create(0x77ff84, "any", 0x10000).x[1], 0x10000u);
  EXPECT_TRUE(log.has("region any: 0x10000 x 17592186044416 passes the 1024 GiB limit, size kept")) << log.all();
  const GuestContext block = create(0x77fc6c, "root", 0x10000, 0x7e00001000ull);
  EXPECT_EQ(block.x[0], 0x7e00001000ull);
  EXPECT_EQ(block.x[1], 0x10000u);
}

TEST(Ns2, ProbeLogsCreationsAndTheReturnedHandleOfThisThread) {
  setenv("ZM4_NS2_PROBE", "", 1);
  init_memory();
  LogCapture log;
  vexa::patches::arm_ns2_memory_hooks(kMain);
  GuestContext ret{};
  ret.x[0] = 7;
  EXPECT_EQ(nx_site_midhook(&ret, kMain + 0x7802e4), 0);
  EXPECT_FALSE(log.has("create ret")) << "nothing created yet";
  EXPECT_EQ(create(0x77ff84, "Quest", 0x800000).x[1], 0x800000u);
  GuestContext by_name{};
  by_name.x[0] = guest_string("Sound");
  nx_hook_entry(&by_name, kMain + 0x77f770);
  EXPECT_EQ(nx_site_midhook(&ret, kMain + 0x7802e4), 0);
  GuestContext alloc{};
  alloc.x[0] = 3;
  alloc.x[1] = 0x200000;
  alloc.x[4] = guest_string("TexturePoolForTheBigLevelsX");
  nx_hook_entry(&alloc, kMain + 0x781798);
  alloc.x[1] = 0xfffff;  // below 1 MiB: not logged
  nx_hook_entry(&alloc, kMain + 0x781798);
  EXPECT_TRUE(log.has("memmgr create Quest          0x800000 = 8192 KB (align 0x0)")) << log.all();
  EXPECT_TRUE(log.has("memmgr create(name) Sound")) << log.all();
  EXPECT_TRUE(log.has("create ret Quest          -> handle 0x7 (7)")) << log.all();
  EXPECT_TRUE(log.has("alloc h=3 size=2048 KB (TexturePoolForTheBigLeve)")) << log.all();
  EXPECT_EQ(log.count("alloc h="), 1u);
}

TEST(Ns2, NothingArmedWithoutASwitch) {
  init_memory();
  vexa::patches::arm_ns2_memory_hooks(kMain);
  EXPECT_EQ(vexa::hooks::hook_count(), 0u);
}

TEST(Ns2, QuestGuardSkipsRegistrationsFromSixteenEntries) {
  setenv("ZM4_NS2_QUEST_SKIP", "1", 1);
  init_memory();
  LogCapture log;
  vexa::patches::arm_ns2_memory_hooks(kMain);
  EXPECT_TRUE(log.has("quest registration guard armed at main+0x36e594 (ZM4_NS2_QUEST_SKIP)"));
  EXPECT_EQ(vexa::hooks::site_hook_count(kMain + 0x77ff84, vexa::hooks::kEntry), 1u);
  // The count lives 0x8b80000 bytes past the object: place it in the heap.
  ASSERT_TRUE(vexa::mem::heap_grow(0x8c00000));
  const std::uint64_t self = kHeap + 0x1000;
  auto& count = *reinterpret_cast<std::uint64_t*>(self + 0x8b80000);
  GuestContext ctx{};
  ctx.x[0] = self;
  count = 15;
  EXPECT_EQ(nx_hook_entry(&ctx, kMain + 0x36e594), 0);
  count = 16;
  EXPECT_EQ(nx_hook_entry(&ctx, kMain + 0x36e594), 1);
  EXPECT_EQ(nx_hook_entry(&ctx, kMain + 0x36e594), 1);
  EXPECT_EQ(log.count("quest list full (16 entries): skipping further registrations"), 1u) << log.all();
  ctx.x[0] = 0x6000000000ull;  // the count cannot be read: registrations run
  EXPECT_EQ(nx_hook_entry(&ctx, kMain + 0x36e594), 0);
  EXPECT_TRUE(log.has("reqistLinkQuest #3 this=0x6000000000 id=0x0 mapped=0 n=0x0")) << log.all();
}

TEST(Ns1, FactorThenNamedBudgetAtTheFirstCreateHook) {
  setenv("ZM4_NS1_SCALE", "4", 1);
  setenv("ZM4_NS1_BUMP", "Quest=0x4000000", 1);
  setenv("ZM4_NS1_PROBE", "", 1);
  init_memory();
  LogCapture log;
  vexa::patches::arm_ns1_memory_patches(kMain);
  EXPECT_EQ(vexa::hooks::site_hook_count(kMain + 0x6e3f34, vexa::hooks::kEntry), 0u) << "no arena switch";
  EXPECT_EQ(create(0x6e8f18, "Quest", 0x100000).x[1], 0x4000000u);
  EXPECT_TRUE(log.has("memmgr-create Quest: budget 0x400000 -> 0x4000000 (ZM4_NS1_BUMP)")) << log.all();
  EXPECT_EQ(create(0x6e8f18, "Snd\x01x", 0x1000).x[1], 0x4000u);
  EXPECT_TRUE(log.has("memmgr-create Snd.x: size 0x1000 = 4 KB")) << log.all();
  EXPECT_EQ(create(0x6e8f18, "big", 0x40000000).x[1], 0x40000000u) << "above 0x3fffffff: never multiplied";
}

TEST(Ns1, CreateHookIsAlwaysArmedAndChangesNothingWithoutSwitches) {
  init_memory();
  vexa::patches::arm_ns1_memory_patches(kMain);
  EXPECT_EQ(vexa::hooks::hook_count(), 1u);
  EXPECT_EQ(create(0x6e8f18, "Quest", 0x100000).x[1], 0x100000u);
}

TEST(Ns1, RootArenaAloneChangesTheFirstArenaOnly) {
  setenv("ZM4_NS1_ROOT_ARENA", "0x40000000", 1);
  init_memory();
  LogCapture log;
  vexa::patches::arm_ns1_memory_patches(kMain);
  const std::uint64_t settings = vexa::mem::alloc_kernel(64, 16);
  auto* w = reinterpret_cast<std::uint64_t*>(settings);
  w[2] = 0x10000000;
  w[4] = 0x2000000;
  w[6] = 0;
  GuestContext ctx{};
  ctx.x[0] = settings;
  EXPECT_EQ(nx_hook_entry(&ctx, kMain + 0x6e3f34), 0);
  EXPECT_EQ(w[2], 0x40000000u);
  EXPECT_EQ(w[4], 0x2000000u);
  EXPECT_EQ(w[6], 0u);
  EXPECT_TRUE(log.has("MemManager::initialize: arena at +0x10 0x10000000 -> 0x40000000")) << log.all();
  EXPECT_TRUE(log.has("MemManager::initialize: arena at +0x20 0x2000000 -> 0x2000000")) << log.all();
  EXPECT_FALSE(log.has("arena at +0x30"));
  ctx.x[0] = 0x6000000000ull;  // unreadable settings: nothing
  EXPECT_EQ(nx_hook_entry(&ctx, kMain + 0x6e3f34), 0);
}

TEST(Ns1, ArenaFactorScalesEveryArenaAndRefusesAWrap) {
  setenv("ZM4_NS1_ARENA_SCALE", "3", 1);
  init_memory();
  LogCapture log;
  vexa::patches::arm_ns1_memory_patches(kMain);
  const std::uint64_t settings = vexa::mem::alloc_kernel(64, 16);
  auto* w = reinterpret_cast<std::uint64_t*>(settings);
  w[2] = 0x1000;
  w[4] = 0x8000000000000000ull;  // times 3 wraps to a tiny size
  w[6] = 0x2000;
  GuestContext ctx{};
  ctx.x[0] = settings;
  nx_hook_entry(&ctx, kMain + 0x6e3f34);
  EXPECT_EQ(w[2], 0x3000u);
  EXPECT_EQ(w[4], 0x8000000000000000ull);
  EXPECT_EQ(w[6], 0x6000u);
  EXPECT_TRUE(log.has("passes the 1024 GiB limit, size kept")) << log.all();
}

TEST(MenuResource, SetsTheBudgetAndLogsOnce) {
  setenv("ZM4_BUMP_MENU_RESOURCE", "0x4000000", 1);
  init_memory();
  LogCapture log;
  vexa::patches::arm_menu_resource_budget(kMain);
  GuestContext ctx{};
  ctx.x[1] = 0x1000000;
  EXPECT_EQ(nx_site_midhook(&ctx, kMain + 0x6fa790), 0);
  EXPECT_EQ(ctx.x[1], 0x4000000u);
  nx_site_midhook(&ctx, kMain + 0x6fa790);
  EXPECT_EQ(log.count("MenuResource budget 0x1000000 -> 0x4000000 (diagnostic, ZM4_BUMP_MENU_RESOURCE)"), 1u)
      << log.all();
}

TEST(MenuResource, ZeroArmsNothing) {
  setenv("ZM4_BUMP_MENU_RESOURCE", "0", 1);
  vexa::patches::arm_menu_resource_budget(kMain);
  EXPECT_EQ(vexa::hooks::hook_count(), 0u);
}

}  // namespace
