// Mods over a RomFS image built from real temp folders: which mods apply and
// in which order, the merged tree, option layers and the archive pair that
// mods grow, merge and replace blocks of.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "config/settings.h"
#include "fs/romfs_image.h"
#include "fs/romfs_mods.h"
#include "fs_test_support.h"

namespace vexa::services::fs::test {
namespace {

// The game's archive pair and the mods' versions, made here from the formats.
std::string make_arh(const std::vector<std::uint64_t>& offsets, std::size_t pad = 0) {
  std::string h(36, '\0');
  h.replace(0, 4, "arh1");
  const std::uint32_t table = 36, count = static_cast<std::uint32_t>(offsets.size());
  std::memcpy(&h[28], &table, 4);
  std::memcpy(&h[32], &count, 4);
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    std::string e(24, static_cast<char>('a' + i));
    std::memcpy(&e[0], &offsets[i], 8);
    h += e;
  }
  return h + std::string(pad, '\0');
}

std::string make_block(const std::string& name, std::size_t size, char fill) {
  std::string b(size, fill);
  std::memcpy(&b[0], "vbq1", 4);
  std::memset(&b[4], 0, 44);
  std::memcpy(&b[20], name.data(), std::min<std::size_t>(name.size(), 28));
  return b;
}

class Mods : public ::testing::Test {
 protected:
  void SetUp() override {
    config::clear();
    game = dir.path() / "game" / "romfs";
    mods = dir.path() / "mods";
    stdfs::create_directories(game);
    stdfs::create_directories(mods);
    config::set("fs", "romfs", game.c_str());
    config::set("fs", "mods", mods.c_str());
  }
  void TearDown() override { config::clear(); }

  void build(const stdfs::path& from = {}) {
    std::string error;
    ASSERT_TRUE(BuildRomfsImage(image, (from.empty() ? game : from).string(), &error)) << error;
  }
  // Bytes of one file of the image, or "<none>".
  std::string read(const std::string& path, std::uint64_t offset = 0, std::uint64_t length = ~0ull) {
    auto c = image.Snapshot();
    auto it = c->path_index.find(path);
    if (it == c->path_index.end()) return "<none>";
    const RomfsFileRecord& f = c->files[it->second];
    length = std::min(length, f.size - offset);
    std::string out(length, '?');
    if (!image.Read(f.image_offset + offset, out.data(), length)) return "<read failed>";
    return out;
  }
  // The names of the root's files in its sibling chain.
  std::vector<std::string> root_file_chain() {
    std::string b(image.Size(), '\0');
    EXPECT_TRUE(image.Read(0, b.data(), b.size()));
    auto u32 = [&](std::uint64_t at) {
      std::uint32_t v;
      std::memcpy(&v, &b[at], 4);
      return v;
    };
    auto u64 = [&](std::uint64_t at) {
      std::uint64_t v;
      std::memcpy(&v, &b[at], 8);
      return v;
    };
    const std::uint64_t dirs = u64(0x18), files = u64(0x38);
    std::vector<std::string> out;
    for (std::uint32_t at = u32(dirs + 0x0C); at != 0xFFFFFFFF; at = u32(files + at + 4))
      out.push_back(b.substr(files + at + 0x20, u32(files + at + 0x1C)));
    return out;
  }

  TempDir dir;
  stdfs::path game, mods;
  RomfsImage image;
};

TEST_F(Mods, WhichModsApplyAndInWhichOrder) {
  write_file(game / "clash.txt", "game");
  for (const char* m : {"a", "b", "c"}) write_file(mods / m / "romfs" / "clash.txt", m);
  write_file(mods / ".hidden" / "romfs" / "clash.txt", "hidden");
  write_file(dir.path() / "elsewhere" / "romfs" / "clash.txt", "linked");
  stdfs::create_directory_symlink(dir.path() / "elsewhere", mods / "0link");
  {
    LogCapture log;
    build();
    EXPECT_EQ(read("/clash.txt"), "a") << "no order: c, b, a applied, a wins";
    EXPECT_EQ(log.count("mods: 3 enabled, 0 disabled, 0 named in [mods] order"), 1u);
  }
  config::set("mods", "order", " b ,, a ");
  EXPECT_EQ(ReadModList("order"), (std::vector<std::string>{"b", "a"}));
  build();
  EXPECT_EQ(read("/clash.txt"), "b");

  LogCapture log;
  config::set("mods", "order", "b,ghost");
  config::set("mods", "disabled", "b");
  config::set("mods", "pending_rebuild", "b, c");
  build();
  EXPECT_EQ(read("/clash.txt"), "a");
  EXPECT_EQ(log.count("mods: b: disabled"), 1u);
  EXPECT_EQ(log.count("mods: b held off"), 0u) << "disabled is told, not pending";
  EXPECT_EQ(log.count("mods: c held off until Set up rebuilds code patches"), 1u);
  EXPECT_EQ(log.count("mods: 1 enabled, 2 disabled, 2 named in [mods] order"), 1u);
}

TEST_F(Mods, NoModsWithoutAFolderSettingOrForAnotherImage) {
  write_file(game / "f", "game");
  write_file(mods / "a" / "romfs" / "f", "mod");
  write_file(dir.path() / "aoc" / "f", "aoc");
  write_file(mods / "a" / "romfs" / "g", "mod");
  LogCapture log;
  build(dir.path() / "aoc");  // add-on content: no mods
  EXPECT_EQ(read("/f"), "aoc");
  EXPECT_EQ(read("/g"), "<none>");
  config::set("fs", "mods", "");
  build();
  EXPECT_EQ(read("/f"), "game");
  EXPECT_EQ(log.count("mods"), 0u);
  config::set("fs", "mods", (dir.path() / "missing").c_str());
  build();
  EXPECT_EQ(log.count("mods: no folder at"), 1u);
}

TEST_F(Mods, TreesMergeIntoTheGameAndTheWalkerReadsThemBack) {
  write_file(game / "a.bin", "game a");
  write_file(game / "z.bin", "game z");
  write_file(game / "dir" / "x", "x");
  write_file(mods / "m" / "romfs" / "a.bin", "mod a!");
  write_file(mods / "m" / "romfs" / "m.bin", "new");
  write_file(mods / "m" / "romfs" / "dir", "file where the game has a folder");
  write_file(mods / "m" / "romfs" / "z.bin" / "y", "folder where the game has a file");
  write_file(mods / "m" / "romfs" / "new" / "n1", "n1");
  const std::string n255(255, 'n');
  write_file(mods / "m" / "romfs" / "new" / n255 / n255 / n255, "too deep for a RomFS");
  write_file(mods / "m" / "contents" / "0100000000001234" / "romfs" / "a.bin", "by id");
  write_file(mods / "p" / "contents" / "0100000000001234" / "romfs" / "p.bin", "by id");
  LogCapture log;
  build();
  EXPECT_EQ(read("/a.bin"), "mod a!");
  EXPECT_EQ(read("/p.bin"), "<none>") << "no program id: the id places are not tried";
  EXPECT_EQ(log.count("mod m: /dir is a folder in the game and a file in the mod: skipped"), 1u);
  EXPECT_EQ(log.count("mod m: /z.bin is a file in the game and a folder in the mod: skipped"), 1u);
  EXPECT_EQ(log.count("mods: m: 3 file(s), 1 replaced, 2 added"), 1u);
  EXPECT_EQ(log.count("mods: p has no romfs folder: skipped"), 1u);
  EXPECT_EQ(log.count("mod m: cannot use a file name under /new/" + n255 + "/" + n255), 1u);
  EXPECT_EQ(root_file_chain(), (std::vector<std::string>{"a.bin", "z.bin", "m.bin"}));

  config::set("title", "program_id", "0x0100000000001234");
  build();
  EXPECT_EQ(read("/p.bin"), "by id");
  EXPECT_EQ(read("/a.bin"), "mod a!") << "romfs wins over the id place";

  // The image describes exactly the merged tree.
  const stdfs::path expect = dir.path() / "expect";
  write_file(expect / "a.bin", "mod a!");
  write_file(expect / "z.bin", "game z");
  write_file(expect / "dir" / "x", "x");
  write_file(expect / "m.bin", "new");
  write_file(expect / "p.bin", "by id");
  write_file(expect / "new" / "n1", "n1");
  stdfs::create_directories(expect / "new" / n255 / n255);
  const std::string image_path = dir.file("image.bin");
  std::string bytes(image.Size(), '\0');
  ASSERT_TRUE(image.Read(0, bytes.data(), bytes.size()));
  write_all(image_path, bytes);
  int status = -1;
  const std::string output = walk_romfs(ROMFS_WALK_PY, image_path, expect.string(), &status);
  EXPECT_EQ(status, 0) << output;
}

TEST_F(Mods, OptionLayers) {
  write_file(game / "f", "game");
  write_file(mods / "m" / "romfs" / "f", "mod");
  write_file(mods / "m" / "one" / "romfs" / "f", "one");
  write_file(mods / "m" / "one" / "romfs" / "g", "one");
  write_file(mods / "m" / "two" / "f", "two");  // no romfs: the folder itself
  write_file(mods / "m" / "one" / ".ard" / "blk.rec", "layer record");
  write_file(mods / "m" / ".ard" / "blk.rec", "own record");
  write_file(mods / "m" / "one" / ".ard" / "only.rec", "layer only");
  write_file(dir.path() / "outside" / "inner" / "f", "escaped");
  stdfs::create_directory_symlink(dir.path() / "outside", mods / "m" / "linkdir");
  stdfs::create_directory_symlink(mods / "m" / "one", mods / "m" / "linklayer");
  write_file(mods / ".mod_layers.tsv",
             "# chosen\r\nm\tone\r\nm\ttwo/\r\n\r\n\tnobody\r\nnotab\r\nm\t/x\r\nm\ta:b\r\nm\ta//b\r\nm\ta/../b\r\n"
             "m\t.\r\nm\tlinklayer\r\nm\tlinkdir/inner\r\n");
  LogCapture log;
  const auto layers = ReadOptionLayers(mods.string());
  ASSERT_EQ(layers.size(), 1u);
  EXPECT_EQ(layers.at("m"), (std::vector<std::string>{"one", "two/", "linklayer", "linkdir/inner"}));
  for (const char* bad : {"/x", "a:b", "a//b", "a/../b", "."})
    EXPECT_EQ(log.count(std::string("mods: ignoring unsafe option layer path ") + bad + " for m"), 1u) << bad;
  log.clear();
  build();
  EXPECT_EQ(read("/f"), "two") << "the later layer wins";
  EXPECT_EQ(read("/g"), "one");
  EXPECT_EQ(log.count("mods: m: option layer linklayer missing or invalid: skipped"), 1u);
  EXPECT_EQ(log.count("mods: m: option layer linkdir/inner missing or invalid: skipped"), 1u)
      << "a linked folder along the path";
  auto c = image.Snapshot();
  ASSERT_EQ(c->mod_records.size(), 2u);
  EXPECT_EQ(read_all(c->mod_records.at("blk")), "own record");
  EXPECT_EQ(read_all(c->mod_records.at("only")), "layer only");
}

TEST(ModRecords, KeysFromRecordNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"A.rec", "a"}, {".REC", ""}, {".rec", ""}, {"x.REC", ""}, {"sub/B.rec", "sub/b"}, {"ab.recx", ""}};
  for (const auto& [name, key] : cases) EXPECT_EQ(RecordKey(name), key) << name;
}

TEST_F(Mods, AppendedDataGrowsTheArchiveAndMovesHeaderEntries) {
  const std::uint64_t base = 0x200;
  write_file(game / "tq6.ard", make_block("First", 0x100, 'g') + make_block("Second", 0x100, 'h'));
  write_file(game / "tq6.arh", make_arh({0, 0x100, 0x100, 0x100}));
  write_file(mods / "X" / ".ard" / "append.bin", std::string(0x100, 'X'));
  write_file(mods / "X" / "romfs" / "tq6.arh", make_arh({0, base, 0x100, 0x100}));
  write_file(mods / "Y" / ".ard" / "append.bin", std::string(0x100, 'Y'));
  write_file(mods / "Y" / "romfs" / "tq6.arh", make_arh({0, 0x100, base, 0x100}));
  write_file(mods / "Z" / "romfs" / "tq6.arh", make_arh({0, 0, 0, 0}, 8));
  write_file(mods / "E" / ".ard" / "append.bin", "");
  config::set("mods", "order", "Y,X,Z,E");
  LogCapture log;
  build();
  EXPECT_EQ(log.count("mods: tq6.ard grown by 512 byte(s) across 2 tail slice(s)"), 1u);
  EXPECT_EQ(log.count("mods: skipping incompatible tq6.arh from Z"), 1u);
  EXPECT_EQ(log.count("mods: E: 0 byte(s)"), 0u) << "an empty append.bin is no slice";
  EXPECT_EQ(read("/tq6.ard").size(), base + 0x200);
  EXPECT_EQ(read("/tq6.ard", base - 0x10, 0x20), std::string(0x10, 'h') + std::string(0x10, 'X'));
  EXPECT_EQ(read("/tq6.ard", base + 0xF0, 0x20), std::string(0x10, 'X') + std::string(0x10, 'Y'));
  const std::string merged = read("/tq6.arh");
  const std::string expect = make_arh({0, base, base + 0x100, 0x100});
  EXPECT_EQ(merged, expect) << "X's entry stays, Y's moves by 0x100";
}

TEST_F(Mods, ALoneHeaderWhoseSliceIsNotFirstIsRelocated) {
  const std::uint64_t base = 0x100;
  write_file(game / "tq6.ard", make_block("First", 0x100, 'g'));
  write_file(game / "tq6.arh", make_arh({0, 0x10}));
  write_file(mods / "X" / ".ard" / "append.bin", std::string(0x80, 'X'));
  write_file(mods / "X" / "romfs" / "keep", "k");
  write_file(mods / "Y" / ".ard" / "append.bin", std::string(0x80, 'Y'));
  write_file(mods / "Y" / "romfs" / "tq6.arh", make_arh({0, base}));
  config::set("mods", "order", "Y,X");
  build();
  EXPECT_EQ(read("/tq6.arh"), make_arh({0, base + 0x80}));
  EXPECT_EQ(read("/tq6.ard", base + 0x80, 0x80), std::string(0x80, 'Y'));
}

TEST_F(Mods, RecordsReplaceArchiveBlocks) {
  const std::string ard = make_block("Alpha", 0x100, 'g') + make_block(std::string(28, 'B'), 0x100, 'h');
  write_file(game / "tq6.ard", ard);
  write_file(mods / "m" / ".ard" / "ALPHA.rec", std::string(0x80, 'R'));
  write_file(mods / "m" / ".ard" / (std::string(28, 'b') + ".rec"), std::string(0x200, 'S'));
  write_file(mods / "m" / "romfs" / "keep", "k");
  LogCapture log;
  build();
  EXPECT_EQ(read("/tq6.ard", 0, 0x40), std::string(0x40, 'R'));
  EXPECT_EQ(read("/tq6.ard", 0x40, 0x20), std::string(0x20, 'R')) << "inside the served range";
  EXPECT_EQ(read("/tq6.ard", 0x60, 0x40), ard.substr(0x60, 0x40)) << "past the record's end: the game's";
  EXPECT_EQ(read("/tq6.ard", 0x10, 0x10), std::string(0x10, 'R'));
  EXPECT_EQ(log.count("mods: ard: alpha served from a mod record"), 1u);
  // A 28-byte name without a zero byte is used whole.
  EXPECT_EQ(read("/tq6.ard", 0x100, 0x30), std::string(0x30, 'S'));
}

TEST_F(Mods, AppendedDataWithoutAnArchive) {
  write_file(game / "f", "game");
  write_file(mods / "m" / ".ard" / "append.bin", std::string(0x10, 'X'));
  write_file(mods / "m" / "romfs" / "keep", "k");
  LogCapture log;
  build();
  EXPECT_EQ(log.count("mods: append.bin present (1 slice(s)) but this romfs has no tq6.ard"), 1u);
  EXPECT_EQ(read("/tq6.ard"), "<none>");
}

}  // namespace
}  // namespace vexa::services::fs::test
