// The default title's render-size hook, driven through the entry it shares
// with the rebuild hook on fake game objects in the kernel region (label
// fixed_address).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "patches/default_title_patches.h"
#include "abi/hooks.h"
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

std::uint64_t arm(const char* mode) {
  setenv("VEXA_ZM4_NATIVE_RES", mode, 1);
  vexa::mem::InitOptions o;
  o.heap_bytes = 0x1000000;
  EXPECT_TRUE(vexa::mem::init(o));
  const std::uint64_t main = vexa::mem::alloc_kernel(0xd00000, 0x10000);
  vexa::patches::arm_native_resolution_patches(main);
  vexa::patches::arm_render_size_hook(main);
  return main;
}

// Render object R -> scene S (R+8) -> size record Z (S+0x5e0).
struct RenderObject {
  std::uint64_t r = zeroed(0x1000), s = zeroed(0x4000), z = zeroed(64);
  RenderObject(std::int32_t w, std::int32_t h) {
    at<std::uint64_t>(r + 8) = s;
    at<std::uint64_t>(s + 0x5e0) = z;
    set(w, h);
    at<std::int32_t>(z + 32) = 2560;
    at<std::int32_t>(z + 36) = 1440;
    for (int i = 0; i < 6; ++i) at<float>(s + 0x3114 + 4 * i) = 5.0f;
  }
  void set(std::int32_t w, std::int32_t h) {
    at<std::int32_t>(z + 24) = w;
    at<std::int32_t>(z + 28) = h;
  }
  std::int32_t call(std::uint64_t main) {
    GuestContext ctx{};
    ctx.x[0] = r;
    return nx_hook_entry(&ctx, main + 0x844120);
  }
};

std::uint64_t render_size_hooks(std::uint64_t main) {
  return vexa::hooks::site_hook_count(main + 0x844120, vexa::hooks::kEntry);
}

TEST(RenderSizeHook, ArmedOnlyWhenLockedOrAskedFor) {
  const std::uint64_t main = arm("0");
  EXPECT_EQ(render_size_hooks(main), 1u) << "only the rebuild hook";
  RenderObject o(1152, 648);
  setenv("ZM4_TAA_SHARP", "0", 1);  // read on the first call only, and there is none
  EXPECT_EQ(o.call(main), 0);
  EXPECT_FLOAT_EQ(at<float>(o.s + 0x3114), 5.0f);
  setenv("ZM4_RENDER_SIZE_PROBE", "1", 1);
  vexa::patches::arm_render_size_hook(main);
  EXPECT_EQ(render_size_hooks(main), 2u);
}

// The rebuild hook holds the floor only in mode 0; this one in any mode.
TEST(RenderSizeHook, PinnedFloorInMode2AndTheSizeLog) {
  setenv("ZM4_RENDER_SIZE_PIN", "1600x900", 1);
  setenv("ZM4_RENDER_SIZE_PROBE", "1", 1);
  LogCapture log;
  const std::uint64_t main = arm("2");
  EXPECT_EQ(render_size_hooks(main), 2u);
  struct Case {
    std::int32_t w, h, want_w, want_h;
  } cases[] = {{1280, 720, 1600, 900}, {1600, 800, 1600, 900}, {1920, 1080, 1920, 1080}, {2560, 600, 2560, 600}};
  for (const Case& c : cases) {
    RenderObject o(c.w, c.h);
    EXPECT_EQ(o.call(main), 0);
    EXPECT_EQ(at<std::int32_t>(o.z + 24), c.want_w) << c.w << "x" << c.h;
    EXPECT_EQ(at<std::int32_t>(o.z + 28), c.want_h) << c.w << "x" << c.h;
    EXPECT_FLOAT_EQ(at<float>(o.s + 0x3114), 5.0f) << "no ZM4_TAA_SHARP: sharpness untouched";
  }
  // A log line per change of size, none for a repeat.
  EXPECT_EQ(log.count("render size: 1600 x 900 (v2 2560 v3 1440) obj "), 1u) << log.all();
  EXPECT_EQ(log.count("render size: 1920 x 1080 (v2 2560 v3 1440)"), 1u);
  EXPECT_EQ(log.count("render size: 2560 x 600 (v2 2560 v3 1440)"), 1u);
  EXPECT_EQ(log.count("render size: "), 3u) << log.all();

  // Unreadable scene pointer: nothing read, nothing written, nothing logged.
  RenderObject bad(1280, 720);
  at<std::uint64_t>(bad.r + 8) = 0x6000000000ull;
  EXPECT_EQ(bad.call(main), 0);
  EXPECT_EQ(at<std::int32_t>(bad.z + 24), 1280);
  EXPECT_EQ(log.count("render size: "), 3u);
}

TEST(RenderSizeHook, SharpnessAndSettingsDiagnostics) {
  setenv("VEXA_UPSCALE_RENDER_QUALITY", "quality", 1);
  setenv("ZM4_TAA_SHARP", "0", 1);
  setenv("ZM4_SETTINGS_DUMP", "1", 1);
  setenv("ZM4_SETTINGS_SCAN", "1", 1);
  LogCapture log;
  const std::uint64_t main = arm("0");
  EXPECT_EQ(render_size_hooks(main), 2u) << "a locked render size arms the hook";
  RenderObject o(1600, 900);
  const float run[] = {0.4f, 0.6f, 0.6f, 0.72f, 0.8f, 0.9f};
  std::memcpy(reinterpret_cast<void*>(o.s + 0x100), run, sizeof run);
  const float block[] = {1, 1, 1, 1, 42, 1, 1, 0.7f, 0.7f, 97};
  std::memcpy(reinterpret_cast<void*>(o.s + 0x200), block, sizeof block);
  at<float>(o.s + 0x300) = 80000.0f;
  at<float>(o.s + 0x2f90) = 2.5f;
  EXPECT_EQ(o.call(main), 0);
  EXPECT_EQ(o.call(main), 0);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(at<float>(o.s + 0x3114 + 4 * i), 0.0f) << i;
  // The dump, once: 32 lines; the scan's lines say " at +0x".
  EXPECT_EQ(log.count("+0x") - log.count(" at +0x"), 32u) << log.all();
  EXPECT_TRUE(log.has("+0x2f90          2.5           0           0           0")) << log.all();
  EXPECT_EQ(log.count("tmaaSharpness_0..5 run at +0x100 (0.4)"), 1u) << log.all();
  EXPECT_EQ(log.count("red_sclX..red_AtRate block at +0x200 (1)"), 1u);
  EXPECT_EQ(log.count("cam_far at +0x300 (80000)"), 1u);
  EXPECT_EQ(log.count("ao_blurScale at"), 0u);
}

}  // namespace
