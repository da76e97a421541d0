#include <sys/mman.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/settings.h"
#include "diag/gauges.h"
#include "fs/fs_results.h"
#include "fs/fsp_service.h"
#include "fs/volume_state.h"
#include "fs_test_support.h"

namespace vexa::services::fs {
namespace {

namespace stdfs = std::filesystem;

using test::Call;
using test::write_file;

std::int64_t gauge(const std::string& name) {
  for (const auto& [n, v] : diag::snapshot_gauges())
    if (n == name) return v;
  ADD_FAILURE() << "no gauge " << name;
  return -1;
}

struct FspFixture : ::testing::Test {
  TempDir dir;
  std::shared_ptr<ipc::Service> fsp = make_fsp();
  void SetUp() override {
    ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    config::clear();
    config::set("fs", "romfs", dir.file("romfs").c_str());
    config::set("fs", "save_dir", dir.file("saves").c_str());
  }
  std::shared_ptr<ipc::Service> open_romfs() {
    Call c;
    c.run(*fsp, 2);
    EXPECT_EQ(c.result, 0u);
    return c.response.objects.empty() ? nullptr : c.response.objects[0];
  }
  std::shared_ptr<ipc::Service> save_fs(const std::string& name) {
    return make_filesystem(std::make_shared<Volume>(dir.file(name), true, false, 0), "save:" + name);
  }
};

TEST_F(FspFixture, RegistrationAndFixedProxyAnswers) {
  LogCapture log;
  register_fs();
  EXPECT_EQ(log.matching("fsp-srv: RomFS from '" + dir.file("romfs") + "', save data in '" + dir.file("saves") + "'").size(),
            1u);
  EXPECT_TRUE(ipc::is_registered("fsp-srv"));

  Call exfat;
  exfat.run(*fsp, 27);
  EXPECT_EQ(exfat.result, 0u);
  EXPECT_EQ(exfat.response.data, std::vector<std::uint8_t>{0});
  for (std::uint32_t id : {18u, 19u}) EXPECT_EQ(Call().run(*fsp, id).result, kResultSdCardAbsent) << id;
  for (std::uint32_t id : {8u, 9u, 11u, 33u, 100u, 110u}) {
    Call c;
    c.run(*fsp, id);
    EXPECT_EQ(c.result, kResultNotFound) << id;
    EXPECT_TRUE(c.response.objects.empty()) << id;
  }
  Call sum;
  sum.in_u64(0x1000).in_u64(0x2000).run(*fsp, 601);
  EXPECT_EQ(sum.u64(0), 0x3000u);
  Call half;
  half.in_u64(0x1000).run(*fsp, 601);
  EXPECT_EQ(half.u64(0), 0x1000u);
  EXPECT_EQ(Call().run(*fsp, 800).response.data, std::vector<std::uint8_t>(128, 0));
  EXPECT_EQ(Call().run(*fsp, 631).response.data, std::vector<std::uint8_t>{0});
  EXPECT_EQ(Call().run(*fsp, 1011).response.data, std::vector<std::uint8_t>(8, 0));

  Call op;
  op.run(*fsp, 400);
  ASSERT_EQ(op.response.objects.size(), 1u);
  for (std::uint32_t id : {0u, 200u})
    EXPECT_EQ(Call().run(*op.response.objects[0], id).response.data, std::vector<std::uint8_t>{0});

  Call notifier;
  notifier.run(*fsp, 500);
  ASSERT_EQ(notifier.response.objects.size(), 1u);
  Call h1, h2;
  h1.run(*notifier.response.objects[0], 0);
  h2.run(*notifier.response.objects[0], 0);
  ASSERT_EQ(h1.response.copy_handles.size(), 1u);
  ASSERT_EQ(h2.response.copy_handles.size(), 1u);
  EXPECT_NE(h1.response.copy_handles[0], h2.response.copy_handles[0]);
}

TEST_F(FspFixture, RomfsFolderAsAReadOnlyFileSystem) {
  Call missing;
  missing.run(*fsp, 2);
  EXPECT_EQ(missing.result, kResultNotFound);
  EXPECT_TRUE(missing.response.objects.empty());

  const std::uint32_t magic = 0x0150554E;
  write_file(dir.file("package.nup"), std::string(reinterpret_cast<const char*>(&magic), 4) + "rest");
  config::set("fs", "romfs", dir.file("package.nup").c_str());
  Call package;
  package.run(*fsp, 2);
  EXPECT_EQ(package.result, kResultNotFound);
  EXPECT_TRUE(package.response.objects.empty());

  config::set("fs", "romfs", dir.file("romfs").c_str());
  write_file(dir.file("romfs") + "/data/a.bin", "abc");
  auto rom = open_romfs();
  ASSERT_TRUE(rom);
  EXPECT_EQ(Call().path("/new").in_u64(0).in_u64(0).run(*rom, 0).result, kResultReadOnly);
  EXPECT_EQ(Call().path("/data/a.bin").run(*rom, 1).result, kResultReadOnly);
  EXPECT_EQ(Call().run(*rom, 10).result, 0u);
  for (std::uint32_t id : {11u, 12u}) {
    Call c;
    c.path("/").run(*rom, id);
    EXPECT_EQ(c.result, 0u);
    EXPECT_EQ(c.u64(0), 0x10000000000ull);
  }
  EXPECT_EQ(Call().path("bad").run(*rom, 12).result, kResultInvalidPath);
  EXPECT_EQ(Call().run(*rom, 12).result, kResultInvalidPath);  // no path buffer

  // A path only in an X buffer, or behind an A buffer without an address.
  Call x;
  x.x_path("/data/a.bin").run(*rom, 7);
  EXPECT_EQ(x.result, 0u);
  EXPECT_EQ(x.u32(0), 1u);
  Call null_a;
  null_a.request.a_buffers.push_back({0, 10});
  null_a.x_path("/data").run(*rom, 7);
  EXPECT_EQ(null_a.result, 0u);
  EXPECT_EQ(null_a.u32(0), 0u);

  EXPECT_EQ(Call().path("/data/a.bin").run(*rom, 5).result, kResultInvalidPath);
  Call missing_type;
  missing_type.path("/nothing").run(*rom, 7);
  EXPECT_EQ(missing_type.result, kResultPathNotFound);
  EXPECT_TRUE(missing_type.response.data.empty());
  Call stamp;
  stamp.path("/data/a.bin").run(*rom, 14);
  ASSERT_EQ(stamp.result, 0u);
  ASSERT_EQ(stamp.response.data.size(), 32u);
  EXPECT_GT(stamp.u64(8), 0u);
  EXPECT_EQ(stamp.u64(24), 1u);
  EXPECT_EQ(Call().run(*rom, 16).response.data, std::vector<std::uint8_t>(192, 0));
  EXPECT_EQ(Call().in_u64(77).run(*rom, 15).result, 0u);
}

TEST_F(FspFixture, SaveFileSystemCommandsReachTheVolume) {
  auto save = save_fs("s");
  EXPECT_EQ(Call().path("/dir").run(*save, 2).result, 0u);
  Call create;
  create.path("/dir/f").in_bytes("123456789012345", 15).run(*save, 0);  // too short for a size: empty
  EXPECT_EQ(create.result, 0u);
  Call sized;
  sized.path("/dir/g").in_u64(0).in_u64(5).run(*save, 0);
  EXPECT_EQ(sized.result, 0u);
  EXPECT_EQ(Call().path("/dir/f").path("/dir/h").run(*save, 5).result, 0u);
  EXPECT_EQ(Call().path("/dir/h").path("/dir/g").run(*save, 5).result, kResultPathExists);
  EXPECT_EQ(Call().path("/dir").path("/dir/sub").run(*save, 6).result, kResultInvalidPath);
  EXPECT_EQ(Call().path("/dir").run(*save, 3).result, kResultDirectoryNotEmpty);
  EXPECT_EQ(Call().run(*save, 10).result, 0u);
  EXPECT_EQ(test::tree(dir.file("s")), (std::vector<std::string>{"dir/", "dir/g", "dir/h"}));
  EXPECT_EQ(Call().path("/").run(*save, 13).result, 0u);
  EXPECT_EQ(Call().run(*save, 10).result, 0u);
  EXPECT_TRUE(test::tree(dir.file("s")).empty());

  auto limited = make_filesystem(std::make_shared<Volume>(dir.file("q"), true, false, 100), "save:q");
  EXPECT_EQ(Call().path("/f").in_u64(0).in_u64(30).run(*limited, 0).result, 0u);
  EXPECT_EQ(Call().path("/").run(*limited, 12).u64(0), 100u);
  EXPECT_EQ(Call().path("/").run(*limited, 11).u64(0), 70u);
  EXPECT_EQ(Call().path("/g").in_u64(0).in_u64(300).run(*limited, 0).result, 0u);
  EXPECT_EQ(Call().path("/").run(*limited, 11).u64(0), 0u);
}

TEST_F(FspFixture, OpenDirectoryHandsOutRecordsOnce) {
  write_file(dir.file("romfs") + "/b", "0123456789");
  stdfs::create_directories(dir.file("romfs") + "/a");
  auto rom = open_romfs();
  ASSERT_TRUE(rom);
  const std::int64_t dirs_before = gauge("fs.open_dirs");
  Call open;
  open.path("/").in_u32(3).run(*rom, 9);
  ASSERT_EQ(open.result, 0u);
  ASSERT_EQ(open.response.objects.size(), 1u);
  auto d = open.response.objects[0];
  EXPECT_EQ(gauge("fs.open_dirs"), dirs_before + 1);

  std::vector<std::uint8_t> small(783, 0xEE);
  Call too_small;
  too_small.out(small).run(*d, 0);
  EXPECT_EQ(too_small.u64(0), 0u);

  std::vector<std::uint8_t> buffer(1568, 0xEE);
  Call read;
  read.out(buffer).run(*d, 0);
  ASSERT_EQ(read.result, 0u);
  EXPECT_EQ(read.u64(0), 2u);
  EXPECT_STREQ(reinterpret_cast<const char*>(buffer.data()), "a");
  EXPECT_EQ(buffer[772], 0);
  std::int64_t size = -1;
  std::memcpy(&size, buffer.data() + 776, 8);
  EXPECT_EQ(size, 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(buffer.data() + 784), "b");
  EXPECT_EQ(buffer[784 + 772], 1);
  std::memcpy(&size, buffer.data() + 784 + 776, 8);
  EXPECT_EQ(size, 10);
  EXPECT_EQ(buffer[784 + 1], 0);
  EXPECT_EQ(buffer[784 + 770], 0);

  Call again;
  again.out(buffer).run(*d, 0);
  EXPECT_EQ(again.u64(0), 0u);
  EXPECT_EQ(Call().run(*d, 1).u64(0), 2u);
  Call no_buffer;
  no_buffer.run(*d, 0);
  EXPECT_EQ(no_buffer.result, 0u);
  EXPECT_EQ(no_buffer.u64(0), 0u);
  d.reset();
  open.response.objects.clear();
  EXPECT_EQ(gauge("fs.open_dirs"), dirs_before);

  Call files_only;
  files_only.path("/").in_u32(2).run(*rom, 9);
  EXPECT_EQ(Call().run(*files_only.response.objects[0], 1).u64(0), 1u);
  Call none;
  none.path("/").run(*rom, 9);  // no filter word: filter 0 keeps nothing
  EXPECT_EQ(Call().run(*none.response.objects[0], 1).u64(0), 0u);
  EXPECT_EQ(Call().path("/b").in_u32(3).run(*rom, 9).result, kResultPathNotFound);
}

TEST(OpenDirectory, LongNamesAreCutAndUnwritableBuffersRefused) {
  DirItem item;
  item.name = std::string(800, 'n');
  item.size = 4;
  auto d = make_dir({item, item});
  std::vector<std::uint8_t> buffer(784, 0xEE);
  Call read;
  read.out(buffer).run(*d, 0);
  ASSERT_EQ(read.u64(0), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data())), std::string(768, 'n'));
  EXPECT_EQ(buffer[768], 0);

  void* page = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  Call ro;
  ro.request.b_buffers.push_back({reinterpret_cast<std::uint64_t>(page), 4096});
  ro.run(*d, 0);
  EXPECT_EQ(ro.result, 0u);
  EXPECT_EQ(ro.u64(0), 0u);
  ::munmap(page, 4096);
  // The entry that could not be written is still handed out.
  Call last;
  last.out(buffer).run(*d, 0);
  EXPECT_EQ(last.u64(0), 1u);
}

TEST_F(FspFixture, OpenFilesCountReadsAndLogTheFirstSizes) {
  write_file(dir.file("romfs") + "/data.bin", std::string(50, 'x'));
  auto rom = open_romfs();
  ASSERT_TRUE(rom);
  const std::int64_t files_before = gauge("fs.open_files");
  Call failed;
  failed.path("/missing").in_u32(1).run(*rom, 8);
  EXPECT_EQ(failed.result, kResultPathNotFound);
  EXPECT_EQ(gauge("fs.open_files"), files_before);

  Call open;
  open.path("/data.bin").in_u32(1).run(*rom, 8);
  ASSERT_EQ(open.result, 0u);
  auto file = open.response.objects[0];
  open.response.objects.clear();
  EXPECT_EQ(gauge("fs.open_files"), files_before + 1);

  const std::int64_t read_before = gauge("fs.bytes_read");
  std::vector<std::uint8_t> buffer(100, 0);
  Call read;
  read.in_u64(0).in_u64(40).in_u64(100).out(buffer).run(*file, 0);
  ASSERT_EQ(read.result, 0u);
  EXPECT_EQ(read.u64(0), 10u);
  EXPECT_EQ(gauge("fs.bytes_read"), read_before + 10);
  Call empty;
  empty.in_u64(0).in_u64(0).in_u64(0).run(*file, 0);
  EXPECT_EQ(empty.result, 0u);
  EXPECT_EQ(empty.u64(0), 0u);
  EXPECT_EQ(Call().in_u64(0).in_u64(0).in_u64(5).run(*file, 0).result, kResultInvalidPath);
  EXPECT_EQ(Call().in_u64(0).in_u64(0).in_u64(~0ull).out(buffer).run(*file, 0).result, kResultOutOfRange);
  EXPECT_EQ(Call().in_u64(0).in_u64(~0ull).in_u64(1).out(buffer).run(*file, 0).result, kResultOutOfRange);
  EXPECT_EQ(Call().in_u64(0).in_u64(0).in_u64(1).in_buffer("x", 1).run(*file, 1).result, kResultNotWritable);
  EXPECT_EQ(Call().run(*file, 5).response.data, std::vector<std::uint8_t>(64, 0));

  LogCapture log;
  for (int i = 0; i < 41; ++i) {
    Call size;
    size.run(*file, 4);
    ASSERT_EQ(size.u64(0), 50u);
  }
  EXPECT_EQ(log.matching("getsize #").size(), 40u);
  EXPECT_EQ(log.matching("getsize #39 /data.bin = 50").size(), 1u);
  EXPECT_TRUE(log.matching("getsize #40").empty());

  file.reset();
  EXPECT_EQ(gauge("fs.open_files"), files_before);
}

TEST_F(FspFixture, WritesThroughASaveFile) {
  auto save = save_fs("s");
  ASSERT_EQ(Call().path("/f").in_u64(0).in_u64(4).run(*save, 0).result, 0u);
  Call open;
  open.path("/f").in_u32(kOpenRead | kOpenWrite).run(*save, 8);
  ASSERT_EQ(open.result, 0u);
  auto file = open.response.objects[0];
  EXPECT_EQ(Call().in_u32(1).in_u32(0).in_u64(0).in_u64(4).in_buffer("abcd", 4).run(*file, 1).result, 0u);
  EXPECT_EQ(Call().in_u32(0).in_u32(0).in_u64(2).in_u64(4).in_buffer("abcd", 4).run(*file, 1).result, kResultWritePastEnd);
  EXPECT_EQ(Call().in_u32(0).in_u32(0).in_u64(0).in_u64(8).in_buffer("abcd", 4).run(*file, 1).result, kResultInvalidPath);
  EXPECT_EQ(Call().in_u64(6).run(*file, 3).result, 0u);
  EXPECT_EQ(Call().run(*file, 2).result, 0u);
  EXPECT_EQ(Call().run(*file, 4).u64(0), 6u);
  ASSERT_EQ(Call().run(*save, 10).result, 0u);
  EXPECT_EQ(read_all(dir.file("s") + "/f"), std::string("abcd\0\0", 6));
}

TEST_F(FspFixture, MultiCommitStopsAtTheFirstFailure) {
  auto manager_call = Call();
  manager_call.run(*fsp, 1200);
  ASSERT_EQ(manager_call.response.objects.size(), 1u);
  auto manager = manager_call.response.objects[0];
  EXPECT_EQ(Call().run(*manager, 2).result, 0u);  // empty list
  EXPECT_EQ(Call().run(*manager, 1).result, 0u);  // nothing to add

  auto first = save_fs("one");
  auto second = save_fs("two");
  ASSERT_EQ(Call().path("/a").run(*first, 0).result, 0u);
  ASSERT_EQ(Call().path("/b").run(*second, 0).result, 0u);
  // The second cannot write its journal.
  const std::string journal = dir.file("two") + ".journal." + std::to_string(::getpid());
  stdfs::create_directories(journal + "/in_the_way");
  EXPECT_EQ(Call().object(first).run(*manager, 1).result, 0u);
  EXPECT_EQ(Call().object(second).run(*manager, 1).result, 0u);
  EXPECT_EQ(Call().run(*manager, 2).result, kResultHostFailure);
  EXPECT_TRUE(stdfs::exists(dir.file("one") + "/a"));
  EXPECT_FALSE(stdfs::exists(dir.file("two") + "/b"));
  stdfs::remove_all(journal);
  EXPECT_EQ(Call().run(*manager, 2).result, 0u);
  EXPECT_TRUE(stdfs::exists(dir.file("two") + "/b"));
}

}  // namespace
}  // namespace vexa::services::fs
