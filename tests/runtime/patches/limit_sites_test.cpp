// The render plan written into a fake main module at this title's fixed
// addresses (label fixed_address).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>

#include "config/settings.h"
#include "exefs_builder.h"
#include "abi/hooks.h"
#include "patches/title_patches.h"
#include "kernel/address_space.h"
#include "loader/module.h"
#include "log_capture.h"
#include "platform/vm.h"
#include "patches/render_plan.h"

using title_test::LogCapture;

namespace {

constexpr std::uint64_t kMain = 0x7100000000ull;
constexpr std::uint32_t kMovz1152 = 0x52800000u | (1152u << 5) | 1u;      // movz w1, #1152
constexpr std::uint32_t kMovz2048 = 0x52800000u | (2048u << 5) | 2u;      // movz w2, #2048
constexpr std::uint32_t kAdd576Lsl12 = 0x91400000u | (576u << 10) | 0x20u;  // add x0, x1, #576, lsl #12
constexpr std::uint32_t kCmp2048 = 0x7100001fu | (2048u << 10) | (1u << 5); // cmp w1, #2048
constexpr std::uint32_t kAdd100 = 0x91000000u | (100u << 10);              // add x0, x0, #100
constexpr float kBaseFloats[7] = {0.5f, 0.6f, 0.7f, 1.0f, 1.0f, 1.0f, 0.4f};

std::uint32_t word_at(std::uint64_t offset) {
  std::uint32_t w;
  std::memcpy(&w, reinterpret_cast<const void*>(kMain + offset), 4);
  return w;
}
float float_at(int i) {
  float f;
  std::memcpy(&f, reinterpret_cast<const void*>(vexa::kScaleTable + 4u * i), 4);
  return f;
}

// `main` with the limit-site words and the scale table in its text (mapped
// read-execute), as large as the real image needs to be for them.
vexa::loader::Module* load_fake_main(bool full) {
  exefs::ModuleSpec spec;
  const std::uint64_t user = 8;  // text bytes begin after the MOD0 header
  spec.text.assign(full ? vexa::kScaleTable + 0x40 - kMain - user : 0x4000, 0);
  auto put = [&](std::uint64_t offset, const void* v, std::size_t n) {
    if (offset - user + n <= spec.text.size()) std::memcpy(spec.text.data() + offset - user, v, n);
  };
  const std::uint32_t* offs = vexa::kLimitSiteOffsets;
  put(offs[0], &kMovz1152, 4);
  put(offs[1], &kMovz2048, 4);
  put(offs[2], &kAdd576Lsl12, 4);
  put(offs[3], &kCmp2048, 4);
  put(offs[8], &kAdd100, 4);
  put(vexa::kScaleTable - kMain, kBaseFloats, sizeof kBaseFloats);
  const std::uint32_t docked[2] = {2560, 1440};
  put(vexa::kOutputSizeWord - kMain, docked, sizeof docked);
  const auto file = exefs::write_nso(exefs::build_module(spec));
  vexa::loader::LoadOptions o;
  o.name = "main";
  o.requested_base = kMain;
  o.span_limit = 0x40000000;
  std::string error;
  auto* m = vexa::loader::read_nso(file.data(), file.size(), o, &error);
  EXPECT_NE(m, nullptr) << error;
  return m;
}

void set_plan(const char* resolution, const char* quality) {
  vexa::config::set("am", "resolution", resolution);
  vexa::config::set("upscale", "render_quality", quality);
  vexa::plan_render_output();
}

TEST(LimitSites, PlanWrittenFromBaseValues) {
  LogCapture log;
  ASSERT_NE(load_fake_main(true), nullptr);
  vexa::platform::Block before;
  ASSERT_TRUE(vexa::platform::query(kMain + vexa::kLimitSiteOffsets[0], &before));

  set_plan("1920x1080", "performance");  // input limit 960x540
  vexa::apply_render_plan();
  const std::uint32_t* offs = vexa::kLimitSiteOffsets;
  EXPECT_EQ(word_at(offs[0]), 0x52800000u | (540u << 5) | 1u);
  EXPECT_EQ(word_at(offs[1]), 0x52800000u | (960u << 5) | 2u);
  EXPECT_EQ(word_at(offs[2]), 0x91400000u | (127u << 10) | 0x20u) << "960x540 is 127 units of 4096 pixels";
  EXPECT_EQ(word_at(offs[3]), 0x7100001fu | (960u << 10) | (1u << 5));
  EXPECT_EQ(word_at(offs[8]), kAdd100);
  EXPECT_TRUE(log.has("limit site main+0x5b64860: 52809001 -> 52804381 (reads 52804381)")) << log.all();
  EXPECT_TRUE(log.has("limit site main+0x5b64b48: 91019000 -> 91019000 (reads 91019000)")) << log.all();
  EXPECT_EQ(float_at(0), 0.5f);
  for (int i = 1; i < 7; ++i) EXPECT_EQ(float_at(i), 0.5f) << i;
  std::uint32_t out[2];
  std::memcpy(out, reinterpret_cast<const void*>(vexa::kOutputSizeWord), 8);
  EXPECT_EQ(out[0], 1920u);
  EXPECT_EQ(out[1], 1080u);
  EXPECT_STREQ(std::getenv("VEXA_RENDER_STATUS"), "Performance");

  // The image keeps its protection.
  vexa::platform::Block after;
  ASSERT_TRUE(vexa::platform::query(kMain + offs[0], &after));
  EXPECT_EQ(after.access, before.access);

  // The same plan again writes nothing.
  const std::uint64_t generation = vexa::mem::protection_generation();
  vexa::apply_render_plan();
  EXPECT_EQ(vexa::mem::protection_generation(), generation);

  // A new plan starts from the game's own words, not from the last plan.
  set_plan("1920x1080", "quality");  // input limit 1280x720
  vexa::apply_render_plan();
  EXPECT_EQ(word_at(offs[0]), 0x52800000u | (720u << 5) | 1u);
  EXPECT_EQ(word_at(offs[1]), 0x52800000u | (1280u << 5) | 2u);
}

// A main image smaller than the real one: the fixed places are skipped with
// a log line instead of being read.
TEST(LimitSites, SmallMainIsSkipped) {
  LogCapture log;
  ASSERT_NE(load_fake_main(false), nullptr);
  set_plan("1920x1080", "performance");
  vexa::apply_render_plan();
  EXPECT_TRUE(log.has("scale table at 0x7105f5bc00 is not mapped: left alone")) << log.all();
  EXPECT_TRUE(log.has("render-size limit sites at main+0x5b64860.. are not mapped: left alone")) << log.all();
  EXPECT_FALSE(vexa::render_plan().output_written.load());
  EXPECT_STREQ(std::getenv("VEXA_RENDER_STATUS"), "Performance");
}

// The output-size hooks read the game's output word at the time of the call.
TEST(DisplayPatches, OutputSizeFollowsTheOutputWord) {
  LogCapture log;
  ASSERT_NE(load_fake_main(true), nullptr);
  set_plan("1920x1080", "performance");
  vexa::apply_render_plan();
  vexa::patches::arm_tsr_display_patches(kMain);
  const std::uint64_t docked = 0x000005a000000a00ull, output = 0x0000043800000780ull;

  GuestContext ctx{};
  ctx.x[8] = docked;
  nx_site_inline(&ctx, 0x7105b62858ull);
  EXPECT_EQ(ctx.x[8], output);
  EXPECT_TRUE(log.has("output size at main+0x5b62858: 2560x1440 -> 1920x1080")) << log.all();

  ctx.x[20] = docked;
  nx_site_inline(&ctx, 0x7105b6790cull);
  EXPECT_EQ(ctx.x[20], output);
  EXPECT_TRUE(log.has("output size at main+0x5b6790c (x20): 2560x1440 -> 1920x1080")) << log.all();
  ctx.x[9] = 0x0000010000000100ull;
  nx_site_inline(&ctx, 0x7105b60ad8ull);
  EXPECT_EQ(ctx.x[9], 0x0000010000000100ull) << "only 2560x1440 is replaced";

  // A render target of the docked size takes the output; one of the render
  // limit takes the input limit.
  std::uint64_t rt[2] = {docked, 0x0000048000000800ull};
  std::uint32_t kind = 7;
  ctx.x[0] = reinterpret_cast<std::uint64_t>(&kind);
  nx_site_inline(&ctx, kMain + 0x5b7484c);
  ctx.x[0] = reinterpret_cast<std::uint64_t>(&rt[0]);
  nx_site_inline(&ctx, kMain + 0x5b7540c);
  EXPECT_EQ(rt[0], output);
  EXPECT_TRUE(log.has("rt kind 7: 2560x1440 -> docked output")) << log.all();
  kind = 40;
  ctx.x[0] = reinterpret_cast<std::uint64_t>(&kind);
  nx_site_inline(&ctx, kMain + 0x5b7484c);
  ctx.x[0] = reinterpret_cast<std::uint64_t>(&rt[1]);
  nx_site_inline(&ctx, kMain + 0x5b7540c);
  EXPECT_EQ(rt[1], 0x0000021c000003c0ull) << "960x540";
  EXPECT_FALSE(log.has("rt kind 40")) << "kinds above 31 are never logged";

  // Screen information record and display configuration.
  std::uint64_t record[3] = {0, 0, docked};
  std::uint64_t config = docked;
  ctx.x[0] = reinterpret_cast<std::uint64_t>(record);
  ctx.x[21] = reinterpret_cast<std::uint64_t>(&config);
  nx_site_inline(&ctx, kMain + 0xf344a4);
  EXPECT_EQ(record[2], output);
  EXPECT_EQ(config, output);
  EXPECT_TRUE(log.has("screen info 2560x1440 -> 1920x1080")) << log.all();
  EXPECT_TRUE(log.has("display buffers 2560x1440 -> 1920x1080")) << log.all();
  ctx.x[0] = 0;
  config = docked;
  nx_site_inline(&ctx, kMain + 0xf344a4);
  EXPECT_EQ(config, docked) << "no record: the display configuration is not looked at either";
}

}  // namespace

namespace {

// The screen-object thread rewrites the object's non-zero sizes to
// TSR_SCREEN_WH and logs what it sees.
TEST(DisplayPatches, ScreenObjectThread) {
  setenv("TSR_SCREEN_WH", "1920x1080", 1);
  LogCapture log;
  exefs::ModuleSpec spec;
  spec.text.assign(0x100, 0);
  spec.bss = 0x8c00000;  // reaches the screen-object pointer at main+0x8b87a00
  const auto file = exefs::write_nso(exefs::build_module(spec));
  vexa::loader::LoadOptions o;
  o.name = "main";
  o.requested_base = kMain;
  std::string error;
  ASSERT_NE(vexa::loader::read_nso(file.data(), file.size(), o, &error), nullptr) << error;

  alignas(8) static std::uint64_t object[0x230 / 8] = {};
  object[0x210 / 8] = 0x000005a000000a00ull;  // 2560x1440
  static std::uint64_t holder = reinterpret_cast<std::uint64_t>(object);
  const std::uint64_t pointer = reinterpret_cast<std::uint64_t>(&holder);
  std::memcpy(reinterpret_cast<void*>(0x7108b87a00ull), &pointer, 8);

  vexa::patches::start_screen_object_thread();
  for (int i = 0; i < 2000 && __atomic_load_n(&object[0x210 / 8], __ATOMIC_RELAXED) != 0x0000043800000780ull; ++i)
    usleep(5000);
  EXPECT_EQ(__atomic_load_n(&object[0x210 / 8], __ATOMIC_RELAXED), 0x0000043800000780ull);
  EXPECT_EQ(__atomic_load_n(&object[0x218 / 8], __ATOMIC_RELAXED), 0u) << "a size of 0 is left alone";
}

}  // namespace
