// The shared font block. The block lives in the guest kernel region at fixed
// addresses, so these run in their own executable.

#include <gtest/gtest.h>

#include "kernel/shared_memory.h"
#include "runtime/config/temp_dir.h"
#include "runtime/kernel/log_capture.h"
#include "services/fonts/shared_font.h"
#include "services_test_support.h"

namespace vexa::services {
namespace {

using test::Call;

void write_bytes(const std::string& path, std::size_t size, std::uint8_t seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 13);
  write_all(path, bytes);
}

std::uint32_t word_at(const FontState& fonts, std::uint64_t offset) {
  std::uint32_t v = 0;
  EXPECT_TRUE(kernel::read_shared_memory(*fonts.memory, offset, &v, 4));
  return v;
}

TEST(SharedFonts, FallbackFillsEverySlot) {
  TempDir dir;
  write_bytes(dir.file("DejaVuSans.ttf"), 700000, 3);
  test::use_settings("[pl]\nfont_dir = " + dir.path().string() + "\n");
  const auto fonts = load_shared_fonts();
  ASSERT_TRUE(fonts->memory);
  const std::uint32_t key = shared_font_key();
  for (int type = 0; type < kFontTypes; ++type) {
    const std::uint64_t slot = 700008ull * type;
    EXPECT_EQ(fonts->fonts[type].offset, slot + 8) << type;
    EXPECT_EQ(fonts->fonts[type].size, 700000u);
    EXPECT_EQ(word_at(*fonts, slot), 0x18029A7Fu);
    EXPECT_EQ(word_at(*fonts, slot + 4), __builtin_bswap32(700000u) ^ key);
    std::uint8_t first = 0;
    kernel::read_shared_memory(*fonts->memory, slot + 8, &first, 1);
    EXPECT_EQ(first, 3);
  }
  auto pl = make_pl("pl:u");
  std::vector<std::uint8_t> types(24), offsets(24), sizes(24);
  Call order;
  order.out(types).out(offsets).out(sizes).run(*pl, 5);
  EXPECT_EQ(order.u32(4), 6u);
  EXPECT_EQ(order.response.data[0], 1);
  std::uint32_t v[6];
  std::memcpy(v, offsets.data(), 24);
  EXPECT_EQ(v[1], 700016u);
  std::vector<std::uint8_t> short_first(16);
  Call four;
  four.out(short_first).out(offsets).out(sizes).run(*pl, 5);
  EXPECT_EQ(four.u32(4), 4u);
  Call two_buffers;
  two_buffers.out(types).out(offsets).run(*pl, 5);
  EXPECT_EQ(two_buffers.u32(4), 0u);

  Call data;
  data.in_bytes("\x00", 1).run(*pl, 2010);
  ASSERT_EQ(data.response.data.size(), 16u);
  EXPECT_EQ(data.u32(0), 1u);
  EXPECT_EQ(data.u32(8), 8u);
  EXPECT_EQ(data.u32(12), 700000u);
  Call missing;
  missing.in_bytes("\x07", 1).run(*pl, 2010);
  EXPECT_EQ(missing.response.data, std::vector<std::uint8_t>(16, 0));
  Call handle;
  handle.run(*pl, 4);
  EXPECT_NE(handle.response.copy_handles.at(0), 0u);
}

TEST(SharedFonts, OversizedFallbackLeavesEverySlotEmpty) {
  LogCapture log;
  TempDir dir;
  write_bytes(dir.file("DejaVuSans.ttf"), 20u << 20, 1);
  test::use_settings("[pl]\nfont_dir = " + dir.path().string() + "\n");
  const auto fonts = load_shared_fonts();
  for (int type = 0; type < kFontTypes; ++type) {
    EXPECT_EQ(fonts->fonts[type].size, 0u);
    EXPECT_EQ(fonts->fonts[type].offset, 0u);
  }
  EXPECT_EQ(log.count("does not fit in the shared memory: its slot is empty"), 6u);
  EXPECT_EQ(log.count("every shared font is empty"), 1u);
}

TEST(SharedFonts, DumpedFilesAreDecodedAndBadOnesFallBack) {
  LogCapture log;
  TempDir dir;
  const std::uint32_t key = 0x11223344;
  test::use_settings("[pl]\nfont_dir = " + dir.path().string() + "\nfont_key = " + std::to_string(key) + "\n");
  std::vector<std::uint32_t> words = {0x18029A7F ^ key, 0, 0xAAAAAAAA ^ key, 0x01020304 ^ key};
  std::string bytes(reinterpret_cast<const char*>(words.data()), 16);
  write_all(dir.file("FontStandard.bfttf"), bytes + "xy");  // trailing part of a word is dropped
  write_all(dir.file("FontKorean.bfttf"), bytes.substr(0, 8));  // no data: the fallback
  write_all(dir.file("FontChineseSimplified.bfttf"), "plain text, not encoded");
  write_bytes(dir.file("DejaVuSans.ttf"), 100, 9);
  const auto fonts = load_shared_fonts();
  EXPECT_EQ(fonts->fonts[0].size, 8u);
  EXPECT_EQ(word_at(*fonts, fonts->fonts[0].offset), 0xAAAAAAAAu);
  EXPECT_EQ(word_at(*fonts, fonts->fonts[0].offset + 4), 0x01020304u);
  EXPECT_EQ(word_at(*fonts, 4), __builtin_bswap32(8u) ^ key);
  EXPECT_EQ(fonts->fonts[1].size, 100u);
  EXPECT_EQ(fonts->fonts[4].size, 100u);
  EXPECT_EQ(log.count("FontChineseSimplified.bfttf is not a BFTTF file: the DejaVu fallback takes its slot"), 1u);
  reset_pl();
  EXPECT_NE(load_shared_fonts(), fonts);
}

TEST(SharedFonts, DebianDejaVuAsFallback) {
  TempDir dir;
  std::filesystem::copy_file("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", dir.file("DejaVuSans.ttf"));
  test::use_settings("[pl]\nfont_dir = " + dir.path().string() + "\n");
  const auto fonts = load_shared_fonts();
  const auto size = std::filesystem::file_size(dir.file("DejaVuSans.ttf"));
  EXPECT_EQ(fonts->fonts[5].size, size);
  EXPECT_EQ(fonts->fonts[5].offset, 5 * (size + 8) + 8);
  EXPECT_EQ(word_at(*fonts, fonts->fonts[0].offset), 0x00000100u);  // TrueType version 1.0
}

// The default search, with no [pl] font_dir: the system's DejaVu Sans fills
// every slot, and only a system without it gets the warning.
TEST(SharedFonts, DefaultSearchFindsTheSystemFont) {
  const std::string system_font = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  if (!std::filesystem::exists(system_font)) GTEST_SKIP() << "fonts-dejavu-core is not installed";
  const char* saved = std::getenv("XDG_DATA_DIRS");
  const std::string saved_value = saved ? saved : "";
  unsetenv("XDG_DATA_DIRS");
  test::use_settings("");
  {
    LogCapture log;
    reset_pl();
    const auto fonts = load_shared_fonts();
    const auto size = std::filesystem::file_size(system_font);
    for (int type = 0; type < kFontTypes; ++type) EXPECT_EQ(fonts->fonts[type].size, size) << type;
    EXPECT_EQ(log.count("fallback shared font: " + system_font), 1u);
    EXPECT_EQ(log.count("no TTF font found"), 0u);
  }
  {
    // A system whose fonts folder holds it somewhere else.
    TempDir data;
    std::filesystem::create_directories(data.path() / "fonts" / "TTF");
    write_bytes(data.file("fonts/TTF/DejaVuSans.ttf"), 1000, 4);
    setenv("XDG_DATA_DIRS", (data.path().string() + ":/nonexistent").c_str(), 1);
    LogCapture log;
    reset_pl();
    EXPECT_EQ(load_shared_fonts()->fonts[3].size, 1000u);
    EXPECT_EQ(log.count("no TTF font found"), 0u);
  }
  {
    TempDir empty;
    setenv("XDG_DATA_DIRS", empty.path().c_str(), 1);
    LogCapture log;
    reset_pl();
    const auto fonts = load_shared_fonts();
    for (int type = 0; type < kFontTypes; ++type) EXPECT_EQ(fonts->fonts[type].size, 0u) << type;
    EXPECT_EQ(log.count("no TTF font found"), 1u);
  }
  if (saved) setenv("XDG_DATA_DIRS", saved_value.c_str(), 1); else unsetenv("XDG_DATA_DIRS");
  reset_pl();
}

TEST(SharedFonts, UnknownTypesAnswerZero) {
  LogCapture log;
  TempDir dir;
  test::use_settings("[pl]\nfont_dir = " + dir.path().string() + "\n");
  auto pl = make_pl("pl:s");
  Call size;
  size.in_u32(6).run(*pl, 2);
  EXPECT_EQ(size.u32(0), 0u);
  EXPECT_TRUE(log.has_text("GetSize: font type 6 is not a shared font type (answers 0)"));
  Call state;
  state.in_u32(9).run(*pl, 1);
  EXPECT_EQ(state.u32(0), 1u);
}

}  // namespace
}  // namespace vexa::services
