// Arming of the patch sets and the shared patches, with guest memory from
// the kernel region (label fixed_address).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "config/settings.h"
#include "exefs_builder.h"
#include "abi/dispatch.h"
#include "abi/hooks.h"
#include "audio/sdk_names.h"
#include "standins/standin_controls.h"
#include "patches/title_patches.h"
#include "kernel/address_space.h"
#include "loader/linker.h"
#include "loader/module.h"
#include "log_capture.h"
#include "patches/frame_rate.h"
#include "patches/render_plan.h"

using title_test::LogCapture;
using vexa::hooks::HookKind;

namespace {

constexpr std::uint64_t kMain = 0x7100000000ull;
constexpr const char* kSleepThread = "_ZN2nn2os11SleepThreadENS_8TimeSpanE";

vexa::patches::ModuleBases kernel_bases() {
  vexa::mem::InitOptions o;
  o.heap_bytes = 0x10000000;
  EXPECT_TRUE(vexa::mem::init(o));
  vexa::patches::ModuleBases b;
  b.main = kMain;
  b.sdk = vexa::mem::alloc_kernel(0xE00000, 0x10000);
  b.rtld = vexa::mem::alloc_kernel(0x10000, 0x10000);
  EXPECT_NE(b.sdk, 0u);
  EXPECT_NE(b.rtld, 0u);
  return b;
}

template <typename T>
T& at(std::uint64_t address) {
  return *reinterpret_cast<T*>(address);
}

TEST(Arming, ThisGameWithoutSwitches) {
  LogCapture log;
  const vexa::patches::ModuleBases b = kernel_bases();
  vexa::patches::arm_patch_set(vexa::patches::Title::kThisGame, b);

  const std::uint64_t inline_sites[] = {
      kMain + 0xfb2350, 0x7105b62858, 0x7105b64758, 0x7105b647e8, 0x7105b60ad8, 0x7105b6790c,
      0x7105b742a8,     kMain + 0xf344a4, kMain + 0x4c3de00, kMain + 0x4c3e10c, kMain + 0x5b7484c,
      kMain + 0x5b7540c};
  for (std::uint64_t a : inline_sites) EXPECT_EQ(vexa::hooks::site_hook_count(a, vexa::hooks::kInline), 1u) << std::hex << a;
  for (std::uint64_t a : {b.sdk + 0x1502a4, b.sdk + 0x14e0a0, b.rtld + 0x16b0})
    EXPECT_EQ(vexa::hooks::site_hook_count(a, vexa::hooks::kEntry), 1u) << std::hex << a;
  EXPECT_EQ(vexa::hooks::site_hook_count(kMain + 0x5ae21b0, vexa::hooks::kInline), 0u) << "no DLSS output scale";
  EXPECT_EQ(vexa::hooks::site_hook_count(b.sdk + 0x8e514, vexa::hooks::kEntry), 0u) << "other titles only";
  EXPECT_EQ(vexa::hooks::hook_count(), 17u);

  EXPECT_EQ(vexa::dispatch::hle_function(kSleepThread), &vexa::limiter_sleep_hook);
  EXPECT_TRUE(vexa::loader::is_overridden(kSleepThread));
  const std::string calls = vexa::standin::patch_calls();
  EXPECT_EQ(calls, "start_job_dump_thread\n");
  // The hardware Opus decoders are answered by the SDK's software decoders.
  EXPECT_TRUE(log.has("Tarnwick: hardware Opus (synchronous + multi-stream) answered by the SDK's software decoders"));
  EXPECT_TRUE(vexa::loader::is_overridden(vexa::audio::names::kMsDecode));
  EXPECT_FALSE(vexa::loader::is_overridden(vexa::audio::names::kQEnqueue));
  for (std::uint64_t a : {kMain + 0xe8f298, kMain + 0xe8e3d4})
    EXPECT_EQ(vexa::hooks::site_hook_count(a, vexa::hooks::kMid), 1u) << "job trace";
  EXPECT_TRUE(log.has("boot parameter hook armed at sdk+0x1502a4")) << log.all();
  EXPECT_TRUE(log.has("VAMM init hook armed at sdk+0x14e0a0")) << log.all();

  // The rtld flag helper answers "handled" and sets the flag.
  GuestContext ctx{};
  testing::internal::CaptureStderr();
  EXPECT_EQ(nx_hook_entry(&ctx, b.rtld + 0x16b0), 1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(at<std::uint32_t>(b.rtld + 0x3000), 1u);
  EXPECT_NE(err.find("rtld: flag helper -> [rtld+0x3000] = 1\n"), std::string::npos) << err;
}

TEST(Arming, SecondTitleArmsOnlyTheCommonPart) {
  setenv("ZM4_NS1_PROBE", "1", 1);
  setenv("ZM4_301_OPUS", "1", 1);
  const vexa::patches::ModuleBases b = kernel_bases();
  vexa::patches::arm_patch_set(vexa::patches::Title::kSecond, b);
  EXPECT_EQ(std::string(vexa::standin::patch_calls()), "");
  EXPECT_FALSE(vexa::loader::is_overridden(vexa::audio::names::kQEnqueue)) << "default title only";
  EXPECT_EQ(vexa::hooks::site_hook_count(b.sdk + 0x8f52c, vexa::hooks::kMid), 1u) << "SDK heap probe";
  EXPECT_EQ(vexa::hooks::site_hook_count(0x7100781798ull, vexa::hooks::kEntry), 0u) << "default title only";
  EXPECT_EQ(vexa::hooks::site_hook_count(b.sdk + 0x8e514, vexa::hooks::kEntry), 1u);
  EXPECT_EQ(vexa::hooks::site_hook_count(b.rtld + 0x1470, vexa::hooks::kEntry), 1u);
  EXPECT_EQ(vexa::hooks::site_hook_count(b.sdk + 0x170030, vexa::hooks::kEntry), 0u);
  EXPECT_EQ(vexa::hooks::hook_count(), 4u);
}

TEST(Arming, DefaultTitleOrderAndSwitches) {
  setenv("ZM4_NS1_PROBE", "", 1);  // set counts as on, whatever the value
  setenv("ZM4_301_VAMM", "1", 1);
  setenv("ZM4_301_OPUS", "1", 1);
  setenv("ZM4_301_AUDIO", "1", 1);
  LogCapture log;
  const vexa::patches::ModuleBases b = kernel_bases();
  vexa::patches::arm_patch_set(vexa::patches::Title::kDefault, b);
  EXPECT_EQ(std::string(vexa::standin::patch_calls()), "");
  EXPECT_TRUE(log.has("hardware Opus entry points replaced by the SDK software OpusDecoder (ZM4_301_OPUS)"));
  EXPECT_TRUE(log.has("nn::audio OutputStream -> the runtime's audio sink (ZM4_301_AUDIO)"));
  EXPECT_TRUE(vexa::loader::is_overridden(vexa::audio::names::kQEnqueue));
  EXPECT_TRUE(vexa::loader::is_overridden(vexa::audio::names::kWrite));
  EXPECT_FALSE(vexa::loader::is_overridden(vexa::audio::names::kMsDecode)) << "the supported game's set only";
  EXPECT_EQ(vexa::hooks::site_hook_count(b.main + 0x6e9f44, vexa::hooks::kEntry), 1u) << "NS1 entry probe";
  EXPECT_EQ(vexa::hooks::site_hook_count(0x7100781798ull, vexa::hooks::kEntry), 1u) << "memory-manager probe";
  EXPECT_TRUE(log.has("NS1 guest probes armed at 6 entry sites (ZM4_NS1_PROBE)"));
  EXPECT_TRUE(log.has("VAMM init hook armed at sdk+0x16dcc0"));
  EXPECT_EQ(vexa::hooks::site_hook_count(b.sdk + 0x16dcc0, vexa::hooks::kEntry), 1u);
  EXPECT_EQ(vexa::hooks::site_hook_count(b.main + 0x6e8f18, vexa::hooks::kEntry), 1u) << "memory-manager create";
  EXPECT_EQ(vexa::hooks::site_hook_count(b.main + 0x844120, vexa::hooks::kEntry), 1u) << "render-target rebuild";
}

TEST(SharedPatches, BootParameterBlock) {
  LogCapture log;
  const vexa::patches::ModuleBases b = kernel_bases();
  vexa::patches::arm_patch_set(vexa::patches::Title::kThisGame, b);
  const std::uint64_t block = vexa::mem::alloc_kernel(0x100, 16);
  at<std::uint32_t>(block) = 0xAAAAAAAAu;
  GuestContext ctx{};
  EXPECT_EQ(nx_hook_entry(&ctx, b.sdk + 0x1502a4), 0);  // null pointer: nothing
  EXPECT_EQ(at<std::uint32_t>(block), 0xAAAAAAAAu);
  EXPECT_FALSE(log.has("boot parameter block 0x"));
  at<std::uint64_t>(b.sdk + 0xde1c48) = block;
  EXPECT_EQ(nx_hook_entry(&ctx, b.sdk + 0x1502a4), 0);
  EXPECT_EQ(at<std::uint32_t>(block), 0u) << "the main thread handle (none in this test)";
  EXPECT_EQ(log.count("main thread handle 0x0 written"), 1u) << log.all();
  nx_hook_entry(&ctx, b.sdk + 0x1502a4);
  EXPECT_EQ(log.count("main thread handle 0x0 written"), 1u) << "logged the first time only";
  // A pointer to memory that is not mapped is not followed.
  at<std::uint64_t>(b.sdk + 0xde1c48) = 0x6000000000ull;
  EXPECT_EQ(nx_hook_entry(&ctx, b.sdk + 0x1502a4), 0);
}

std::uint64_t g_manager = 0;
int g_init_calls = 0;
std::uint64_t initialize_if_enabled(GuestContext* ctx) {
  ++g_init_calls;
  at<std::uint64_t>(ctx->x[0] + 0x40) = 0x5500;
  ctx->x[5] = 0xBAD;
  return 0;
}

TEST(SharedPatches, VammManagerInitialisedOnce) {
  LogCapture log;
  const vexa::patches::ModuleBases b = kernel_bases();
  vexa::patches::arm_patch_set(vexa::patches::Title::kThisGame, b);
  vexa::dispatch::register_function(b.sdk + 0x14de9c, &initialize_if_enabled);
  g_manager = vexa::mem::alloc_kernel(0x100, 16);
  GuestContext ctx{};
  ctx.x[0] = g_manager;
  ctx.x[5] = 0x1234;
  EXPECT_EQ(nx_hook_entry(&ctx, b.sdk + 0x14e0a0), 0);
  EXPECT_EQ(g_init_calls, 1);
  EXPECT_EQ(ctx.x[5], 0x1234u) << "the hooked function sees its registers as they were";
  EXPECT_TRUE(log.has("InitializeIfEnabled called, +0x40 0x0 -> 0x5500")) << log.all();
  EXPECT_EQ(nx_hook_entry(&ctx, b.sdk + 0x14e0a0), 0);
  EXPECT_EQ(g_init_calls, 1) << "an initialised manager is left alone";
  // An unreadable manager is not initialised on a guess.
  ctx.x[0] = 0x6000000000ull;
  nx_hook_entry(&ctx, b.sdk + 0x14e0a0);
  EXPECT_EQ(g_init_calls, 1);
}

TEST(Pokes, ParseStopsWhereTheListEnds) {
  struct Row {
    const char* text;
    std::size_t items;
  };
  const Row rows[] = {{"", 0},         {"10=1", 1},         {"0x10=0xdeadbeef,20=2", 2}, {"10=1,20", 1},
                      {"10=1;20=2", 1}, {"10=1,=2,30=3", 1}, {"10=123456789", 0},          {"zz=1", 0}};
  for (const Row& r : rows) EXPECT_EQ(vexa::patches::parse_pokes(r.text).size(), r.items) << r.text;
  const auto items = vexa::patches::parse_pokes("0x10=0xdeadbeef,A0=2");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].offset, 0x10u);
  EXPECT_EQ(items[0].value, 0xdeadbeefu);
  EXPECT_EQ(items[1].offset, 0xa0u);
}

// Pokes reach only main's image, read-only pages included.
TEST(Pokes, ConfinedToTheMainImage) {
  LogCapture log;
  ASSERT_TRUE(vexa::mem::init({}));
  exefs::ModuleSpec spec;
  spec.text.assign(0x2000, 0);
  const auto file = exefs::write_nso(exefs::build_module(spec));
  vexa::loader::LoadOptions o;
  o.name = "main";
  o.requested_base = kMain;
  std::string error;
  auto* main = vexa::loader::read_nso(file.data(), file.size(), o, &error);
  ASSERT_NE(main, nullptr) << error;
  const std::uint64_t outside = vexa::mem::alloc_kernel(0x1000, 0x1000);
  at<std::uint32_t>(outside) = 7;
  char list[128];
  std::snprintf(list, sizeof list, "100=cafe,%llx=1,%llx=2", static_cast<unsigned long long>(outside - kMain),
                static_cast<unsigned long long>(main->span + 0x100000));
  vexa::patches::apply_pokes(list);
  EXPECT_EQ(at<std::uint32_t>(kMain + 0x100), 0xcafeu);
  EXPECT_TRUE(log.has("poke main+0x100: 0x0 -> 0xcafe")) << log.all();
  EXPECT_EQ(at<std::uint32_t>(outside), 7u);
  EXPECT_EQ(log.count("outside the main module's image, not poked"), 2u) << log.all();
}

TEST(DisplayPatches, FrameRateCapsAndDlssScale) {
  setenv("TSR_OUT_SCALE", "50", 1);
  vexa::patches::arm_tsr_display_patches(kMain);
  ASSERT_TRUE(vexa::patches::arm_dlss_output_scale(kMain));
  double caps[2] = {0.0, 30.0};
  GuestContext ctx{};
  ctx.x[8] = reinterpret_cast<std::uint64_t>(&caps[0]);
  ctx.x[21] = reinterpret_cast<std::uint64_t>(&caps[1]);
  nx_site_inline(&ctx, kMain + 0xfb2350);
  EXPECT_EQ(caps[1], 30.0) << "target 60 leaves the caps";
  vexa::config::set("tsr", "fps", "120");
  vexa::apply_frame_rate();
  nx_site_inline(&ctx, kMain + 0xfb2350);
  EXPECT_EQ(caps[0], 0.0);
  EXPECT_EQ(caps[1], 120.0);

  ctx.x[8] = 0xFFFFFFFF00000000ull | 3840;
  ctx.x[9] = 2160;
  nx_site_inline(&ctx, kMain + 0x5ae21b0);
  EXPECT_EQ(ctx.x[8], 1920u);
  EXPECT_EQ(ctx.x[9], 1080u);
}

TEST(DisplayPatches, OutScaleMustBePositive) {
  for (const char* v : {"0", "-5", "abc", ""}) {
    setenv("TSR_OUT_SCALE", v, 1);
    EXPECT_FALSE(vexa::patches::arm_dlss_output_scale(kMain)) << v;
  }
  EXPECT_EQ(vexa::hooks::hook_count(), 0u);
}

TEST(DisplayPatches, EngineWindowMaximumFromSwitch) {
  setenv("TSR_NATIVE_OUT", "0", 1);
  setenv("TSR_WIN_MAX", "3840x2160", 1);
  vexa::plan_render_output();
  vexa::patches::arm_tsr_display_patches(kMain);
  std::uint32_t object[8] = {};
  object[6] = 1440;  // +0x18 height
  object[7] = 2560;  // +0x1c width
  GuestContext ctx{};
  ctx.x[29] = reinterpret_cast<std::uint64_t>(object);
  nx_site_inline(&ctx, kMain + 0x4c3de00);
  EXPECT_EQ(object[7], 3840u);
  EXPECT_EQ(object[6], 2160u);
}

TEST(DisplayPatches, EngineWindowSizeFromSwitch) {
  setenv("TSR_WIN_WH", "3000x1700", 1);
  vexa::patches::arm_tsr_display_patches(kMain);
  std::uint32_t object[248] = {};
  object[246] = 2560;  // +984 maximum width
  object[247] = 1440;  // +988 maximum height
  GuestContext ctx{};
  ctx.x[20] = reinterpret_cast<std::uint64_t>(object);
  ctx.x[24] = 1280;
  ctx.x[23] = 720;
  nx_site_inline(&ctx, kMain + 0x4c3e10c);
  EXPECT_EQ(ctx.x[24], 3000u);
  EXPECT_EQ(ctx.x[23], 1700u);
  EXPECT_EQ(object[10], 3000u);
  EXPECT_EQ(object[11], 1700u);
  EXPECT_EQ(object[246], 3000u);
  EXPECT_EQ(object[247], 1700u);
}

}  // namespace
