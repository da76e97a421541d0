// Native render size of the default title, driven through its hooks on fake
// game objects in the kernel region (label fixed_address).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "patches/default_title_patches.h"
#include "abi/hooks.h"
#include "standins/standin_controls.h"
#include "kernel/address_space.h"
#include "runtime/patches/log_capture.h"

using title_test::LogCapture;

namespace {

template <typename T>
T& at(std::uint64_t address) {
  return *reinterpret_cast<T*>(address);
}

std::uint64_t zeroed(std::uint64_t size) {
  const std::uint64_t a = vexa::mem::alloc_kernel(size, 16);
  EXPECT_NE(a, 0u);
  return a;
}

// A fake "main" large enough for the docked base size word.
std::uint64_t arm(const char* mode, const char* width = nullptr, const char* height = nullptr) {
  setenv("VEXA_ZM4_NATIVE_RES", mode, 1);
  if (width) setenv("VEXA_ZM4_NATIVE_W", width, 1);
  if (height) setenv("VEXA_ZM4_NATIVE_H", height, 1);
  vexa::mem::InitOptions o;
  o.heap_bytes = 0x1000000;
  EXPECT_TRUE(vexa::mem::init(o));
  const std::uint64_t main = vexa::mem::alloc_kernel(0xd00000, 0x10000);
  vexa::patches::arm_native_resolution_patches(main);
  return main;
}

// Render object R -> scene S (R+8) -> size record Z (S+0x5e0).
struct RenderObject {
  std::uint64_t r = zeroed(0x1000), s = zeroed(0x4000), z = zeroed(64), record = zeroed(0x100);
  RenderObject(std::int32_t w, std::int32_t h, std::int32_t bw, std::int32_t bh) {
    at<std::uint64_t>(r + 8) = s;
    at<std::uint64_t>(s + 0x5e0) = z;
    at<std::int32_t>(z + 24) = w;
    at<std::int32_t>(z + 28) = h;
    at<std::int32_t>(z + 32) = bw;
    at<std::int32_t>(z + 36) = bh;
    at<std::uint32_t>(r + 0x90c) = 0x55;
    at<std::uint64_t>(r + 0x920) = record;
    at<std::uint32_t>(record + 0x1c) = 0x77;
  }
  std::int32_t rebuild(std::uint64_t main) {
    GuestContext ctx{};
    ctx.x[0] = r;
    return nx_hook_entry(&ctx, main + 0x844120);
  }
};

TEST(NativeRes, Mode2RebuildPinsTheScaleToTheTargetOverTheBaseWidth) {
  LogCapture log;
  const std::uint64_t main = arm("2", "1920", "1080");
  EXPECT_TRUE(log.has("native_res: armed mode 2 (target 1920x1080)")) << log.all();
  RenderObject o(1280, 720, 2560, 1440);
  EXPECT_EQ(o.rebuild(main), 0);
  EXPECT_FLOAT_EQ(at<float>(o.r + 0x928), 0.75f);
  EXPECT_EQ(at<std::uint32_t>(o.r + 0x90c), 0u);
  EXPECT_EQ(at<std::uint32_t>(o.record + 0x1c), 0u);
  EXPECT_EQ(at<std::int32_t>(o.record + 0x30), 2560);
  EXPECT_EQ(at<std::int32_t>(o.record + 0x34), 1440);
  EXPECT_EQ(at<std::uint8_t>(o.record + 0x40), 1u);
  const auto size = vexa::standin::native_render_size();
  EXPECT_EQ(size.width, 1280);
  EXPECT_EQ(size.height, 720);
  EXPECT_EQ(size.base_width, 2560);
  EXPECT_EQ(size.base_height, 1440);
  EXPECT_FALSE(size.class_forced);
  EXPECT_TRUE(size.mode1);
  EXPECT_TRUE(log.has("native_res: rt_rebuild #1 render=1280x720 base=2560x1440")) << log.all();

  // Without a size record the scale is taken against 3840 and nothing else
  // of the object is written.
  RenderObject bare(0, 0, 0, 0);
  at<std::uint64_t>(bare.r + 8) = 0;
  EXPECT_EQ(bare.rebuild(main), 0);
  EXPECT_FLOAT_EQ(at<float>(bare.r + 0x928), 0.5f);
  EXPECT_EQ(at<std::uint32_t>(bare.r + 0x90c), 0x55u);
  GuestContext null_object{};
  EXPECT_EQ(nx_hook_entry(&null_object, main + 0x844120), 0);
}

TEST(NativeRes, Mode2SizesAreTheSmallerEvenValue) {
  const std::uint64_t main = arm("2", "1921", "1081");
  struct Case {
    std::int32_t w, h, want_w, want_h;
  } cases[] = {{2000, 1200, 1920, 1080}, {1001, 501, 1000, 500}, {1600, 900, 1600, 900}};
  const std::uint64_t out = zeroed(8), pw = zeroed(4), ph = zeroed(4), ratios = zeroed(0x600);
  for (const Case& c : cases) {
    GuestContext ctx{};
    ctx.x[1] = out;
    ctx.x[3] = static_cast<std::uint32_t>(c.w);
    ctx.x[4] = static_cast<std::uint32_t>(c.h);
    EXPECT_EQ(nx_hook_entry(&ctx, main + 0x8eab90), 1);
    EXPECT_EQ(at<std::int32_t>(out), c.want_w) << c.w;
    EXPECT_EQ(at<std::int32_t>(out + 4), c.want_h) << c.h;

    at<std::int32_t>(pw) = c.w;
    at<std::int32_t>(ph) = c.h;
    GuestContext pair{};
    pair.x[0] = ratios;
    pair.x[1] = pw;
    pair.x[2] = ph;
    EXPECT_EQ(nx_hook_entry(&pair, main + 0x85f3c0), 1);
    EXPECT_EQ(at<std::int32_t>(pw), c.want_w);
    EXPECT_EQ(at<std::int32_t>(ph), c.want_h);
    EXPECT_FLOAT_EQ(at<float>(ratios + 0x58c), static_cast<float>(c.want_w) / c.w);
    EXPECT_FLOAT_EQ(at<float>(ratios + 0x590), static_cast<float>(c.want_h) / c.h);
  }
  // A size of 0 or an unreadable pointer leaves the guest's function out
  // without writing anything.
  GuestContext zero{};
  zero.x[1] = out;
  zero.x[4] = 100;
  EXPECT_EQ(nx_hook_entry(&zero, main + 0x8eab90), 0);
  GuestContext unreadable{};
  unreadable.x[1] = 0x6000000000ull;
  unreadable.x[2] = ph;
  EXPECT_EQ(nx_hook_entry(&unreadable, main + 0x85f3c0), 1);

  const std::uint64_t p = zeroed(0x600), q = zeroed(0x44);
  GuestContext scale{};
  scale.x[0] = p;
  scale.x[1] = q;
  scale.x[3] = 2000;
  scale.x[4] = 1080;
  EXPECT_EQ(nx_hook_entry(&scale, main + 0x85f090), 0);
  EXPECT_EQ(scale.x[2], 1u);
  EXPECT_EQ(at<std::uint8_t>(p + 0x57e), 1u);
  EXPECT_FLOAT_EQ(at<float>(p + 0x584), 0.96f);
  EXPECT_FLOAT_EQ(at<float>(p + 0x588), 1.0f);
  EXPECT_FLOAT_EQ(at<float>(p + 0x598), 1.0f);
  EXPECT_FLOAT_EQ(at<float>(p + 0x59c), 1.0f);
  EXPECT_FLOAT_EQ(at<float>(q + 0x24), 0.96f);
  EXPECT_EQ(at<std::uint32_t>(q + 0x40), 3u);

  GuestContext on{};
  EXPECT_EQ(nx_hook_entry(&on, main + 0x84d230), 1);
  EXPECT_EQ(on.x[0], 1u);
}

TEST(NativeRes, Mode2InlineScaleAndUpscaleStep) {
  setenv("VEXA_DLSS_UPSCALER", "dlss", 1);
  const std::uint64_t main = arm("2", "1920", "1080");
  RenderObject o(1280, 720, 2560, 1440);
  at<std::int32_t>(o.z + 40) = 2560;
  GuestContext ctx{};
  ctx.x[19] = o.s;
  ctx.v[0].f32[1] = 7.0f;
  nx_site_inline(&ctx, main + 0x7cfc2c);
  EXPECT_FLOAT_EQ(ctx.v[0].f32[0], 0.75f);
  EXPECT_FLOAT_EQ(ctx.v[0].f32[1], 7.0f) << "only the low word";
  ctx.x[19] = 0;
  nx_site_inline(&ctx, main + 0x7cfc2c);
  EXPECT_FLOAT_EQ(ctx.v[0].f32[0], 0.5f);

  // Upscale step: a pending size within the target is taken over.
  const std::uint64_t q = zeroed(88), owner = zeroed(0x1000), out = zeroed(8);
  at<std::uint64_t>(q) = o.s;
  at<std::int32_t>(o.z + 44) = 1080;
  at<std::int32_t>(o.z + 40) = 1920;
  at<std::uint32_t>(q + 28) = 1;
  at<std::uint64_t>(q + 8) = owner;
  at<std::uint32_t>(owner + 0x90c) = 9;
  at<std::uint64_t>(out) = 0x1234;
  GuestContext step{};
  step.x[0] = q;
  step.x[8] = out;
  EXPECT_EQ(nx_hook_entry(&step, main + 0x83f660), 0) << "another upscaler needs the game's step";
  EXPECT_EQ(at<std::uint32_t>(q + 28), 0u);
  EXPECT_EQ(at<std::int32_t>(q + 48), 1920);
  EXPECT_EQ(at<std::int32_t>(q + 52), 1080);
  EXPECT_EQ(at<std::uint8_t>(q + 64), 1u);
  EXPECT_EQ(at<std::uint32_t>(owner + 0x90c), 0u);
  EXPECT_EQ(at<std::uint64_t>(out), 0x1234u);
  setenv("VEXA_DLSS_UPSCALER", "nearest", 1);
  EXPECT_EQ(nx_hook_entry(&step, main + 0x83f660), 1);
  EXPECT_EQ(at<std::uint64_t>(out), 0u);
}

TEST(NativeRes, Mode0QualityPresetRaisesSmallRenderSizesToTheFloor) {
  setenv("VEXA_UPSCALE_RENDER_QUALITY", "quality", 1);
  setenv("ZM4_RENDER_SIZE_PIN", "0x900", 1);  // does not parse to two non-zero numbers
  const std::uint64_t main = arm("0");
  EXPECT_TRUE(vexa::patches::render_size_locked());
  EXPECT_EQ(vexa::hooks::hook_count(), 1u) << "only the rebuild hook";
  struct Case {
    std::int32_t w, h, want_w, want_h;
  } cases[] = {{1152, 648, 1280, 720}, {1600, 900, 1600, 900}, {1280, 600, 1280, 720}, {2560, 600, 2560, 600}};
  for (const Case& c : cases) {
    RenderObject o(c.w, c.h, 2560, 1440);
    o.rebuild(main);
    EXPECT_EQ(at<std::int32_t>(o.z + 24), c.want_w) << c.w << "x" << c.h;
    EXPECT_EQ(at<std::int32_t>(o.z + 28), c.want_h) << c.w << "x" << c.h;
    EXPECT_EQ(at<std::uint32_t>(o.r + 0x90c), 0x55u) << "mode 0 leaves the object";
  }
  setenv("ZM4_RENDER_SIZE_PIN", "1600x900", 1);
  const vexa::patches::RenderSizeFloor pin = vexa::patches::render_size_floor();
  EXPECT_EQ(pin.width, 1600u);
  EXPECT_EQ(pin.height, 900u);
}

TEST(NativeRes, Mode0WithoutAPresetHasNoFloor) {
  const std::uint64_t main = arm("0");
  EXPECT_FALSE(vexa::patches::render_size_locked());
  RenderObject o(1152, 648, 2560, 1440);
  o.rebuild(main);
  EXPECT_EQ(at<std::int32_t>(o.z + 24), 1152);
}

TEST(NativeRes, DisplayClass3PatchesTheDockedBaseSizeOnlyWhenUnchanged) {
  setenv("VEXA_ZM4_RES_CLASS", "3", 1);
  vexa::mem::InitOptions opt;
  opt.heap_bytes = 0x1000000;
  ASSERT_TRUE(vexa::mem::init(opt));
  const std::uint64_t main = vexa::mem::alloc_kernel(0xd00000, 0x10000);
  at<std::uint32_t>(main + 0xc346cc) = 2560;
  at<std::uint32_t>(main + 0xc346d0) = 1440;
  LogCapture log;
  vexa::patches::arm_native_resolution_patches(main);
  EXPECT_EQ(at<std::uint32_t>(main + 0xc346cc), 1920u);
  EXPECT_EQ(at<std::uint32_t>(main + 0xc346d0), 1080u);
  EXPECT_TRUE(log.has("native_res: patched docked mode 5 base dimensions 2560x1440 -> 1920x1080"));
  EXPECT_TRUE(log.has("native_res: display res_class forced to 3 (effective 2)")) << log.all();
  GuestContext ctx{};
  EXPECT_EQ(nx_hook_entry(&ctx, main + 0x8d9ce0), 1);
  EXPECT_EQ(ctx.x[0], 2u);
}

TEST(NativeRes, DisplayClass3LeavesAChangedDockedSize) {
  setenv("VEXA_ZM4_RES_CLASS", "3", 1);
  vexa::mem::InitOptions opt;
  opt.heap_bytes = 0x1000000;
  ASSERT_TRUE(vexa::mem::init(opt));
  const std::uint64_t main = vexa::mem::alloc_kernel(0xd00000, 0x10000);
  at<std::uint32_t>(main + 0xc346cc) = 2560;
  at<std::uint32_t>(main + 0xc346d0) = 1200;
  LogCapture log;
  vexa::patches::arm_native_resolution_patches(main);
  EXPECT_EQ(at<std::uint32_t>(main + 0xc346cc), 2560u);
  EXPECT_FALSE(log.has("patched docked"));
  EXPECT_EQ(vexa::hooks::site_hook_count(main + 0x8d9ce0, vexa::hooks::kEntry), 1u);
}

TEST(NativeRes, Mode1TurnsTheGamesScalingOff) {
  const std::uint64_t main = arm("1");
  EXPECT_EQ(vexa::hooks::hook_count(), 4u);
  GuestContext off{};
  off.x[0] = 5;
  EXPECT_EQ(nx_hook_entry(&off, main + 0x84d230), 1);
  EXPECT_EQ(off.x[0], 0u);
  GuestContext clear{};
  clear.x[2] = 9;
  EXPECT_EQ(nx_hook_entry(&clear, main + 0x85f090), 0);
  EXPECT_EQ(clear.x[2], 0u);
  const std::uint64_t p = zeroed(0x600);
  GuestContext unit{};
  unit.x[0] = p;
  EXPECT_EQ(nx_hook_entry(&unit, main + 0x85f3c0), 1);
  EXPECT_FLOAT_EQ(at<float>(p + 0x58c), 1.0f);
  EXPECT_FLOAT_EQ(at<float>(p + 0x590), 1.0f);
}

}  // namespace
