#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fs/fs_results.h"
#include "fs/volume.h"
#include "fs/volume_state.h"
#include "fs_test_support.h"

namespace vexa::services::fs {
namespace {

namespace stdfs = std::filesystem;

using test::tree;
using test::write_file;

std::vector<std::string> names(Volume& v, const std::string& p) {
  std::vector<DirItem> items;
  EXPECT_EQ(v.ListDirectory(p, items), 0u) << p;
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.name + (i.is_dir ? "/" : ""));
  return out;
}

std::string read_file(Volume& v, const std::string& p) {
  std::shared_ptr<VFile> f;
  if (v.OpenFile(p, kOpenRead, f) != 0) return "<missing>";
  std::uint64_t size = 0;
  f->GetSize(size);
  std::string data(size, '\0');
  std::uint64_t n = 0;
  f->Read(0, data.data(), size, n);
  return data;
}

struct SaveFixture : ::testing::Test {
  TempDir dir;
  std::string root = dir.file("save");
  stdfs::path work() const { return root + ".work." + std::to_string(::getpid()); }
  void SetUp() override {
    write_file(root + "/keep.txt", "root keep");
    write_file(root + "/old.txt", "root old");
    write_file(root + "/d/x.txt", "root x");
  }
};

TEST_F(SaveFixture, RootStaysUntouchedWhileChangesAreStaged) {
  Volume v(root, true, false, 0);
  ASSERT_TRUE(v.IsReady());
  EXPECT_EQ(v.CreateFile("/", 0), kResultPathExists);
  EXPECT_EQ(v.DeleteDirectory("/"), kResultPathNotFound);
  EXPECT_EQ(v.DeleteDirectoryRecursively("/"), kResultPathNotFound);
  EXPECT_EQ(v.CreateFile("/keep.txt", 0), kResultPathExists);
  EXPECT_EQ(v.CreateFile("/nope/a", 0), kResultPathNotFound);
  EXPECT_EQ(v.CreateFile("/n", -1), kResultOutOfRange);

  // A root-only file deleted: hidden, its root copy kept until a commit.
  EXPECT_EQ(v.DeleteFile("/old.txt"), 0u);
  EXPECT_EQ(read_file(v, "/old.txt"), "<missing>");
  EXPECT_EQ(read_all(root + "/old.txt"), "root old");
  EXPECT_EQ(v.DeleteFile("/old.txt"), kResultPathNotFound);
  EXPECT_EQ(v.state->pending_deletions.count("/old.txt"), 1u);
  // Created again: a new, empty file, no longer pending.
  EXPECT_EQ(v.CreateFile("/old.txt", 3), 0u);
  EXPECT_EQ(read_file(v, "/old.txt"), std::string(3, '\0'));
  EXPECT_EQ(v.state->pending_deletions.count("/old.txt"), 0u);

  // Opening for reading copies nothing; with the write bit the file is
  // copied first and listings show the copy's size.
  std::shared_ptr<VFile> f;
  ASSERT_EQ(v.OpenFile("/keep.txt", kOpenRead, f), 0u);
  EXPECT_FALSE(stdfs::exists(work() / "keep.txt"));
  ASSERT_EQ(v.OpenFile("/keep.txt", kOpenRead | kOpenWrite | kOpenAppend, f), 0u);
  EXPECT_TRUE(stdfs::exists(work() / "keep.txt"));
  ASSERT_EQ(f->Write(9, " more", 5), 0u);
  std::vector<DirItem> items;
  ASSERT_EQ(v.ListDirectory("/", items), 0u);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[2].name, "old.txt");
  EXPECT_EQ(items[1].name, "keep.txt");
  EXPECT_EQ(items[1].size, 14);
  EXPECT_EQ(read_all(root + "/keep.txt"), "root keep");
  // Counted once, with the write area's size: 14 + 3 + 6.
  EXPECT_EQ(v.UsedSize(), 23u);

  // A folder deleted recursively and made again lists empty.
  EXPECT_EQ(v.DeleteDirectory("/d"), kResultDirectoryNotEmpty);
  EXPECT_EQ(v.DeleteDirectoryRecursively("/d"), 0u);
  EXPECT_EQ(v.CreateDirectory("/d"), 0u);
  EXPECT_TRUE(names(v, "/d").empty());
  EXPECT_EQ(read_all(root + "/d/x.txt"), "root x");
  std::uint32_t type = 9;
  EXPECT_EQ(v.GetEntryType("/d/x.txt", type), kResultPathNotFound);
  EXPECT_EQ(v.GetEntryType("/d", type), 0u);
  EXPECT_EQ(type, 0u);
  EXPECT_EQ(v.GetEntryType("/keep.txt", type), 0u);
  EXPECT_EQ(type, 1u);
}

TEST_F(SaveFixture, RenamesMoveTheMergedView) {
  Volume v(root, true, false, 0);
  write_file(root + "/d/sub/y.txt", "root y");
  ASSERT_EQ(v.CreateFile("/d/w.txt", 0), 0u);
  EXPECT_EQ(v.RenameFile("/keep.txt", "/old.txt"), kResultPathExists);
  EXPECT_EQ(v.RenameFile("/keep.txt", "/keep.txt"), 0u);
  EXPECT_EQ(v.RenameFile("/missing", "/m2"), kResultPathNotFound);
  EXPECT_EQ(v.RenameFile("/d", "/e"), kResultPathNotFound);
  EXPECT_EQ(v.RenameDirectory("/d", "/d/sub/deeper"), kResultInvalidPath);
  EXPECT_EQ(v.RenameDirectory("/d", "/d"), 0u);
  EXPECT_EQ(v.RenameDirectory("/", "/z"), kResultPathNotFound);
  EXPECT_EQ(v.RenameDirectory("/d", "/keep.txt"), kResultPathExists);

  ASSERT_EQ(v.RenameDirectory("/d", "/moved"), 0u);
  EXPECT_EQ(names(v, "/"), (std::vector<std::string>{"keep.txt", "moved/", "old.txt"}));
  EXPECT_EQ(names(v, "/moved"), (std::vector<std::string>{"sub/", "w.txt", "x.txt"}));
  EXPECT_EQ(read_file(v, "/moved/sub/y.txt"), "root y");
  ASSERT_EQ(v.RenameFile("/keep.txt", "/moved/k.txt"), 0u);
  EXPECT_EQ(read_file(v, "/moved/k.txt"), "root keep");
  EXPECT_EQ(read_file(v, "/keep.txt"), "<missing>");
  EXPECT_TRUE(stdfs::exists(root + "/d/x.txt"));

  ASSERT_EQ(v.CommitSaveData(), 0u);
  EXPECT_EQ(tree(root), (std::vector<std::string>{"moved/", "moved/k.txt", "moved/sub/", "moved/sub/y.txt",
                                                  "moved/w.txt", "moved/x.txt", "old.txt"}));
}

TEST_F(SaveFixture, CleanEmptiesTheWholeView) {
  Volume v(root, true, false, 0);
  ASSERT_EQ(v.CreateFile("/new", 0), 0u);
  ASSERT_EQ(v.CleanDirectoryRecursively("/"), 0u);
  EXPECT_TRUE(names(v, "/").empty());
  EXPECT_EQ(v.UsedSize(), 0u);
  ASSERT_EQ(v.CommitSaveData(), 0u);
  EXPECT_TRUE(tree(root).empty());
}

TEST_F(SaveFixture, AFileInPlaceOfADeletedFolderHidesItsContents) {
  Volume v(root, true, false, 0);
  ASSERT_EQ(v.DeleteDirectoryRecursively("/d"), 0u);
  ASSERT_EQ(v.CreateFile("/d", 0), 0u);
  std::uint32_t type = 9;
  EXPECT_EQ(v.GetEntryType("/d/x.txt", type), kResultPathNotFound);
  EXPECT_EQ(v.GetEntryType("/d", type), 0u);
  EXPECT_EQ(type, 1u);
  ASSERT_EQ(v.CommitSaveData(), 0u);
  EXPECT_TRUE(stdfs::is_regular_file(root + "/d"));
}

TEST(Volume, ListingsAreInByteOrder) {
  TempDir dir;
  Volume v(dir.file("s"), true, false, 0);
  for (const char* n : {"/a", "/B", "/\xc3\xa9", "/_", "/Z"}) ASSERT_EQ(v.CreateFile(n, 0), 0u);
  write_file(dir.file("s") + "/b", "");
  EXPECT_EQ(names(v, "/"), (std::vector<std::string>{"B", "Z", "_", "a", "b", "\xc3\xa9"}));
}

TEST(Volume, ReadOnlyRefusesEveryChangeFirst) {
  TempDir dir;
  write_file(dir.file("rom") + "/f.txt", "data");
  Volume v(dir.file("rom"), false, true, 0);
  ASSERT_TRUE(v.IsReady());
  std::shared_ptr<VFile> f;
  EXPECT_EQ(v.CreateFile("/", -1), kResultReadOnly);
  EXPECT_EQ(v.CreateFile("/missing/x", 0), kResultReadOnly);
  EXPECT_EQ(v.DeleteFile("/missing"), kResultReadOnly);
  EXPECT_EQ(v.CreateDirectory("/f.txt"), kResultReadOnly);
  EXPECT_EQ(v.DeleteDirectory("/"), kResultReadOnly);
  EXPECT_EQ(v.DeleteDirectoryRecursively("/missing"), kResultReadOnly);
  EXPECT_EQ(v.CleanDirectoryRecursively("/missing"), kResultReadOnly);
  EXPECT_EQ(v.RenameFile("/f.txt", "/f.txt"), kResultReadOnly);
  EXPECT_EQ(v.RenameDirectory("/", "/"), kResultReadOnly);
  EXPECT_EQ(v.OpenFile("/missing", kOpenWrite, f), kResultPathNotFound);
  EXPECT_EQ(v.OpenFile("/f.txt", kOpenWrite, f), kResultReadOnly);
  EXPECT_EQ(v.OpenFile("/f.txt", kOpenAppend, f), kResultReadOnly);
  ASSERT_EQ(v.OpenFile("/f.txt", kOpenRead, f), 0u);
  EXPECT_EQ(v.CommitSaveData(), 0u);
  FileTimeStamp stamp;
  ASSERT_EQ(v.GetFileTimeStampRaw("/f.txt", stamp), 0u);
  EXPECT_EQ(stamp.valid, 1);
  const auto now = static_cast<std::uint64_t>(::time(nullptr));
  EXPECT_LE(stamp.modified, now);
  EXPECT_GT(stamp.modified, now - 600);
  EXPECT_GT(stamp.created, 0u);
  EXPECT_EQ(v.GetFileTimeStampRaw("/missing", stamp), kResultPathNotFound);
  EXPECT_EQ(v.UsedSize(), 4u);
  EXPECT_EQ(read_all(dir.file("rom") + "/f.txt"), "data");

  // A read-only plain Volume over a missing folder creates nothing.
  Volume missing(dir.file("none"), false, true, 0);
  EXPECT_FALSE(missing.IsReady());
  EXPECT_FALSE(stdfs::exists(dir.file("none")));
}

TEST(Volume, PlainWritableVolumeActsOnItsFolder) {
  TempDir dir;
  Volume v(dir.file("plain/deep"), false, false, 0);
  ASSERT_TRUE(v.IsReady());
  ASSERT_EQ(v.CreateDirectory("/a"), 0u);
  ASSERT_EQ(v.CreateFile("/a/f", 2), 0u);
  EXPECT_EQ(tree(dir.file("plain/deep")), (std::vector<std::string>{"a/", "a/f"}));
  ASSERT_EQ(v.RenameDirectory("/a", "/b"), 0u);
  ASSERT_EQ(v.DeleteFile("/b/f"), 0u);
  EXPECT_EQ(tree(dir.file("plain/deep")), (std::vector<std::string>{"b/"}));
  EXPECT_TRUE(v.state->pending_deletions.empty());
}

}  // namespace
}  // namespace vexa::services::fs
