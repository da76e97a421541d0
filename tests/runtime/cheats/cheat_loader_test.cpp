#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <string>

#include "../kernel/log_capture.h"
#include "config/settings.h"
#include "services/cheats/cheats.h"

namespace fs = std::filesystem;
using namespace vexa::cheats;

namespace {

const std::string kBuildId = "0123456789abcdef00112233445566778899aabbccddeeff0011223344556677";

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

const char* kTwoCheats =
    "[Infinite Lives]\n"
    "04000000 00001000 00000063\n"  // static write below the text end ...
    "20000000\n"                    // ... but an end marker makes it a runtime cheat
    "[Other]\n"
    "04000000 00002000 00000001 20000000\n";

class CheatLoading : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("cheats_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    mods = root / "mods";
    fs::create_directories(mods);
    vexa::config::clear();
    vexa::config::set("fs", "mods", mods.c_str());
    unload();
    note_main_module("", 0);
  }
  void TearDown() override {
    unload();
    fs::remove_all(root);
  }
  // A 96-byte NSO header with the build id and text end 0x100 + 0x1F00.
  void write_exefs() {
    std::string h(96, '\0');
    h.replace(0, 4, "NSO0");
    const std::uint32_t off = 0x100, size = 0x1F00;
    std::memcpy(&h[0x14], &off, 4);
    std::memcpy(&h[0x18], &size, 4);
    for (int i = 0; i < 32; ++i) h[0x40 + i] = static_cast<char>(std::stoi(kBuildId.substr(i * 2, 2), nullptr, 16));
    write(root / "exefs" / "main", h);
    vexa::config::set("fs", "exefs", (root / "exefs").c_str());
  }
  fs::path root, mods;
};

TEST_F(CheatLoading, OnlyEnabledCheatsOfTheMatchingBuildLoad) {
  LogCapture log;
  write_exefs();
  write(mods / ".cheats_enabled.tsv", "# comment\r\nmymod\t Infinite Lives \r\n\tstray\nnotab\n");
  write(mods / "mymod" / "cheats" / (kBuildId.substr(0, 16) + ".txt"), kTwoCheats);
  write(mods / "mymod" / "cheats" / (kBuildId.substr(0, 15) + ".txt"), kTwoCheats);  // 15 digits: never
  write(mods / "mymod" / "cheats" / "ffffffffffffffff.txt", kTwoCheats);              // another build
  on_play_start(0x7100000000ull);
  EXPECT_TRUE(loaded_entries().empty()) << "no module record yet: the load waits for the first present";
  on_present();
  const auto entries = loaded_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].mod, "mymod");
  EXPECT_EQ(entries[0].name, "Infinite Lives");
  EXPECT_EQ(entries[0].words.size(), 4u);
  const std::string expected = "loaded 1 active runtime cheat(s) from " + mods.string() + " (text_end=0x2000)";
  EXPECT_EQ(log.count(expected), 1u);
}

TEST_F(CheatLoading, FullBuildIdStemAndUpperCaseMatch) {
  write(mods / ".cheats_enabled.tsv", "mymod\tInfinite Lives\n");
  std::string upper = kBuildId;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  write(mods / "mymod" / "cheats" / (upper + ".TXT"), kTwoCheats);
  write(mods / "mymod" / "contents" / "x" / "cheats" / "deadbeefdeadbeef.txt", kTwoCheats);
  note_main_module(kBuildId, 0x2000);
  on_play_start(0x7100000000ull);  // module record known: loads at once
  EXPECT_EQ(loaded_entries().size(), 1u);
  unload();
  EXPECT_TRUE(loaded_entries().empty());
}

TEST_F(CheatLoading, DisabledPendingAndMissingTsv) {
  LogCapture log;
  note_main_module(kBuildId, 0x2000);
  write(mods / "a" / "cheats" / (kBuildId.substr(0, 16) + ".txt"), kTwoCheats);
  on_play_start(0);
  EXPECT_TRUE(loaded_entries().empty());
  EXPECT_EQ(log.count("loaded"), 0u) << "no TSV: nothing loaded or logged";

  write(mods / ".cheats_enabled.tsv", "a\tInfinite Lives\nb\tInfinite Lives\n");
  write(mods / "b" / "cheats" / (kBuildId.substr(0, 16) + ".txt"), kTwoCheats);
  vexa::config::set("mods", "disabled", " a ,, ");
  vexa::config::set("mods", "pending_rebuild", "a, b");
  on_play_start(0);
  EXPECT_TRUE(loaded_entries().empty());
  EXPECT_EQ(log.count("cheats: b held off until Set up rebuilds code patches"), 1u);
  EXPECT_EQ(log.count("cheats: a held off"), 0u) << "disabled comes first";
}

TEST_F(CheatLoading, TsvThatIsALinkIsIgnored) {
  note_main_module(kBuildId, 0x2000);
  write(root / "real.tsv", "mymod\tInfinite Lives\n");
  fs::create_symlink(root / "real.tsv", mods / ".cheats_enabled.tsv");
  write(mods / "mymod" / "cheats" / (kBuildId.substr(0, 16) + ".txt"), kTwoCheats);
  on_play_start(0);
  EXPECT_TRUE(loaded_entries().empty());
}

TEST(CheatText, CodePatchesTokensAndHeaders) {
  const std::vector<std::string> on = {"A", "B", "C", "D"};
  const char* text =
      "04000000 00000000 0000000A\n"  // before any header: ignored
      "[A]\n04000000 00000100 00000001\n04000000 00000200 00000002\n"  // code patch below 0x1000
      "[B]\n04000000 00000100 00000001 04000000 00001000 00000002\n"    // one write at the text end
      "  [ C ]  \n0400000 004000000 0000001g 20000000 // 20000000\n#x\n"
      "[D]\n20000000#21000000\n[]\n20000000\n[E]\n20000000\n";
  const auto with_end = parse_cheat_text(text, "m", on, 0x1000);
  ASSERT_EQ(with_end.size(), 3u);
  EXPECT_EQ(with_end[0].name, "B");
  EXPECT_EQ(with_end[1].name, "C");
  EXPECT_EQ(with_end[1].words, std::vector<std::uint32_t>{0x20000000});
  EXPECT_EQ(with_end[2].name, "D");
  EXPECT_EQ(with_end[2].words, std::vector<std::uint32_t>{0x20000000});
  // Text end unknown: the code patch loads too.
  EXPECT_EQ(parse_cheat_text(text, "m", on, 0).size(), 4u);
  // Upper- and lower-case tokens give the same word.
  EXPECT_EQ(parse_cheat_text("[A]\nABCDEF01\n", "m", on, 0)[0].words,
            parse_cheat_text("[A]\nabcdef01\n", "m", on, 0)[0].words);
}

TEST(CheatText, SplitList) {
  EXPECT_EQ(split_list(" b ,, a "), (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(split_list("").empty());
  EXPECT_EQ(split_list("x"), std::vector<std::string>{"x"});
}

}  // namespace
