// The size and budget lists of the memory-budget switches (no guest memory:
// these run in the sanitizer build too).
#include <gtest/gtest.h>

#include <string>

#include "patches/default_title_patches.h"
#include "runtime/patches/log_capture.h"

using title_test::LogCapture;
using vexa::patches::NamedSize;

namespace {

TEST(SizeLists, ParsesSuffixesAndRefusesSizesThatWouldWrap) {
  LogCapture log;
  const auto list = vexa::patches::parse_size_list(
      "worker=512M,small=4k,big=2G,plain=0x100,noeq,worker=1K,wrap=17179869184G,huge=0x20000000000000000,edge=1024G,"
      "over=1025G",
      "ZM4_NS2_SIZE");
  struct Case {
    const char* name;
    std::uint64_t bytes;
  } cases[] = {{"worker", 0x20000000},  // the first item wins
               {"small", 4096},          {"big", 2ull << 30}, {"plain", 0x100}, {"noeq", 0},
               {"wrap", 0},              {"huge", 0},         {"edge", 1ull << 40},  {"over", 0},
               {"", 0},                  {"Worker", 0}};
  for (const Case& c : cases) EXPECT_EQ(vexa::patches::size_for(list, c.name), c.bytes) << c.name;
  EXPECT_EQ(log.count("ZM4_NS2_SIZE: "), 3u) << log.all();
  EXPECT_TRUE(log.has("ZM4_NS2_SIZE: wrap=17179869184G is larger than 1024 GiB, item ignored")) << log.all();
}

TEST(SizeLists, BudgetListDropsZeroAndEmptyNamesAndEndsAtAnItemWithoutEquals) {
  struct Case {
    const char* text;
    const char* expect;  // "name=value;" for each kept item
  } cases[] = {
      {"Quest=0x800000,Zero=0,=5,Menu=12", "Quest=8388608;Menu=12;"},
      {"a=1,b,c=3", "a=1;"},
      {"a=1;c=3", "a=1;"},
      {"", ""},
  };
  for (const Case& c : cases) {
    std::string got;
    for (const NamedSize& i : vexa::patches::parse_budget_list(c.text)) got += i.name + "=" + std::to_string(i.bytes) + ";";
    EXPECT_EQ(got, c.expect) << c.text;
  }
}

}  // namespace
