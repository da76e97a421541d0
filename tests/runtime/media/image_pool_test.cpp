// Image pools and picture reads as the game calls them: pool sizes, pool
// set-up, NV12 and RGBA reads into guest memory (bounded by the sizes the
// game gives) and the film-memory registry.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "kernel/address_space.h"
#include "media/codec_diag.h"
#include "media/codec_state.h"
#include "media/image_pool.h"
#include "media_guest_memory.h"
#include "media_test_support.h"
#include "runtime/support/log_capture.h"
#include "standins/standin_controls.h"

namespace vexa::media {
namespace {

using testing::guest_block;
using testing::at;

GuestContext context(std::initializer_list<std::uint64_t> args) {
  GuestContext ctx{};
  int i = 0;
  for (std::uint64_t a : args) ctx.x[i++] = a;
  return ctx;
}

std::uint8_t* host(std::uint64_t address) { return reinterpret_cast<std::uint8_t*>(address); }

struct Guest {
  std::uint64_t memory = guest_block(0x800000);
  std::uint64_t pref = memory;
  std::uint64_t out = memory + 0x100;
  std::uint64_t pool_record = memory + 0x200;
  std::uint64_t stack = memory + 0x300;
  std::uint64_t dst = memory + 0x10000;  // destinations from here on

  void preference(std::uint16_t w, std::uint16_t h) {
    auto ctx = context({w, h, 4, 0});
    ctx.x[8] = pref;
    make_decode_image_preference_answer(&ctx);
    EXPECT_EQ(ctx.x[0], pref);
  }
  // A pool of w x h (a tagged preference) over `memory` (no registry entry).
  std::shared_ptr<ImagePool> pool(std::uint16_t w, std::uint16_t h, std::uint32_t count = 1) {
    preference(w, h);
    auto ctx = context({pool_record, 0, 0, pref, count});
    initialize_image_pool_answer(&ctx);
    return find_image_pool(pool_record);
  }
  void stack_args(std::initializer_list<std::uint64_t> values) {
    int i = 0;
    for (std::uint64_t v : values) std::memcpy(host(stack + 8 * i++), &v, 8);
  }
};

TEST(ImagePool, SizesFollowThePreference) {
  Guest g;
  struct Case {
    bool tagged;
    std::uint16_t w, h;
    std::uint32_t count;
    std::uint64_t size;
  };
  const Case cases[] = {{true, 1280, 720, 0, 1'382'400}, {false, 0, 0, 3, 12'288}, {true, 0, 720, 2, 8192},
                        {true, 1920, 1080, 4, 4 * 3'110'400}};
  for (const auto& c : cases) {
    if (c.tagged) {
      g.preference(c.w, c.h);
    } else {
      std::memset(host(g.pref), 0, 64);
    }
    std::memset(host(g.out), 0xFF, 16);
    auto ctx = context({g.out, g.out + 8, g.pref, c.count});
    calculate_image_pool_buffer_answer(&ctx);
    EXPECT_EQ(ctx.x[0], 0u);
    EXPECT_EQ(at<std::uint64_t>(g.out), c.size) << c.w << "x" << c.h << " count " << c.count;
    EXPECT_EQ(at<std::uint64_t>(g.out + 8), 4096u);
  }
  // Null out pointers are skipped.
  auto ctx = context({0, 0, g.pref, 1});
  calculate_image_pool_buffer_answer(&ctx);
  EXPECT_EQ(ctx.x[0], 0u);
}

TEST(ImagePool, OddSizesRoundUpAndImagesStartBlack) {
  Guest g;
  auto pool = g.pool(1281, 721, 2);
  ASSERT_TRUE(pool);
  EXPECT_EQ(at<std::uint64_t>(g.pool_record + 8), kPoolTag);
  std::lock_guard lock(pool->mutex);
  EXPECT_EQ(pool->width, 1282);
  EXPECT_EQ(pool->height, 722);
  ASSERT_EQ(pool->images.size(), 2u);
  for (const auto& image : pool->images) {
    ASSERT_EQ(image.size(), 1'388'406u);
    const std::size_t luma = 1282u * 722u;
    EXPECT_TRUE(std::all_of(image.begin(), image.begin() + luma, [](std::uint8_t b) { return b == 16; }));
    EXPECT_TRUE(std::all_of(image.begin() + luma, image.end(), [](std::uint8_t b) { return b == 128; }));
  }
}

TEST(ImagePool, FinalizeFreesThePoolAndClearsTheRecord) {
  Guest g;
  std::weak_ptr<ImagePool> weak = g.pool(64, 48);
  ASSERT_FALSE(weak.expired());
  auto ctx = context({g.pool_record});
  finalize_image_pool_answer(&ctx);
  EXPECT_EQ(at<std::uint64_t>(g.pool_record), 0u);
  EXPECT_EQ(at<std::uint64_t>(g.pool_record + 8), 0u);
  EXPECT_TRUE(weak.expired());
  EXPECT_FALSE(find_image_pool(g.pool_record));
  // Reads on the finalized pool copy nothing.
  std::memset(host(g.dst), 0xAA, 64);
  g.stack_args({64 * 48, 0, 0, 0});
  ctx = context({g.pool_record, 0, 0, 0, 64, 48, g.dst, 64});
  ctx.sp = g.stack;
  read_output_image_nv12_answer(&ctx);
  EXPECT_EQ(host(g.dst)[0], 0xAA);
}

// A pool image whose every byte tells where it came from.
void fill_pattern(ImagePool& pool) {
  std::lock_guard lock(pool.mutex);
  auto& image = pool.images[0];
  const std::size_t luma = std::size_t{pool.width} * pool.height;
  for (std::size_t r = 0; r < pool.height; ++r)
    for (std::size_t c = 0; c < pool.width; ++c) image[r * pool.width + c] = static_cast<std::uint8_t>(r * 7 + c);
  for (std::size_t r = 0; r < pool.height / 2u; ++r)
    for (std::size_t c = 0; c < pool.width; ++c)
      image[luma + r * pool.width + c] = static_cast<std::uint8_t>(200 - r * 3 + c);
}

TEST(ImagePoolRead, Nv12CopiesTheAskedWindowAndReportsTheWrittenRanges) {
  Guest g;
  auto pool = g.pool(128, 96);
  ASSERT_TRUE(pool);
  fill_pattern(*pool);
  standin::take_cpu_wrote_ranges();
  const std::uint64_t ydst = g.dst, uvdst = g.dst + 0x10000;
  const std::uint64_t ystride = 80, uvstride = 96, w = 40, h = 20;
  std::memset(host(ydst), 0xEE, 0x20000);
  g.stack_args({ystride * h, uvdst, uvstride, uvstride * h / 2});
  auto ctx = context({g.pool_record, 0, 10, 11, w, h, ydst, ystride});
  ctx.sp = g.stack;
  read_output_image_nv12_answer(&ctx);
  EXPECT_EQ(ctx.x[0], 0u);
  for (std::size_t r = 0; r < h; ++r)
    for (std::size_t c = 0; c < w; ++c)
      ASSERT_EQ(host(ydst)[r * ystride + c], static_cast<std::uint8_t>((11 + r) * 7 + 10 + c)) << r << "," << c;
  for (std::size_t r = 0; r < h / 2; ++r)
    for (std::size_t c = 0; c < w; ++c)
      ASSERT_EQ(host(uvdst)[r * uvstride + c], static_cast<std::uint8_t>(200 - (5 + r) * 3 + 10 + c)) << r << "," << c;
  EXPECT_EQ(host(ydst)[w], 0xEE) << "nothing past the row's width";
  const auto ranges = standin::take_cpu_wrote_ranges();
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0], std::make_pair(ydst, ystride * h));
  EXPECT_EQ(ranges[1], std::make_pair(uvdst, uvstride * (h / 2)));
}

TEST(ImagePoolRead, Nv12StopsAtTheGivenSizes) {
  Guest g;
  auto pool = g.pool(256, 240);
  ASSERT_TRUE(pool);
  fill_pattern(*pool);
  const std::uint64_t ydst = g.dst;
  // A Y size that holds 100 rows copies 100 rows and no more.
  std::memset(host(ydst), 0xEE, 0x20000);
  g.stack_args({100 * 256, 0, 0, 0});
  auto ctx = context({g.pool_record, 0, 0, 0, 256, 200, ydst, 256});
  ctx.sp = g.stack;
  read_output_image_nv12_answer(&ctx);
  EXPECT_EQ(host(ydst)[99 * 256 + 255], static_cast<std::uint8_t>(99 * 7 + 255));
  EXPECT_EQ(host(ydst)[100 * 256], 0xEE);

  // A stride below the row length: every row write stays within the size.
  std::memset(host(ydst), 0xEE, 0x20000);
  g.stack_args({1000, ydst + 0x8000, 16, 100});
  ctx = context({g.pool_record, 0, 0, 0, 256, 100, ydst, 64});
  ctx.sp = g.stack;
  read_output_image_nv12_answer(&ctx);
  EXPECT_EQ(host(ydst)[0], 0);
  for (std::size_t i = 1000; i < 0x2000; ++i) ASSERT_EQ(host(ydst)[i], 0xEE) << "written past the Y size at " << i;
  for (std::size_t i = 100; i < 0x2000; ++i) ASSERT_EQ(host(ydst + 0x8000)[i], 0xEE) << "past the UV size at " << i;

  // Destinations outside guest memory are not followed.
  g.stack_args({0x100000, 0x10, 256, 0x100000});
  ctx = context({g.pool_record, 0, 0, 0, 256, 100, 0x20, 256});
  ctx.sp = g.stack;
  read_output_image_nv12_answer(&ctx);
  EXPECT_EQ(ctx.x[0], 0u);
  // An unreadable stack gives sizes of 0: nothing is copied.
  std::memset(host(ydst), 0xEE, 256);
  ctx = context({g.pool_record, 0, 0, 0, 256, 100, ydst, 256});
  ctx.sp = 0x30;
  read_output_image_nv12_answer(&ctx);
  EXPECT_EQ(host(ydst)[0], 0xEE);
  standin::take_cpu_wrote_ranges();
}

void rgba_read(Guest& g, std::uint64_t dst, std::uint64_t w, std::uint64_t h, std::uint64_t stride,
               std::uint64_t size, std::uint64_t x = 0, std::uint64_t y = 0) {
  g.stack_args({size});
  auto ctx = context({g.pool_record, 0, x, y, w, h, dst, stride});
  ctx.sp = g.stack;
  read_output_image_rgba_answer(&ctx);
  EXPECT_EQ(ctx.x[0], 0u);
}

TEST(ImagePoolRead, RgbaBlackAndWhiteAndBoundedRows) {
  Guest g;
  auto pool = g.pool(16, 16);
  ASSERT_TRUE(pool);
  {
    std::lock_guard lock(pool->mutex);
    auto& image = pool->images[0];
    std::memset(image.data(), 16, 8 * 16);        // rows 0-7 black
    std::memset(image.data() + 8 * 16, 235, 8 * 16);  // rows 8-15 white
  }
  std::memset(host(g.dst), 0xEE, 0x2000);
  rgba_read(g, g.dst, 16, 16, 64, 64 * 16);
  const std::uint8_t black[4] = {0, 0, 0, 255}, white[4] = {255, 255, 255, 255};
  EXPECT_EQ(std::memcmp(host(g.dst), black, 4), 0);
  EXPECT_EQ(std::memcmp(host(g.dst + 15 * 64 + 60), white, 4), 0);
  EXPECT_EQ(host(g.dst)[64 * 16], 0xEE);

  // A stride below 4 x width and a size of 3 strides: nothing past the size.
  std::memset(host(g.dst), 0xEE, 0x2000);
  rgba_read(g, g.dst, 16, 16, 16, 48);
  for (std::size_t i = 48; i < 0x2000; ++i) ASSERT_EQ(host(g.dst)[i], 0xEE) << "written past the size at " << i;
  // A row that does not fit whole is not written at all.
  std::memset(host(g.dst), 0xEE, 0x2000);
  rgba_read(g, g.dst, 16, 16, 64, 63);
  EXPECT_EQ(host(g.dst)[0], 0xEE);
  standin::take_cpu_wrote_ranges();
}

// The integer conversion uses the BT.709 limited-range matrix.
TEST(ImagePoolRead, RgbaMatchesAFloatingPointBt709Reference) {
  const auto reference = testing::ffmpeg_nv12(testing::fixture("vp9_64x48_10.ivf"));
  ASSERT_EQ(reference.size(), 10u * 4608);
  Guest g;
  auto pool = g.pool(64, 48);
  ASSERT_TRUE(pool);
  {
    std::lock_guard lock(pool->mutex);
    std::memcpy(pool->images[0].data(), reference.data() + 4 * 4608, 4608);
  }
  rgba_read(g, g.dst, 64, 48, 256, 256 * 48);

  const auto dir = std::filesystem::temp_directory_path() / ("rgba_ref_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream(dir / "in.nv12", std::ios::binary).write(reinterpret_cast<const char*>(reference.data() + 4 * 4608), 4608);
    std::ofstream(dir / "ref.py") << R"(import sys
d = open(sys.argv[1], 'rb').read(); w, h = 64, 48; out = bytearray()
c = lambda v: max(0, min(255, int(round(v))))
for r in range(h):
    for x in range(w):
        Y = d[r*w + x]; U = d[w*h + (r//2)*w + (x & ~1)] - 128; V = d[w*h + (r//2)*w + (x & ~1) + 1] - 128
        y = 255.0/219.0 * (Y - 16)
        out += bytes([c(y + 1.5748*255/224*V), c(y - 0.187324*255/224*U - 0.468124*255/224*V), c(y + 1.8556*255/224*U), 255])
open(sys.argv[2], 'wb').write(out)
)";
  }
  const std::string command = "python3 '" + (dir / "ref.py").string() + "' '" + (dir / "in.nv12").string() + "' '" +
                              (dir / "out.rgba").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const auto expected = testing::read_file((dir / "out.rgba").string());
  std::filesystem::remove_all(dir);
  ASSERT_EQ(expected.size(), 64u * 48 * 4);
  int worst = 0;
  for (std::size_t r = 0; r < 48; ++r)
    for (std::size_t i = 0; i < 64 * 4; ++i)
      worst = std::max(worst, std::abs(int{host(g.dst)[r * 256 + i]} - int{expected[r * 256 + i]}));
  EXPECT_LE(worst, 1);
  standin::take_cpu_wrote_ranges();
}

std::atomic<std::int64_t> g_now{0};
std::int64_t test_clock() { return g_now.load(); }

TEST(CodecStats, OneFirstErrorAndAStatsLineOnlyWhenSomethingChanged) {
  testing::LogCapture log;
  set_codec_clock(test_clock);
  g_now = 1'000'000'000'000;
  for (int i = 0; i < 10; ++i) report_codec_error("decoder %u: broken packet", 3u);
  EXPECT_EQ(log.count("first error: decoder 3: broken packet"), 1);
  codec_stats_tick();
  ASSERT_EQ(log.count("stats: "), 1);
  const std::string errors = "errors " + std::to_string(codec_state().counters.errors.load());
  EXPECT_EQ(log.count(errors + " (first: decoder 3: broken packet)"), 1);
  // Nothing changed: no line, however late.
  g_now += 60'000'000'000;
  codec_stats_tick();
  EXPECT_EQ(log.count("stats: "), 1);
  // Steady change: at most one line per 5 s.
  for (int i = 0; i < 20; ++i) {
    codec_state().counters.reads.fetch_add(1);
    g_now += 1'000'000'000;
    codec_stats_tick();
  }
  EXPECT_EQ(log.count("stats: "), 5);
  set_codec_clock(nullptr);
}

// Runs last in this binary: it fills the process-wide registry.
TEST(ImagePoolRegistry, SixteenRangesAreKeptAndTheSeventeenthIsNot) {
  testing::LogCapture log;
  Guest g;
  const std::uint64_t base = g.memory + 0x400000;
  EXPECT_FALSE(overlaps_decoder_buffer(base, 4096));
  g.preference(64, 48);
  // A size below 4096 is not entered.
  auto ctx = context({g.pool_record, base + 0x1000, 4095, g.pref, 1});
  initialize_image_pool_answer(&ctx);
  EXPECT_FALSE(overlaps_decoder_buffer(base + 0x1000, 1));
  std::size_t n = pool_ranges().size();
  std::uint64_t at_range = base;
  while (n < kPoolRegistrySize) {
    ctx = context({g.pool_record, at_range, 0x1000, g.pref, 1});
    initialize_image_pool_answer(&ctx);
    ASSERT_EQ(pool_ranges().size(), ++n);
    EXPECT_TRUE(overlaps_decoder_buffer(at_range + 0xFFF, 1));
    EXPECT_TRUE(overlaps_decoder_buffer(at_range - 10, 11));
    EXPECT_FALSE(overlaps_decoder_buffer(at_range - 10, 10));
    at_range += 0x2000;
  }
  // Same base again: not a new entry, size unchanged.
  ctx = context({g.pool_record, base, 0x8000, g.pref, 1});
  initialize_image_pool_answer(&ctx);
  EXPECT_FALSE(overlaps_decoder_buffer(base + 0x1000, 1));
  // The 17th distinct range.
  ctx = context({g.pool_record, at_range, 0x1000, g.pref, 1});
  initialize_image_pool_answer(&ctx);
  EXPECT_EQ(pool_ranges().size(), kPoolRegistrySize);
  EXPECT_FALSE(overlaps_decoder_buffer(at_range, 0x1000));
  EXPECT_FALSE(overlaps_decoder_buffer(0, 0x1000));
  EXPECT_FALSE(overlaps_decoder_buffer(base, 0));
  EXPECT_GE(log.count("InitializeDecoderImagePool"), 1);
}

}  // namespace
}  // namespace vexa::media
