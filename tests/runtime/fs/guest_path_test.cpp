#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fs/fs_results.h"
#include "fs/guest_path.h"

namespace vexa::services::fs {
namespace {

struct PathCase {
  std::string bytes;  // zero byte appended
  bool ok;
  std::string normal;
  std::uint32_t result;
};

TEST(GuestPath, AcceptsAndRefusesByTheConsolesRules) {
  const std::vector<PathCase> cases = {
      {"/", true, "/", 0},
      {"/save//data/", true, "/save/data", 0},
      {"///", true, "/", 0},
      {"/a/b\xc3\xa9", true, "/a/b\xc3\xa9", 0},
      {"/a/./b", false, "", kResultInvalidPath},
      {"/a/../b", false, "", kResultInvalidPath},
      {"/..", false, "", kResultInvalidPath},
      {"a/b", false, "", kResultInvalidPath},
      {"", false, "", kResultInvalidPath},
      {"/a\tb", false, "", kResultInvalidPath},
      {"/a\\b", false, "", kResultInvalidPath},
      {"/a:b", false, "", kResultInvalidPath},
      {"/a|b", false, "", kResultInvalidPath},
      {"/a*", false, "", kResultInvalidPath},
      {"/a?", false, "", kResultInvalidPath},
      {"/\"", false, "", kResultInvalidPath},
      {"/<>", false, "", kResultInvalidPath},
      {"/...", true, "/...", 0},
  };
  for (const auto& c : cases) {
    std::string buffer = c.bytes;
    buffer.push_back('\0');
    std::string out = "stale";
    std::uint32_t result = 0x1234;
    const bool ok = NormalizeGuestPath(reinterpret_cast<const std::uint8_t*>(buffer.data()),
                                       std::min<std::size_t>(buffer.size(), 769), out, result);
    EXPECT_EQ(ok, c.ok) << c.bytes;
    EXPECT_EQ(out, c.normal) << c.bytes;
    EXPECT_EQ(result, c.ok ? 0x1234u : c.result) << c.bytes;
  }
}

TEST(GuestPath, NullBufferAndLengthLimits) {
  std::string out;
  std::uint32_t result = 0;
  EXPECT_FALSE(NormalizeGuestPath(nullptr, 10, out, result));
  EXPECT_EQ(result, kResultInvalidPath);

  // 768 bytes pass; 769 bytes before the zero do not.
  std::string path768 = "/" + std::string(767, 'a');
  path768.push_back('\0');
  ASSERT_TRUE(NormalizeGuestPath(reinterpret_cast<const std::uint8_t*>(path768.data()), 769, out, result));
  EXPECT_EQ(out.size(), 768u);

  std::string path769 = "/" + std::string(768, 'a');
  path769.push_back('\0');
  result = 0;
  EXPECT_FALSE(NormalizeGuestPath(reinterpret_cast<const std::uint8_t*>(path769.data()), 769, out, result));
  EXPECT_EQ(result, kResultPathTooLong);
  EXPECT_TRUE(out.empty());

  // No zero byte within what may be examined: never read beyond it.
  std::vector<std::uint8_t> no_zero(769, 'a');
  no_zero[0] = '/';
  result = 0;
  EXPECT_FALSE(NormalizeGuestPath(no_zero.data(), no_zero.size(), out, result));
  EXPECT_EQ(result, kResultPathTooLong);
  const std::uint8_t slash[2] = {'/', 0};
  result = 0;
  EXPECT_FALSE(NormalizeGuestPath(slash, 0, out, result));
  EXPECT_EQ(result, kResultPathTooLong);
  EXPECT_FALSE(NormalizeGuestPath(slash, 1, out, result));
  EXPECT_EQ(result, kResultPathTooLong);
}

}  // namespace
}  // namespace vexa::services::fs
