// The `.nup` reader over packages made by the tests' own builder, each with
// one planted defect.

#include "fs/nup_package.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <functional>

#include "fs_test_support.h"
#include "nup_builder.h"

namespace vexa::services::fs::test {
namespace {

struct Opened {
  bool ok = false;
  NupContents contents;
  std::string error;
};

Opened open_package(const TempDir& dir, const NupBuilder& b) {
  const std::string path = dir.file("game.nup");
  write_all(path, b.bytes());
  Opened o;
  o.ok = OpenNupPackage(path, o.contents, &o.error);
  return o;
}

std::vector<std::string> paths(const std::vector<NupFileEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.path);
  return out;
}

// One content with a RomFS folder holding "a.bin".
NupBuilder one_file_package() {
  NupBuilder b;
  const std::uint32_t romfs = b.folder("romfs");
  b.file(romfs, "a.bin", "hello");
  b.content(0, 0, 0xFFFFFFFF, romfs);
  return b;
}

TEST(NupPackage, RecognisesOnlyFilesThatBeginWithTheMagic) {
  TempDir dir;
  write_all(dir.file("short"), "NUP");
  write_all(dir.file("magic"), std::string("\x4E\x55\x50\x01", 4));
  write_all(dir.file("other"), std::string("\x4E\x55\x50\x02", 4));
  stdfs::create_directory(dir.path() / "folder");
  EXPECT_FALSE(IsNupPackage(dir.file("short")));
  EXPECT_FALSE(IsNupPackage(dir.file("folder")));
  EXPECT_FALSE(IsNupPackage(dir.file("missing")));
  EXPECT_FALSE(IsNupPackage(dir.file("other")));
  EXPECT_TRUE(IsNupPackage(dir.file("magic")));
  // A FIFO would block a plain open-and-read.
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  EXPECT_FALSE(IsNupPackage(dir.file("fifo")));
}

TEST(NupPackage, ChoosesTheHighestUpdatePerFolderAndIgnoresOtherKinds) {
  TempDir dir;
  NupBuilder b;
  std::uint32_t exefs[3], romfs[3];
  const char* names[3] = {"base", "v2", "v5"};
  for (int i = 0; i < 3; ++i) {
    exefs[i] = b.folder("exefs");
    b.file(exefs[i], std::string("main.") + names[i], "m");
    romfs[i] = b.folder("romfs");
    b.file(romfs[i], std::string("data.") + names[i], names[i]);
  }
  const std::uint32_t other = b.folder("romfs");
  b.file(other, "data.kind2", "x");
  b.content(0, 0, exefs[0], romfs[0]);
  b.content(1, 5, exefs[2], romfs[2]);
  b.content(2, 9, other, other);  // a kind this reader does not know
  b.content(1, 2, exefs[1], romfs[1]);
  Opened o = open_package(dir, b);
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_EQ(o.contents.version, 5u);
  EXPECT_EQ(paths(o.contents.exefs), std::vector<std::string>{"main.v5"});
  EXPECT_EQ(paths(o.contents.romfs), std::vector<std::string>{"data.v5"});

  // Only the base game has a RomFS: it comes from there, with its version.
  NupBuilder base_only;
  const std::uint32_t base_romfs = base_only.folder("romfs");
  base_only.file(base_romfs, "a", "a");
  const std::uint32_t update_exefs = base_only.folder("exefs");
  base_only.file(update_exefs, "main", "m");
  base_only.content(0, 0, 0xFFFFFFFF, base_romfs);
  base_only.content(1, 3, update_exefs, 0xFFFFFFFF);
  o = open_package(dir, base_only);
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_EQ(o.contents.version, 0u);
  EXPECT_EQ(paths(o.contents.romfs), std::vector<std::string>{"a"});
  EXPECT_EQ(paths(o.contents.exefs), std::vector<std::string>{"main"});
}

TEST(NupPackage, ListsNestedFilesWithTheirPlaceInThePackage) {
  TempDir dir;
  NupBuilder b;
  const std::uint32_t romfs = b.folder("romfs");
  const std::uint32_t sub = b.sub(romfs, "sub");
  b.file(sub, "deep.bin", "0123456789");
  const std::uint32_t empty = b.file(romfs, "empty", "");
  b.files[empty].compression = 1;  // size 0 needs no data
  b.content(0, 0, 0xFFFFFFFF, romfs);
  const std::string bytes = b.bytes();
  Opened o = open_package(dir, b);
  ASSERT_TRUE(o.ok) << o.error;
  ASSERT_EQ(paths(o.contents.romfs), (std::vector<std::string>{"sub/deep.bin", "empty"}));
  const NupFileEntry& deep = o.contents.romfs[0];
  EXPECT_EQ(deep.size, 10u);
  EXPECT_EQ(bytes.substr(deep.offset, deep.size), "0123456789");
  EXPECT_EQ(o.contents.romfs[1].size, 0u);
}

TEST(NupPackage, RefusesDamagedPackagesWithTheirMessage) {
  struct Case {
    const char* what;
    std::function<void(NupBuilder&)> plant;
    std::string message;  // after the path, or the whole message when it starts with "the "
  };
  const std::vector<Case> cases = {
      {"feature flags", [](NupBuilder& b) { b.feature_flags = 1; }, " uses .nup features this build does not know"},
      {"47-byte table", [](NupBuilder& b) { b.toc_size_override = 47; }, " is damaged or incomplete (size mismatch)"},
      {"table above 1 GiB", [](NupBuilder& b) { b.toc_size_override = 0x40000001; },
       " is damaged or incomplete (size mismatch)"},
      {"total size", [](NupBuilder& b) { b.total_size_delta = 1; }, " is damaged or incomplete (size mismatch)"},
      {"table magic", [](NupBuilder& b) { b.bad_toc_magic = true; }, ": the table of contents is invalid"},
      {"no content", [](NupBuilder& b) { b.contents.clear(); }, " holds no base game or update"},
      {"colon in a file name", [](NupBuilder& b) { b.files[0].name = "a:b"; }, "the .nup holds an invalid file name"},
      {"dot-dot file name", [](NupBuilder& b) { b.files[0].name = ".."; }, "the .nup holds an invalid file name"},
      {"backslash in a folder name",
       [](NupBuilder& b) {
         const std::uint32_t sub = b.sub(0, "x\\y");
         b.file(sub, "f", "f");
       },
       "the .nup holds an invalid folder name"},
      {"compressed", [](NupBuilder& b) { b.files[0].compression = 1; },
       "a.bin is compressed in the .nup; the game reads packages directly and needs stored files. Repack without "
       "compression (nup pack with the zstandard module unavailable writes stored files)"},
      {"stored size differs", [](NupBuilder& b) { b.files[0].stored_delta = 1; }, "a.bin points outside the .nup file"},
      {"data beyond the end", [](NupBuilder& b) { b.files[0].offset_override = ~0ull - 2; },
       "a.bin points outside the .nup file"},
      {"child word names nothing", [](NupBuilder& b) { b.folders[0].children.push_back({false, 99, true}); },
       "the .nup refers to a file that does not exist"},
      {"children out of bounds", [](NupBuilder& b) { b.folders[0].first_override = 0x7FFFFFFF; },
       "the .nup folder listing is out of bounds"},
      {"folder index out of range", [](NupBuilder& b) { b.contents[0].romfs = 7; }, "the .nup folder tree is invalid"},
  };
  TempDir dir;
  const std::string path = dir.file("game.nup");
  for (const Case& c : cases) {
    NupBuilder b = one_file_package();
    c.plant(b);
    Opened o = open_package(dir, b);
    EXPECT_FALSE(o.ok) << c.what;
    const std::string expected = c.message.rfind("the ", 0) == 0 || c.message.rfind("a.bin", 0) == 0 ? c.message : path + c.message;
    EXPECT_EQ(o.error, expected) << c.what;
  }
  NupContents contents;
  std::string error;
  EXPECT_FALSE(OpenNupPackage(dir.file("missing.nup"), contents, &error));
  EXPECT_EQ(error, "cannot open " + dir.file("missing.nup"));
  write_all(path, "NUP\x01");
  EXPECT_FALSE(OpenNupPackage(path, contents, &error));
  EXPECT_EQ(error, path + " is not a .nup package");
}

TEST(NupPackage, ListsSixtyFourLevelsAndRefusesTheSixtyFifth) {
  for (int levels : {64, 65}) {
    TempDir dir;
    NupBuilder b;
    std::uint32_t at = b.folder("romfs");
    const std::uint32_t top = at;
    for (int i = 0; i < levels; ++i) at = b.sub(at, "d");
    b.file(at, "leaf", "x");
    b.content(0, 0, 0xFFFFFFFF, top);
    Opened o = open_package(dir, b);
    if (levels == 64) {
      ASSERT_TRUE(o.ok) << o.error;
      ASSERT_EQ(o.contents.romfs.size(), 1u);
      EXPECT_EQ(o.contents.romfs[0].path.size(), 64 * 2 + 4u);
    } else {
      EXPECT_FALSE(o.ok);
      EXPECT_EQ(o.error, "the .nup folder tree is invalid");
    }
  }
}

// Folders that list each other, or one file listed from many places, would
// make a walk of 2^64 entries; each folder is walked once and no more entries
// come out than the package has files.
TEST(NupPackage, RepeatedFoldersAndFilesEndTheListingQuickly) {
  TempDir dir;
  NupBuilder fan;
  const std::uint32_t top = fan.folder("romfs");
  std::vector<std::uint32_t> level = {top};
  for (int depth = 0; depth < 60; ++depth) {
    const std::uint32_t next = fan.folder("d");
    for (int k = 0; k < 2; ++k) fan.folders[level.back()].children.push_back({false, next, false});
    level.push_back(next);
  }
  fan.file(level.back(), "leaf", "x");
  fan.content(0, 0, 0xFFFFFFFF, top);

  NupBuilder loop = one_file_package();
  loop.folders[0].children.push_back({false, 0, false});

  NupBuilder repeats = one_file_package();
  const std::uint32_t other = repeats.sub(0, "other");
  for (int k = 0; k < 3; ++k) repeats.folders[other].children.push_back({true, 0, false});

  for (NupBuilder* b : {&fan, &loop, &repeats}) {
    const auto start = std::chrono::steady_clock::now();
    Opened o = open_package(dir, *b);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error, "the .nup folder tree is invalid");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
}

}  // namespace
}  // namespace vexa::services::fs::test
