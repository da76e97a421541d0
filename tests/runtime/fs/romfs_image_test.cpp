// RomFS images built from real temp folders and packages: the layout, the
// refusals, and the read path with its host handle cache.

#include "fs/romfs_image.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "fs_test_support.h"
#include "nup_builder.h"

namespace vexa::services::fs::test {
namespace {

std::uint32_t le32(const std::string& b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

std::uint64_t le64(const std::string& b, std::size_t at) {
  std::uint64_t v;
  std::memcpy(&v, b.data() + at, 8);
  return v;
}

std::string whole(const RomfsImage& image) {
  std::string out(image.Size(), '\x5C');
  EXPECT_TRUE(image.Read(0, out.data(), out.size()));
  return out;
}

std::string build_ok(RomfsImage& image, const std::string& source) {
  std::string error;
  EXPECT_TRUE(BuildRomfsImage(image, source, &error)) << error;
  return error;
}

// Open descriptors of this process that name something below `dir`.
std::vector<std::string> open_below(const stdfs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const stdfs::path target = stdfs::read_symlink(e.path(), ec);
    if (!ec && target.string().rfind(dir.string() + "/", 0) == 0) out.push_back(target.filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(RomfsLayout, AnEmptyFolderGivesTheSmallestImage) {
  TempDir dir;
  RomfsImage image;
  EXPECT_FALSE(image.IsReady());
  build_ok(image, dir.path().string());
  ASSERT_EQ(image.Size(), 0x230u);
  const RomfsStats stats = image.Stats();
  EXPECT_EQ(stats.files, 0u);
  EXPECT_EQ(stats.directories, 1u);
  const std::string b = whole(image);
  const std::uint64_t header[10] = {0x50, 0x200, 12, 0x20C, 24, 0x224, 12, 0x230, 0, 0x200};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(le64(b, 8 * i), header[i]) << "header field " << i;
  EXPECT_EQ(b.substr(0x50, 0x1B0), std::string(0x1B0, '\0'));
  // The root hashes to 0x075BCD15 and so lands in bucket 0 of 3.
  EXPECT_EQ(le32(b, 0x200), 0u);
  EXPECT_EQ(le32(b, 0x204), 0xFFFFFFFFu);
  EXPECT_EQ(le32(b, 0x208), 0xFFFFFFFFu);
  const std::uint32_t root[6] = {0, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(le32(b, 0x20C + 4 * i), root[i]) << "root field " << i;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(le32(b, 0x224 + 4 * i), 0xFFFFFFFFu);
}

TEST(RomfsLayout, FilesGetAlignedDataAndEmptyFilesNoSegment) {
  TempDir dir;
  write_file(dir.path() / "A", "12345");
  write_file(dir.path() / "B", "");
  RomfsImage image;
  build_ok(image, dir.path().string());
  auto c = image.Snapshot();
  ASSERT_EQ(c->files.size(), 2u);
  EXPECT_EQ(c->files[0].path, "/A");
  EXPECT_EQ(c->files[0].image_offset, 0x200u);
  EXPECT_EQ(c->files[1].path, "/B");
  EXPECT_EQ(c->files[1].image_offset, 0x210u);
  EXPECT_EQ(le64(std::string(c->header.begin(), c->header.end()), 0x08), 0x210u);  // T
  for (const RomfsSegment& s : c->segments)
    EXPECT_FALSE(s.kind == SegmentKind::HostFile && s.file_index == 1) << "B has no bytes to serve";
  EXPECT_EQ(image.Stats().data_bytes, 5u);
  // B's table entry: data offset 0x10, size 0.
  const std::string b = whole(image);
  const std::uint64_t file_table = le64(b, 0x38);
  const std::uint32_t second = 32 + 4;  // after "A", padded
  EXPECT_EQ(le64(b, file_table + second + 8), 0x10u);
  EXPECT_EQ(le64(b, file_table + second + 16), 0u);
}

TEST(RomfsLayout, EntriesSortByUnsignedBytes) {
  TempDir dir;
  write_file(dir.path() / "a" / "c", "c");
  write_file(dir.path() / "a-b", "ab");
  write_file(dir.path() / "B", "B");
  write_file(dir.path() / "\xC3\xA9", "e");  // above every ASCII byte
  RomfsImage image;
  build_ok(image, dir.path().string());
  auto c = image.Snapshot();
  std::vector<std::string> order;
  for (const auto& f : c->files) order.push_back(f.path);
  EXPECT_EQ(order, (std::vector<std::string>{"/B", "/a-b", "/a/c", "/\xC3\xA9"}));
}

TEST(RomfsLayout, AnIndependentWalkerFindsTheSourceTree) {
  TempDir dir;
  const stdfs::path src = dir.path() / "romfs";
  write_file(src / "top.bin", std::string(100, 'x'));
  write_file(src / "empty", "");
  write_file(src / "ui" / "font" / "\xE6\x97\xA5.bfnt", "glyphs");
  write_file(src / "ui" / "layout.bin", std::string(33, 'L'));
  stdfs::create_directories(src / "ui" / "empty_folder");
  for (int i = 0; i < 40; ++i) write_file(src / "many" / ("f" + std::to_string(i)), std::to_string(i * 7919));
  RomfsImage image;
  build_ok(image, src.string());
  const std::string image_path = dir.file("image.bin");
  write_all(image_path, whole(image));
  int status = -1;
  const std::string output = walk_romfs(ROMFS_WALK_PY, image_path, src.string(), &status);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("entries: 49"), std::string::npos) << output;
}

TEST(RomfsBuild, RefusesWhatARomfsCannotDescribe) {
  struct Case {
    const char* what;
    std::function<void(const stdfs::path&)> make;
    std::string message;  // "" when the build must succeed
  };
  const std::string n255(255, 'n');
  const std::vector<Case> cases = {
      {"255-byte name", [&](const stdfs::path& p) { write_file(p / n255, "x"); }, ""},
      {"not UTF-8", [](const stdfs::path& p) { write_file(p / "ok" / "ab\xFF", "x"); },
       "name cannot be stored in a RomFS (1 to 255 bytes of UTF-8): /ok/ab"},
      {"768-byte path", [&](const stdfs::path& p) { write_file(p / n255 / n255 / n255, "x"); }, ""},
      {"769-byte path", [&](const stdfs::path& p) { write_file(p / n255 / n255 / n255.substr(1) / "x", "x"); },
       "path too long for a RomFS (0x300 bytes): /" + n255 + "/" + n255 + "/" + n255.substr(1) + "/x"},
      {"symbolic link",
       [](const stdfs::path& p) {
         write_file(p / "real", "x");
         stdfs::create_directories(p / "sub");
         stdfs::create_symlink(p / "real", p / "sub" / "link");
       },
       "symbolic link cannot be described: /sub/link"},
      {"FIFO",
       [](const stdfs::path& p) {
         stdfs::create_directories(p);
         ASSERT_EQ(::mkfifo((p / "pipe").c_str(), 0600), 0);
       },
       "not a file or folder: /pipe"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const stdfs::path src = dir.path() / "romfs";
    stdfs::create_directories(src);
    c.make(src);
    RomfsImage image;
    std::string error;
    const bool ok = BuildRomfsImage(image, src.string(), &error);
    EXPECT_EQ(ok, c.message.empty()) << c.what << ": " << error;
    EXPECT_EQ(error, c.message) << c.what;
    EXPECT_EQ(image.IsReady(), ok) << c.what;
  }
  RomfsImage image;
  std::string error;
  EXPECT_FALSE(BuildRomfsImage(image, "", &error));
  EXPECT_EQ(error, "host folder name is empty or not valid UTF-8");
  EXPECT_FALSE(BuildRomfsImage(image, "/nonexistent/romfs", &error));
  EXPECT_EQ(error, "not a folder: /nonexistent/romfs");
}

TEST(RomfsBuild, AFailedRebuildLeavesTheImageEmpty) {
  TempDir dir;
  write_file(dir.path() / "a", "a");
  RomfsImage image;
  build_ok(image, dir.path().string());
  std::string error;
  EXPECT_FALSE(BuildRomfsImage(image, dir.file("missing"), &error));
  EXPECT_FALSE(image.IsReady());
  EXPECT_EQ(image.Size(), 0u);
  char byte;
  EXPECT_FALSE(image.Read(0, &byte, 1));
}

class RomfsRead : public ::testing::Test {
 protected:
  TempDir dir;
  stdfs::path src = dir.path() / "romfs";
  RomfsImage image;
};

TEST_F(RomfsRead, BoundsHeaderGapsAndFiles) {
  write_file(src / "a", "AAAAA");
  write_file(src / "b", "BBB");
  build_ok(image, src.string());
  const std::string all = whole(image);
  char byte = 0;
  EXPECT_TRUE(image.Read(image.Size(), &byte, 0));
  EXPECT_FALSE(image.Read(image.Size(), &byte, 1));
  EXPECT_FALSE(image.Read(image.Size() + 1, &byte, 0));
  EXPECT_FALSE(image.Read(1, &byte, ~0ull));

  // Header, zeros to 0x200, then the first file.
  std::string head(0x203, '\x5C');
  ASSERT_TRUE(image.Read(0, head.data(), head.size()));
  EXPECT_EQ(le64(head, 0), 0x50u);
  EXPECT_EQ(head.substr(0x50, 0x1B0), std::string(0x1B0, '\0'));
  EXPECT_EQ(head.substr(0x200), "AAA");
  // From inside a, across the gap to 0x210, into b.
  std::string span(0x10, '\x5C');
  ASSERT_TRUE(image.Read(0x202, span.data(), span.size()));
  EXPECT_EQ(span, std::string("AAA") + std::string(11, '\0') + "BB");
  EXPECT_EQ(all.substr(0x200, 0x13), std::string("AAAAA") + std::string(11, '\0') + "BBB");
}

TEST_F(RomfsRead, SixteenHandlesStayOpenAndTheLeastRecentlyUsedCloses) {
  for (int i = 0; i < 17; ++i) write_file(src / ("f" + std::to_string(i / 10) + std::to_string(i % 10)), "data");
  build_ok(image, src.string());
  auto c = image.Snapshot();
  char bytes[4];
  // f00 first, then f01-f15, then f00 again so f01 becomes the oldest.
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(image.Read(c->files[i].image_offset, bytes, 4));
  ASSERT_TRUE(image.Read(c->files[0].image_offset, bytes, 4));
  EXPECT_EQ(open_below(src).size(), 16u);
  ASSERT_TRUE(image.Read(c->files[16].image_offset, bytes, 4));
  const auto open = open_below(src);
  EXPECT_EQ(open.size(), 16u);
  EXPECT_TRUE(std::find(open.begin(), open.end(), "f01") == open.end());
  EXPECT_TRUE(std::find(open.begin(), open.end(), "f00") != open.end());
  EXPECT_TRUE(std::find(open.begin(), open.end(), "f16") != open.end());
  // A rebuild drops every cached handle and clears the first-read flags.
  build_ok(image, src.string());
  EXPECT_TRUE(open_below(src).empty());
  EXPECT_TRUE(c->handle_cache.empty());
}

TEST_F(RomfsRead, ADeletedFileFailsOnlyItsOwnReads) {
  write_file(src / "gone", "GONE");
  write_file(src / "kept", "KEPT");
  build_ok(image, src.string());
  stdfs::remove(src / "gone");
  auto c = image.Snapshot();
  char bytes[4];
  EXPECT_FALSE(image.Read(c->files[0].image_offset, bytes, 4));
  ASSERT_TRUE(image.Read(c->files[1].image_offset, bytes, 4));
  EXPECT_EQ(std::string(bytes, 4), "KEPT");
  // Not cached as a failure: the file coming back is read.
  write_file(src / "gone", "BACK");
  ASSERT_TRUE(image.Read(c->files[0].image_offset, bytes, 4));
  EXPECT_EQ(std::string(bytes, 4), "BACK");
  // A file that shrank after the build gives a short read: a failure.
  write_file(src / "kept", "K");
  build_ok(image, src.string());
  write_file(src / "kept", "");
  EXPECT_FALSE(image.Read(image.Snapshot()->files[1].image_offset, bytes, 4));
}

TEST_F(RomfsRead, TheFirstReadOfEachFileIsLoggedOnce) {
  LogCapture log;
  write_file(src / "a", "a");
  write_file(src / "dir" / "b", "b");
  build_ok(image, src.string());
  auto c = image.Snapshot();
  char byte;
  for (int round = 0; round < 3; ++round)
    for (const auto& f : c->files) ASSERT_TRUE(image.Read(f.image_offset, &byte, 1));
  EXPECT_EQ(log.count("romfs: first read of /a"), 1u);
  EXPECT_EQ(log.count("romfs: first read of /dir/b"), 1u);
  build_ok(image, src.string());
  ASSERT_TRUE(image.Read(c->files[0].image_offset, &byte, 1));
  EXPECT_EQ(log.count("romfs: first read of /a"), 2u);
}

// Builds replace the content while other threads read: every read sees one
// whole build, and no table is freed under it.
TEST_F(RomfsRead, RebuildsWhileReadersRun) {
  for (int i = 0; i < 20; ++i) write_file(src / ("f" + std::to_string(i)), std::string(100 + i, 'a' + i % 26));
  build_ok(image, src.string());
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      std::string buffer;
      while (!stop.load()) {
        const std::uint64_t size = image.Size();
        if (size == 0) continue;
        buffer.resize(size);
        // A rebuild between Size and Read may change the size: only the bytes
        // of a successful read are checked.
        if (image.Read(0, buffer.data(), size) && le64(buffer, 0) != 0x50) ++bad;
      }
    });
  }
  for (int i = 0; i < 200; ++i) build_ok(image, src.string());
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST_F(RomfsRead, APackageServesItsOwnBytesWithoutMods) {
  LogCapture log;
  NupBuilder b;
  const std::uint32_t romfs = b.folder("romfs");
  b.file(romfs, "top.bin", std::string(70, 't'));
  const std::uint32_t sub = b.sub(romfs, "sub");
  b.file(sub, "inner.bin", "inner bytes");
  b.file(sub, "empty", "");
  b.content(0, 0, 0xFFFFFFFF, romfs);
  const std::string package = dir.file("game.nup");
  write_all(package, b.bytes());
  build_ok(image, package);
  EXPECT_EQ(log.count("mods: not applied - the romfs comes from a package"), 1u);
  auto c = image.Snapshot();
  const std::map<std::string, std::string> want = {
      {"/top.bin", std::string(70, 't')}, {"/sub/inner.bin", "inner bytes"}, {"/sub/empty", ""}};
  ASSERT_EQ(c->files.size(), want.size());
  for (const auto& f : c->files) {
    std::string got(f.size, '\0');
    ASSERT_TRUE(image.Read(f.image_offset, got.data(), got.size()));
    EXPECT_EQ(got, want.at(f.path)) << f.path;
  }
  EXPECT_EQ(image.Stats().directories, 2u);
}

TEST_F(RomfsRead, PackageTreesWithDuplicatesOrNoRomfsAreRefused) {
  const std::string package = dir.file("game.nup");
  std::string error;
  {
    NupBuilder b;  // one file listed twice in one folder
    const std::uint32_t romfs = b.folder("romfs");
    const std::uint32_t f = b.file(romfs, "a", "1");
    b.files.push_back({"a", "2", 0, 0, 0});
    b.folders[romfs].children.push_back({true, f + 1, false});
    b.content(0, 0, 0xFFFFFFFF, romfs);
    write_all(package, b.bytes());
    EXPECT_FALSE(BuildRomfsImage(image, package, &error));
    EXPECT_EQ(error, "the .nup lists /a more than once");
  }
  {
    NupBuilder b;  // a file and a folder of one name
    const std::uint32_t romfs = b.folder("romfs");
    b.file(romfs, "x", "1");
    const std::uint32_t sub = b.sub(romfs, "x");
    b.file(sub, "y", "2");
    b.content(0, 0, 0xFFFFFFFF, romfs);
    write_all(package, b.bytes());
    EXPECT_FALSE(BuildRomfsImage(image, package, &error));
    EXPECT_EQ(error, "the .nup holds /x/y below a file of the same name");
  }
  {
    NupBuilder b;  // a host folder cannot hold a 256-byte name; a package can
    const std::uint32_t romfs = b.folder("romfs");
    b.file(romfs, std::string(256, 'n'), "1");
    b.content(0, 0, 0xFFFFFFFF, romfs);
    write_all(package, b.bytes());
    EXPECT_FALSE(BuildRomfsImage(image, package, &error));
    EXPECT_EQ(error, "name or path too long for a RomFS: /" + std::string(256, 'n'));
  }
  {
    NupBuilder b;  // an empty RomFS folder
    const std::uint32_t romfs = b.folder("romfs");
    b.content(0, 0, 0xFFFFFFFF, romfs);
    write_all(package, b.bytes());
    EXPECT_FALSE(BuildRomfsImage(image, package, &error));
    EXPECT_EQ(error, package + " has no RomFS");
  }
  {
    NupBuilder b;  // a reader failure becomes the build error
    const std::uint32_t romfs = b.folder("romfs");
    b.file(romfs, "a", "1");
    b.content(0, 0, 0xFFFFFFFF, romfs);
    b.feature_flags = 4;
    write_all(package, b.bytes());
    EXPECT_FALSE(BuildRomfsImage(image, package, &error));
    EXPECT_EQ(error, package + " uses .nup features this build does not know");
  }
}

}  // namespace
}  // namespace vexa::services::fs::test
