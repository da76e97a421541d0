// Screenshots written as PNG files into the album folder.

#include <gtest/gtest.h>

#include <filesystem>

#include "runtime/config/temp_dir.h"
#include "runtime/kernel/log_capture.h"
#include "services/screenshot/screenshot_service.h"
#include "services_test_support.h"

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

namespace vexa::services {
namespace {

using test::Call;

LocalMoment fixed_moment() {
  LocalMoment m;
  m.tm.tm_year = 124;
  m.tm.tm_mon = 2;
  m.tm.tm_mday = 5;
  m.tm.tm_hour = 7;
  m.tm.tm_min = 8;
  m.tm.tm_sec = 9;
  m.millisecond = 10;
  return m;
}

std::vector<std::uint8_t> picture(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> p(4ull * width * height);
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i * 7 + i / 4093);
  return p;
}

class Screenshots : public ::testing::Test {
 protected:
  void SetUp() override {
    test::use_settings("[album]\ndir = " + dir.path().string() + "\n");
    testing::set_screenshot_clock(fixed_moment);
  }
  TempDir dir;
  std::shared_ptr<ipc::Service> caps = make_screenshot_app();
};

TEST_F(Screenshots, NamesDecodesAndAlbumEntry) {
  auto pixels = picture(1280, 720);
  Call first;
  first.in_u32(0).in_buffer(pixels.data(), pixels.size()).run(*caps, 203);
  ASSERT_EQ(first.result, 0u);
  ASSERT_EQ(first.response.data.size(), 32u);
  const auto path = dir.path() / "2024-03-05_07-08-09-010.png";
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(first.u64(0), std::filesystem::file_size(path));
  EXPECT_EQ(first.response.data[16] | (first.response.data[17] << 8), 2024);
  EXPECT_EQ(first.response.data[18], 3);
  EXPECT_EQ(first.response.data[22], 9);
  EXPECT_EQ(first.response.data[24], 1);
  EXPECT_EQ(first.response.data[31], 1);

  Call second;
  second.in_u32(0).in_buffer(pixels.data(), pixels.size()).run(*caps, 205);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "2024-03-05_07-08-09-010_2.png"));

  int w = 0, h = 0, channels = 0;
  stbi_uc* decoded = stbi_load(path.string().c_str(), &w, &h, &channels, 3);
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(w, 1280);
  EXPECT_EQ(h, 720);
  bool same = true;
  for (std::size_t i = 0; i < 1280ull * 720 && same; ++i)
    same = std::memcmp(decoded + 3 * i, pixels.data() + 4 * i, 3) == 0;
  stbi_image_free(decoded);
  EXPECT_TRUE(same);
}

TEST_F(Screenshots, PictureSizeFromSelectorAndBuffer) {
  struct Case {
    std::uint32_t selector;
    std::size_t bytes;
    int width;
  };
  const Case cases[] = {{0, 16 << 20, 1280}, {1, 8294400, 1920}, {2, 8294400, 1920}, {2, 8294399, 1280}};
  for (const Case& c : cases) {
    std::vector<std::uint8_t> pixels(c.bytes, 0x40);
    Call save;
    save.in_u32(c.selector).in_buffer(pixels.data(), pixels.size()).run(*caps, 210);
    ASSERT_NE(save.u64(0), 0u);
  }
  std::vector<int> widths;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    int w = 0, h = 0, n = 0;
    ASSERT_TRUE(stbi_info(entry.path().string().c_str(), &w, &h, &n));
    widths.push_back(w);
  }
  std::sort(widths.begin(), widths.end());
  EXPECT_EQ(widths, (std::vector<int>{1280, 1280, 1920, 1920}));
}

TEST_F(Screenshots, SmallBufferIsRefused) {
  LogCapture log;
  std::vector<std::uint8_t> pixels(1000, 0);
  Call save;
  save.in_u32(0).in_buffer(pixels.data(), pixels.size()).run(*caps, 203);
  EXPECT_EQ(save.result, 0u);
  EXPECT_EQ(save.response.data, std::vector<std::uint8_t>(32, 0));
  EXPECT_TRUE(log.has_text("SaveScreenShot (cmd 203): image buffer of 1000 bytes is too small for 1280x720 RGBA8: not saved"));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(Screenshots, XBufferWhenTheABufferHasNoAddress) {
  auto pixels = picture(1280, 720);
  Call save;
  save.request.a_buffers.push_back({0, pixels.size()});
  save.request.x_buffers.push_back({reinterpret_cast<std::uint64_t>(pixels.data()), pixels.size()});
  save.in_u32(0).run(*caps, 203);
  EXPECT_NE(save.u64(0), 0u);
}

TEST_F(Screenshots, UnwritableFolderLogsAndLeavesNoFile) {
  LogCapture log;
  write_all(dir.file("plain"), "not a folder");
  test::use_settings("[album]\ndir = " + dir.file("plain") + "/album\n");
  auto pixels = picture(1280, 720);
  Call save;
  save.in_u32(0).in_buffer(pixels.data(), pixels.size()).run(*caps, 203);
  EXPECT_EQ(save.result, 0u);
  EXPECT_EQ(save.response.data, std::vector<std::uint8_t>(32, 0));
  EXPECT_EQ(log.count("SaveScreenShot (cmd 203): writing " + dir.file("plain") + "/album/2024-03-05_07-08-09-010.png failed: "), 1u);
}

TEST(ScreenshotAlbum, RelativeFolderIsBelowTheExecutable) {
  test::use_settings("[album]\ndir = shots\n");
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  EXPECT_EQ(album_folder(), std::filesystem::path(self).parent_path() / "shots");
  test::use_settings("[album]\ndir =\n");
  EXPECT_EQ(album_folder().filename(), "album");
}

}  // namespace
}  // namespace vexa::services
