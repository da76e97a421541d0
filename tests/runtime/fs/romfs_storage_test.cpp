// The RomFS and add-on content storages through the proxy's commands, over
// real folders, with the log captured.

#include "fs/romfs_storage.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "config/settings.h"
#include "fs/fs_results.h"
#include "fs/fsp_service.h"
#include "fs_test_support.h"
#include "services/service_list.h"
#include "title/game_profile.h"
#include "title/title_config.h"

namespace vexa::services::fs::test {
namespace {

// Whether a captured line ("[time E t1 fs] ...") has the level letter.
bool has_level(const std::string& line, char letter) {
  return line.find(std::string(" ") + letter + " t") < line.find("] ");
}

struct StorageFixture : ::testing::Test {
  TempDir dir;
  std::shared_ptr<ipc::Service> fsp = make_fsp();
  stdfs::path romfs = dir.path() / "romfs";
  void SetUp() override {
    config::clear();
    config::set("fs", "romfs", romfs.c_str());
    config::set("aoc", "dir", dir.file("dlc").c_str());
    reset_fs();
  }
  void TearDown() override { reset_fs(); }
  std::shared_ptr<ipc::Service> open(std::uint32_t command = 200) {
    Call c;
    c.run(*fsp, command);
    EXPECT_EQ(c.result, 0u);
    return c.response.objects.empty() ? nullptr : c.response.objects[0];
  }
  static std::uint64_t size_of(ipc::Service& storage) {
    Call c;
    c.run(storage, 4);
    EXPECT_EQ(c.result, 0u);
    return c.u64(0);
  }
};

Call read_call(ipc::Service& storage, std::int64_t offset, std::int64_t size, std::vector<std::uint8_t>* out) {
  Call c;
  c.in_u64(static_cast<std::uint64_t>(offset)).in_u64(static_cast<std::uint64_t>(size));
  if (out) c.out(*out);
  c.run(storage, 0);
  return c;
}

TEST_F(StorageFixture, OpensShareOneImageBuiltOnce) {
  LogCapture log;
  write_file(romfs / "a.bin", "abc");
  write_file(romfs / "sub" / "b.bin", "0123456789");
  auto first = open(200);
  auto second = open(205);
  ASSERT_TRUE(first && second);
  const auto built = log.matching("RomFS image from ");
  ASSERT_EQ(built.size(), 1u);
  const std::uint64_t size = size_of(*first);
  char expected[512];
  std::snprintf(expected, sizeof expected, "RomFS image from %s: 2 files, 2 directories, 13 bytes of data, image size %llu",
                romfs.c_str(), static_cast<unsigned long long>(size));
  EXPECT_EQ(LogCapture::text(built[0]), expected);
  EXPECT_EQ(size_of(*second), size);
  EXPECT_EQ(fs_state().romfs_image->Size(), size);
  // Both storages read the same bytes.
  std::vector<std::uint8_t> a(size), b(size);
  EXPECT_EQ(read_call(*first, 0, static_cast<std::int64_t>(size), &a).result, 0u);
  EXPECT_EQ(read_call(*second, 0, static_cast<std::int64_t>(size), &b).result, 0u);
  EXPECT_EQ(a, b);
  // A reset builds anew; the storage already handed out keeps its image.
  reset_fs();
  write_file(romfs / "c.bin", "c");
  auto third = open();
  EXPECT_EQ(log.count("RomFS image from "), 2u);
  EXPECT_EQ(size_of(*first), size);
  EXPECT_NE(size_of(*third), size);
  for (std::uint32_t command : {201u, 203u}) {
    Call c;
    c.run(*fsp, command);
    EXPECT_EQ(c.result, kResultNotFound);
    EXPECT_TRUE(c.response.objects.empty());
  }
}

TEST_F(StorageFixture, AMissingFolderIsReportedOnceUntilReset) {
  LogCapture log;
  for (int i = 0; i < 3; ++i) {
    Call c;
    c.run(*fsp, 200);
    EXPECT_EQ(c.result, kResultNotFound);
    EXPECT_TRUE(c.response.objects.empty());
  }
  const auto lines = log.matching("cannot be served");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(LogCapture::text(lines[0]),
            "RomFS folder '" + romfs.string() + "' cannot be served: not a folder: " + romfs.string() + " (set [fs] romfs)");
  EXPECT_TRUE(has_level(lines[0], 'E')) << lines[0];
  // Building it now changes nothing until the reset.
  stdfs::create_directories(romfs);
  Call still;
  still.run(*fsp, 200);
  EXPECT_EQ(still.result, kResultNotFound);
  reset_fs();
  EXPECT_TRUE(open());
}

TEST_F(StorageFixture, ReadChecksItsArgumentsAndBuffer) {
  write_file(romfs / "a.bin", "abcdef");
  write_file(romfs / "b.bin", "never read");
  auto storage = open();
  ASSERT_TRUE(storage);
  const auto size = static_cast<std::int64_t>(size_of(*storage));
  std::vector<std::uint8_t> buffer(16);

  EXPECT_EQ(read_call(*storage, 0, 0, nullptr).result, 0u);
  EXPECT_EQ(read_call(*storage, size + 100, 0, nullptr).result, 0u);
  EXPECT_EQ(read_call(*storage, 0, -1, &buffer).result, kResultOutOfRange);
  EXPECT_EQ(read_call(*storage, -1, 4, &buffer).result, kResultOutOfRange);
  EXPECT_EQ(read_call(*storage, size - 16, 16, &buffer).result, 0u);
  EXPECT_EQ(read_call(*storage, size - 15, 16, &buffer).result, kResultOutOfRange);
  EXPECT_EQ(read_call(*storage, INT64_MAX, 16, &buffer).result, kResultOutOfRange);
  EXPECT_EQ(read_call(*storage, 0, 17, &buffer).result, kResultInvalidPath);
  EXPECT_EQ(read_call(*storage, 0, 4, nullptr).result, kResultInvalidPath);
  // A B buffer without an address gives way to the C buffer.
  {
    Call c;
    c.in_u64(0x200).in_u64(6);
    c.request.b_buffers.push_back({0, 6});
    c.request.c_buffers.push_back({reinterpret_cast<std::uint64_t>(buffer.data()), buffer.size()});
    c.run(*storage, 0);
    EXPECT_EQ(c.result, 0u);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 6), "abcdef");
  }
  // Input shorter than 16 bytes reads the missing size as 0.
  {
    Call c;
    c.in_u64(0x200);
    c.run(*storage, 0);
    EXPECT_EQ(c.result, 0u);
  }
  for (std::uint32_t command : {1u, 3u}) {
    Call c;
    c.in_u64(0).in_u64(4).out(buffer).run(*storage, command);
    EXPECT_EQ(c.result, kResultReadOnly);
  }
  EXPECT_EQ(Call().run(*storage, 2).result, 0u);
  Call range;
  range.run(*storage, 5);
  EXPECT_EQ(range.result, 0u);
  EXPECT_EQ(range.response.data, std::vector<std::uint8_t>(64, 0));
  // A host file gone after the build: the read fails as a host failure.
  stdfs::remove(romfs / "b.bin");
  EXPECT_EQ(read_call(*storage, 0x210, 10, &buffer).result, kResultHostFailure);
}

// The trace settings are read once per process, so each setting runs in a
// process of its own.
class StorageTrace : public StorageFixture {
 protected:
  void SetUp() override {
    StorageFixture::SetUp();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }

  // One "vbq1" file per tag, each exactly 48 bytes.
  std::shared_ptr<ipc::Service> with_tagged_files(int count) {
    for (int i = 0; i < count; ++i) {
      std::string header(48, '\0');
      std::memcpy(header.data(), "vbq1", 4);
      const std::string name = "tex_" + std::to_string(i) + std::string(30, 'n');  // cut to 28 bytes
      std::memcpy(header.data() + 20, name.data(), 28);
      write_file(romfs / ("t" + std::to_string(100 + i)), header);
    }
    return open();
  }

  std::uint64_t host_reads() { return fs_state().romfs_image->Snapshot()->use_clock; }
};

// The child's failure messages go to stderr, where the parent shows them.
#define EXPECT_IN_CHILD(body) EXPECT_EXIT({ ::dup2(2, 1); body; std::fflush(stdout); std::_Exit(::testing::Test::HasFailure() ? 1 : 0); }, \
                                          ::testing::ExitedWithCode(0), "")

TEST_F(StorageTrace, WithEverySettingOffAReadDoesNotPeek) {
  EXPECT_IN_CHILD({
    auto storage = with_tagged_files(1);
    std::vector<std::uint8_t> buffer(48);
    EXPECT_EQ(read_call(*storage, 0x200, 48, &buffer).result, 0u);
    EXPECT_EQ(host_reads(), 1u);
  });
}

TEST_F(StorageTrace, TagTexturesNamesTheFirstFifteenTags) {
  EXPECT_IN_CHILD({
    config::set("fs", "tag_textures", "true");
    LogCapture log;
    auto storage = with_tagged_files(20);
    auto c = fs_state().romfs_image->Snapshot();
    std::vector<std::uint8_t> buffer(48);
    for (const auto& f : c->files) EXPECT_EQ(read_call(*storage, static_cast<std::int64_t>(f.image_offset), 48, &buffer).result, 0u);
    EXPECT_EQ(host_reads(), 40u);  // each read peeked once first
    const auto tags = log.matching("tag: ");
    ASSERT_EQ(tags.size(), 15u);
    EXPECT_EQ(LogCapture::text(tags[0]), "tag: tex_0" + std::string(23, 'n'));
    // A read of another size, or of bytes without the header, names nothing.
    EXPECT_EQ(read_call(*storage, 0, 48, &buffer).result, 0u);
    EXPECT_EQ(read_call(*storage, 0x200, 47, &buffer).result, 0u);
    EXPECT_EQ(log.count("tag: "), 15u);
  });
}

TEST_F(StorageTrace, TheReadLogNamesTheTag) {
  EXPECT_IN_CHILD({
    config::set("fs", "trace_reads", "1");
    LogCapture log;
    auto storage = with_tagged_files(1);
    std::vector<std::uint8_t> buffer(48);
    EXPECT_EQ(read_call(*storage, 0x200, 48, &buffer).result, 0u);
    EXPECT_EQ(read_call(*storage, 0, 16, &buffer).result, 0u);
    EXPECT_EQ(read_call(*storage, -5, 48, &buffer).result, kResultOutOfRange);
    EXPECT_TRUE(log.has_text("read off=512 size=48 file=tex_0" + std::string(23, 'n')));
    EXPECT_TRUE(log.has_text("read off=0 size=16 "));
    EXPECT_TRUE(log.has_text("read off=-5 size=48 "));
    EXPECT_EQ(log.count("tag: "), 0u);
  });
}

// A stack-trace piece list only dumps for tags holding one of its non-empty
// pieces; a host thread has no guest context, so a match logs nothing more.
TEST_F(StorageTrace, StackTraceNeedsAGuestThread) {
  EXPECT_IN_CHILD({
    config::set("fs", "trace_stack_file", ",tex_0,");
    LogCapture log;
    auto storage = with_tagged_files(1);
    std::vector<std::uint8_t> buffer(48);
    EXPECT_EQ(read_call(*storage, 0x200, 48, &buffer).result, 0u);
    EXPECT_EQ(host_reads(), 2u);
    EXPECT_EQ(log.count("stack for "), 0u);
  });
}

struct AocFixture : StorageFixture {
  static std::string hex(std::uint64_t id) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(id));
    return text;
  }
  std::string folder(std::uint64_t id) { return dir.file("dlc") + "/" + hex(id); }
  Call open_aoc(std::uint64_t id) {
    Call c;
    c.in_u64(0).in_u64(id).run(*fsp, 202);
    return c;
  }
};

TEST_F(AocFixture, ServesTheRomfsFolderOrTheOneBelowZero) {
  LogCapture log;
  write_file(folder(0x0100000000011001) + "/romfs/pack.bin", "pack one");
  write_file(folder(0x0100000000011002) + "/0/romfs/pack.bin", "pack two");
  Call one = open_aoc(0x0100000000011001);
  ASSERT_EQ(one.result, 0u);
  ASSERT_EQ(one.response.objects.size(), 1u);
  std::vector<std::uint8_t> buffer(8);
  EXPECT_EQ(read_call(*one.response.objects[0], 0x200, 8, &buffer).result, 0u);
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "pack one");
  EXPECT_TRUE(log.has_text("add-on content 0100000000011001 served from " + folder(0x0100000000011001) + "/romfs"));
  EXPECT_TRUE(log.has_text("OpenDataStorageByDataId(0x0100000000011001) -> served"));

  Call two = open_aoc(0x0100000000011002);
  ASSERT_EQ(two.result, 0u);
  EXPECT_TRUE(log.has_text("add-on content 0100000000011002: romfs is one level down (" + folder(0x0100000000011002) +
                           "/0/romfs)"));
  EXPECT_EQ(size_of(*two.response.objects[0]), size_of(*one.response.objects[0]));
}

TEST_F(AocFixture, AMissingFolderIsLoggedOnceAndCachedAsNotInstalled) {
  LogCapture log;
  const std::uint64_t id = 0x0100000000011003;
  for (int i = 0; i < 3; ++i) {
    Call c = open_aoc(id);
    EXPECT_EQ(c.result, kResultNotFound);
    EXPECT_TRUE(c.response.objects.empty());
  }
  const std::string first = folder(id) + "/romfs", second = folder(id) + "/0/romfs";
  const auto lines = log.matching("add-on content 0100000000011003: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(LogCapture::text(lines[0]), "add-on content 0100000000011003: not a folder: " + first + " (" + first +
                                            "; also tried " + second + ": not a folder: " + second + ")");
  EXPECT_TRUE(has_level(lines[0], 'W')) << lines[0];
  EXPECT_EQ(log.count("OpenDataStorageByDataId(0x0100000000011003) -> not installed"), 3u);
  // Found once as missing, it stays missing for the process.
  write_file(first + "/late.bin", "late");
  EXPECT_EQ(open_aoc(id).result, kResultNotFound);
}

TEST_F(AocFixture, TheDataIdAndTheRefusedContent) {
  LogCapture log;
  write_file(folder(0x0100000000011004) + "/romfs/x", "x");
  write_file(folder(0x0100000000011005) + "/romfs/x", "x");
  {
    Call c;  // 16 bytes with 0 at offset 8: the id at offset 0
    c.in_u64(0x0100000000011004).in_u64(0).run(*fsp, 202);
    EXPECT_EQ(c.result, 0u);
  }
  {
    Call c;  // 8 bytes: the id at offset 0
    c.in_u64(0x0100000000011005).run(*fsp, 202);
    EXPECT_EQ(c.result, 0u);
  }
  const std::uint64_t refused = game_profile().program_id + 0x1000 + 98;
  write_file(folder(refused) + "/romfs/x", "x");
  Call c = open_aoc(refused);
  EXPECT_EQ(c.result, kResultNotFound);
  EXPECT_TRUE(c.response.objects.empty());
  EXPECT_EQ(log.count("is the incompatible add-on content of version 3.0.0"), 1u);
  char line[80];
  std::snprintf(line, sizeof line, "OpenDataStorageByDataId(0x%016llX) -> not installed", static_cast<unsigned long long>(refused));
  EXPECT_TRUE(log.has_text(line));
}

}  // namespace
}  // namespace vexa::services::fs::test
