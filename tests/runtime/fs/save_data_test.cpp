#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "config/settings.h"
#include "fs/fs_results.h"
#include "fs/fsp_service.h"
#include "fs/save_data.h"
#include "fs_test_support.h"
#include "title/title_config.h"

namespace vexa::services::fs {
namespace {

namespace stdfs = std::filesystem;

using test::Call;
using test::write_file;

constexpr std::uint64_t kProgram = 0x0100000000010000ull;
constexpr std::uint64_t kOther = 0x01000000000200AAull;
constexpr std::array<std::uint8_t, 16> kUser = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
constexpr std::array<std::uint8_t, 16> kStranger = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
const std::string kUserFolder = "account/000102030405060708090a0b0c0d0e0f";

// The guest's 64-byte attribute for the key's fields.
using Attr = SaveKey;

std::vector<std::uint8_t> bytes(const Attr& k) {
  std::vector<std::uint8_t> a(64, 0);
  std::memcpy(a.data(), &k.program_id, 8);
  std::memcpy(a.data() + 8, k.user_id.data(), 16);
  std::memcpy(a.data() + 24, &k.system_save_id, 8);
  a[32] = k.type;
  a[33] = k.rank;
  std::memcpy(a.data() + 34, &k.index, 2);
  a[40] = 0x5A;  // travels only in the raw attribute
  return a;
}
SaveKey key_of(const Attr& k) { return save_key_from_attribute(bytes(k).data()); }

Attr account(std::array<std::uint8_t, 16> user = kUser) { return {0, user, 0, 1, 0, 0}; }
Attr of_type(std::uint8_t type, std::uint16_t index = 0) { return {0, {}, 0, type, 0, index}; }

std::uint64_t le64(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint64_t v = 0;
  std::memcpy(&v, b.data() + at, 8);
  return v;
}

struct SaveDataFixture : ::testing::Test {
  TempDir dir;
  std::shared_ptr<ipc::Service> fsp = make_fsp();
  std::string root = dir.file("saves");

  void SetUp() override {
    ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    config::clear();
    config::set("fs", "save_dir", root.c_str());
    config::set("title", "program_id", "0x0100000000010000");
    config::set("title", "account_save_size", "0x100000");
    config::set("title", "account_save_journal", "0x80000");
    config::set("title", "device_save_size", "0x40000");
    config::set("title", "device_save_journal", "0x20000");
    config::set("title", "save_owner_id", "0x77");
    // Bytes 00..0F in the guest's (little-endian) order.
    config::set("account", "uid", "07060504030201000f0e0d0c0b0a0908");
    title::reload_config();
    reset_fs();
  }
  void TearDown() override {
    reset_fs();
    config::clear();
    title::reload_config();
  }
  void reload(const char* section, const char* key, const char* value) {
    config::set(section, key, value);
    title::reload_config();
  }

  Call create(const Attr& a, std::int64_t size, std::int64_t journal, std::uint64_t owner, std::size_t length = 144) {
    Call c;
    std::vector<std::uint8_t> in(length, 0);
    const auto raw = bytes(a);
    std::memcpy(in.data(), raw.data(), std::min<std::size_t>(64, length));
    if (length >= 80) {
      std::memcpy(in.data() + 64, &size, 8);
      std::memcpy(in.data() + 72, &journal, 8);
    }
    if (length >= 96) std::memcpy(in.data() + 88, &owner, 8);
    c.in_bytes(in.data(), in.size()).run(*fsp, 22);
    return c;
  }
  Call open(const Attr& a, std::uint8_t space = 1, std::uint32_t command = 51) {
    Call c;
    const auto raw = bytes(a);
    c.in_u8(space).in_zeros(7).in_bytes(raw.data(), raw.size()).run(*fsp, command);
    return c;
  }
  std::shared_ptr<ipc::Service> opened(const Attr& a, std::uint32_t command = 51) {
    Call c = open(a, 1, command);
    EXPECT_EQ(c.result, 0u);
    return c.response.objects.empty() ? nullptr : c.response.objects[0];
  }
  std::string meta_text(const std::string& folder) { return read_all(root + "/" + folder + ".meta"); }
};

TEST_F(SaveDataFixture, FoldersByTypeAndProgram) {
  struct Case {
    Attr attr;
    std::string folder;
  } cases[] = {
      {account(), kUserFolder},
      {{kProgram, kUser, 0, 1, 0, 0}, kUserFolder},
      {{kOther, kUser, 0, 1, 0, 0}, "app01000000000200aa/" + kUserFolder},
      {{0, kUser, 0x8000000000000123ull, 0, 0, 0}, "system/8000000000000123"},
      {{0, {}, 0x42, 6, 0, 0}, "system/0000000000000042"},
      {of_type(2), "bcat"},
      {of_type(3), "device"},
      {of_type(4, 7), "temporary/7"},
      {of_type(9, 7), "temporary/7"},
      {of_type(5, 65535), "cache/65535"},
      {{kOther, {}, 0, 3, 0, 0}, "app01000000000200aa/device"},
  };
  for (const auto& c : cases) EXPECT_EQ(save_data_host_path(key_of(c.attr)), c.folder);
  EXPECT_EQ(save_host_path(kUserFolder), root + "/" + kUserFolder);
  EXPECT_EQ(save_meta_path(kUserFolder), root + "/" + kUserFolder + ".meta");
  // The raw attribute keeps the 0 the guest sent.
  EXPECT_EQ(key_of(account()).program_id, kProgram);
  const auto raw = key_of(account()).attr_raw;
  EXPECT_EQ(le64(std::vector<std::uint8_t>(raw.begin(), raw.end()), 0), 0u);
}

TEST_F(SaveDataFixture, IdsMatchAnIndependentHash) {
  // Values from a separate Python FNV-1a with the same offset basis.
  EXPECT_EQ(save_data_id(kUserFolder), 0x3b1065b8e38ca315ull);
  EXPECT_EQ(save_data_id("device"), 0x2f406a1e39183b69ull);
  EXPECT_EQ(save_data_id("cache/0"), 0x6ef8299f64283968ull);
  EXPECT_EQ(save_data_id(""), 0x14650FB0739D0383ull);
}

TEST_F(SaveDataFixture, CreateWritesMetaBesideTheFolder) {
  LogCapture log;
  Call c = create(account(), 0x1000, 0x800, 0x1F);
  ASSERT_EQ(c.result, 0u);
  EXPECT_TRUE(stdfs::is_directory(root + "/" + kUserFolder));
  std::string attr_hex;
  for (std::uint8_t b : bytes(account())) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", b);
    attr_hex += two;
  }
  ASSERT_EQ(attr_hex.size(), 128u);
  EXPECT_EQ(meta_text(kUserFolder), "size=4096\njournal=2048\nowner=1f\nattr=" + attr_hex + "\n");
  EXPECT_FALSE(stdfs::exists(root + "/" + kUserFolder + ".meta.tmp"));
  const SaveMeta m = read_save_meta(kUserFolder);
  EXPECT_TRUE(m.loaded);
  EXPECT_EQ(m.owner, 0x1Fu);
  EXPECT_EQ(m.size, 4096);
  EXPECT_EQ(m.journal, 2048);
  EXPECT_EQ(m.attr, attr_hex);
  EXPECT_EQ(log.count("save data created: " + kUserFolder + " (4096 bytes, journal 2048)"), 1u);

  // Folder and meta present: exists; the applet helper then reports an old save.
  EXPECT_EQ(create(account(), 1, 1, 1).result, kResultPathExists);
  const EnsureResult again = ensure_account_save(kUser);
  EXPECT_EQ(again.result, 0u);
  EXPECT_FALSE(again.created);
  EXPECT_EQ(read_save_meta(kUserFolder).size, 4096);
  const SaveSizeResult size = get_account_save_size(kUser);
  EXPECT_EQ(size.result, 0u);
  EXPECT_EQ(size.size, 4096);
  EXPECT_EQ(size.journal, 2048);
  EXPECT_EQ(get_account_save_size(kStranger).result, kResultNotFound);

  const EnsureResult fresh = ensure_account_save(kStranger);
  EXPECT_EQ(fresh.result, 0u);
  EXPECT_TRUE(fresh.created);
  const SaveMeta s = read_save_meta("account/09090909090909090909090909090909");
  EXPECT_EQ(s.size, 0x100000);
  EXPECT_EQ(s.journal, 0x80000);
  EXPECT_EQ(s.owner, 0x77u);  // the title's owner when none is given
}

TEST_F(SaveDataFixture, CreateEdgeCases) {
  // A folder without meta file counts as absent; creating it writes the meta.
  stdfs::create_directories(root + "/device");
  write_file(root + "/device/game.bin", "keep");
  EXPECT_FALSE(save_dir_exists("device"));
  EXPECT_EQ(create(of_type(3), 10, 5, 0).result, 0u);
  EXPECT_TRUE(save_dir_exists("device"));
  EXPECT_EQ(read_save_meta("device").owner, 0x77u);
  EXPECT_EQ(read_all(root + "/device/game.bin"), "keep");

  // Too short: nothing happens.
  EXPECT_EQ(create(of_type(5), 10, 5, 0, 143).result, kResultInvalidPath);
  EXPECT_FALSE(stdfs::exists(root + "/cache"));
  Call sys;
  const auto raw = bytes(Attr{0, {}, 0x99, 0, 0, 0});
  std::vector<std::uint8_t> in(127, 0);
  std::memcpy(in.data(), raw.data(), 64);
  sys.in_bytes(in.data(), in.size()).run(*fsp, 23);
  EXPECT_EQ(sys.result, kResultInvalidPath);
  Call sys_ok;
  in.push_back(0);
  sys_ok.in_bytes(in.data(), in.size()).run(*fsp, 23);
  EXPECT_EQ(sys_ok.result, 0u);
  EXPECT_TRUE(save_dir_exists("system/0000000000000099"));

  // A meta file that cannot be put in place: the save is absent, so the
  // create must not answer success.
  stdfs::create_directories(root + "/temporary/3.meta.tmp");
  EXPECT_EQ(create(of_type(4, 3), 10, 5, 0).result, kResultHostFailure);
  EXPECT_FALSE(save_dir_exists("temporary/3"));
  EXPECT_EQ(fs_state().save_ids.count(save_data_id("temporary/3")), 0u);
  // The folder itself cannot be made: a file is in the way.
  write_file(root + "/bcat", "x");
  EXPECT_EQ(create(of_type(2), 10, 5, 0).result, kResultHostFailure);
  EXPECT_FALSE(stdfs::exists(root + "/bcat.meta"));
}

TEST_F(SaveDataFixture, MetaReadingToleratesForeignFiles) {
  stdfs::create_directories(root + "/device");
  write_file(root + "/device.meta", "size=12\r\njournal=-3\r\nnoise\r\n\r\nowner= 1F zz\r\nattr=0102\r\nother=1\r\n");
  const SaveMeta m = read_save_meta("device");
  EXPECT_TRUE(m.loaded);
  EXPECT_EQ(m.size, 12);
  EXPECT_EQ(m.journal, -3);
  EXPECT_EQ(m.owner, 0x1Fu);
  EXPECT_EQ(m.attr, "0102");
  const auto attr = decode_save_attribute(m.attr);
  EXPECT_EQ(attr[0], 1);
  EXPECT_EQ(attr[1], 2);
  EXPECT_EQ(attr[2], 0);
  EXPECT_EQ(decode_save_attribute(std::string(300, 'f'))[63], 0xFF);
  EXPECT_EQ(decode_save_attribute("a")[0], 0x0A);

  write_file(root + "/x.meta", "size=99999999999999999999999\n");
  EXPECT_EQ(read_save_meta("x").size, INT64_MAX);
  const SaveMeta missing = read_save_meta("nothing");
  EXPECT_FALSE(missing.loaded);
  EXPECT_EQ(missing.size, 0);
  EXPECT_TRUE(missing.attr.empty());
}

TEST_F(SaveDataFixture, DeleteExtendAndCacheSize) {
  ASSERT_EQ(create(of_type(3), 100, 50, 0x1F).result, 0u);
  write_file(root + "/device/a/b", "data");
  const std::uint64_t id = save_data_id("device");

  // Extending never shrinks; only the meta file changes.
  EXPECT_EQ(Call().in_u64(1).in_u64(id).in_u64(10).in_u64(500).run(*fsp, 32).result, 0u);
  SaveMeta m = read_save_meta("device");
  EXPECT_EQ(m.size, 100);
  EXPECT_EQ(m.journal, 500);
  EXPECT_EQ(m.owner, 0x1Fu);
  EXPECT_EQ(m.attr.size(), 128u);
  EXPECT_EQ(Call().in_u64(1).in_u64(id).in_u64(1000).run(*fsp, 32).result, 0u);
  EXPECT_EQ(read_save_meta("device").size, 1000);
  EXPECT_EQ(read_save_meta("device").journal, 500);
  EXPECT_EQ(Call().in_u64(1).in_u64(12345).in_u64(1000).run(*fsp, 32).result, kResultNotFound);

  // Delete by id: folder with contents and meta go, the id stays known.
  EXPECT_EQ(Call().in_u64(1).in_u64(id).run(*fsp, 25).result, 0u);
  EXPECT_FALSE(stdfs::exists(root + "/device"));
  EXPECT_FALSE(stdfs::exists(root + "/device.meta"));
  EXPECT_EQ(Call().in_u64(1).in_u64(id).run(*fsp, 25).result, 0u);
  EXPECT_EQ(Call().in_u64(1).in_u64(777).run(*fsp, 25).result, kResultNotFound);
  EXPECT_EQ(Call().in_u64(1).run(*fsp, 25).result, kResultNotFound);

  // Delete by attribute.
  ASSERT_EQ(create(of_type(4, 2), 1, 1, 0).result, 0u);
  auto del = [&](const Attr& a, std::size_t length) {
    Call c;
    const auto raw = bytes(a);
    c.in_u8(0).in_zeros(7).in_bytes(raw.data(), length - 8).run(*fsp, 28);
    return c.result;
  };
  EXPECT_EQ(del(of_type(4, 2), 71), kResultInvalidPath);
  EXPECT_TRUE(save_dir_exists("temporary/2"));
  EXPECT_EQ(del(of_type(4, 2), 72), 0u);
  EXPECT_FALSE(stdfs::exists(root + "/temporary/2"));
  EXPECT_FALSE(stdfs::exists(root + "/temporary/2.meta"));
  EXPECT_EQ(del(of_type(4, 2), 72), kResultNotFound);

  // Cache storage size: the configured size twice, only for an existing cache.
  EXPECT_EQ(Call().in_u8(1).in_u8(0).run(*fsp, 34).result, kResultNotFound);
  ASSERT_EQ(create(of_type(5, 1), 5, 5, 0).result, 0u);
  Call size;
  size.in_u8(1).in_u8(0).run(*fsp, 34);
  ASSERT_EQ(size.result, 0u);
  EXPECT_EQ(size.u64(0), 0x10000000u);
  EXPECT_EQ(size.u64(8), 0x10000000u);
  reload("title", "cache_storage_size", "4096");
  Call configured;
  configured.in_u8(1).in_u8(0).run(*fsp, 34);
  EXPECT_EQ(configured.u64(0), 4096u);
  EXPECT_EQ(Call().in_u8(1).run(*fsp, 34).result, kResultNotFound);  // short: index 0
}

TEST_F(SaveDataFixture, OpeningCreatesOnlyTheExpectedSaves) {
  LogCapture log;
  Call own = open(account());
  ASSERT_EQ(own.result, 0u);
  ASSERT_EQ(own.response.objects.size(), 1u);
  EXPECT_EQ(log.count("OpenSaveDataFileSystem " + kUserFolder +
                      ": creating the account save data of the starting user"),
            1u);
  EXPECT_EQ(read_save_meta(kUserFolder).size, 0x100000);
  EXPECT_EQ(read_save_meta(kUserFolder).owner, 0x77u);
  // The program id the guest left 0 is put in the stored attribute.
  const auto stored = decode_save_attribute(read_save_meta(kUserFolder).attr);
  EXPECT_EQ(le64(std::vector<std::uint8_t>(stored.begin(), stored.end()), 0), kProgram);
  EXPECT_EQ(stored[32], 1);
  EXPECT_EQ(fs_state().save_ids[save_data_id(kUserFolder)], kUserFolder);

  Call stranger = open(account(kStranger));
  EXPECT_EQ(stranger.result, kResultNotFound);
  EXPECT_TRUE(stranger.response.objects.empty());
  EXPECT_EQ(log.count("OpenSaveDataFileSystem account/09090909090909090909090909090909: no such save data"), 1u);
  EXPECT_FALSE(stdfs::exists(root + "/account/09090909090909090909090909090909"));

  // Never created on open: system, temporary, bcat.
  for (const Attr& a : {Attr{0, {}, 0x10, 0, 0, 0}, of_type(4), of_type(2)})
    EXPECT_EQ(open(a, 0, 52).result, kResultNotFound);

  reload("title", "device_save_size", "0");
  EXPECT_EQ(open(of_type(3)).result, kResultNotFound);
  EXPECT_FALSE(stdfs::exists(root + "/device"));
  reload("title", "device_save_size", "0x40000");
  EXPECT_EQ(open(of_type(3)).result, 0u);
  EXPECT_EQ(read_save_meta("device").size, 0x40000);
  EXPECT_EQ(read_save_meta("device").journal, 0x20000);

  EXPECT_EQ(open(of_type(5)).result, 0u);
  EXPECT_EQ(log.count("OpenSaveDataFileSystem cache/0: creating the cache storage (0x10000000 bytes)"), 1u);
  EXPECT_EQ(read_save_meta("cache/0").size, 0x10000000);
  EXPECT_EQ(read_save_meta("cache/0").journal, 0x10000000);

  // The SD card spaces answer even for an existing save; others all reach it.
  for (std::uint8_t space : {2, 4}) EXPECT_EQ(open(of_type(3), space).result, kResultSdCardAbsent);
  for (std::uint8_t space : {0, 1, 3}) EXPECT_EQ(open(of_type(3), space).result, 0u) << int(space);

  // Input too short for space id and attribute.
  for (std::uint32_t command : {51u, 52u, 53u}) {
    Call short_in;
    short_in.in_zeros(71).run(*fsp, command);
    EXPECT_EQ(short_in.result, kResultInvalidPath);
  }
  // A created system save opens through command 52.
  Call sys;
  const auto raw = bytes(Attr{0, {}, 0x10, 0, 0, 0});
  std::vector<std::uint8_t> in(128, 0);
  std::memcpy(in.data(), raw.data(), 64);
  sys.in_bytes(in.data(), in.size()).run(*fsp, 23);
  ASSERT_EQ(sys.result, 0u);
  EXPECT_EQ(open(Attr{0, {}, 0x10, 0, 0, 0}, 0, 52).result, 0u);
}

TEST_F(SaveDataFixture, WritableOpensShareOneVolume) {
  ASSERT_EQ(create(of_type(3), 1 << 20, 1 << 20, 0).result, 0u);
  auto first = opened(of_type(3));
  std::weak_ptr<Volume> shared = fs_state().open_volumes["device"];
  ASSERT_FALSE(shared.expired());
  EXPECT_EQ(shared.lock()->quota, 1u << 20);
  const long holders = shared.use_count();  // the first object alone
  auto second = opened(of_type(3));
  EXPECT_EQ(fs_state().open_volumes["device"].lock(), shared.lock());
  EXPECT_EQ(shared.use_count(), 2 * holders);  // each object holds it the same way
  // A read-only open builds its own and leaves the shared one alone.
  auto reader = opened(of_type(3), 53);
  EXPECT_EQ(shared.use_count(), 2 * holders);  // each object holds it the same way
  EXPECT_EQ(fs_state().open_volumes["device"].lock(), shared.lock());

  // A file written and committed through one object.
  const std::string text = "hello";
  EXPECT_EQ(Call().path("/f").in_u32(0).in_u32(0).in_u64(0).run(*first, 0).result, 0u);
  Call file;
  file.path("/f").in_u32(6).run(*first, 8);
  ASSERT_EQ(file.result, 0u);
  auto handle = file.response.objects.at(0);
  EXPECT_EQ(Call().in_u32(0).in_u32(0).in_u64(0).in_u64(text.size()).in_buffer(text.data(), text.size()).run(*handle, 1).result,
            0u);
  handle.reset();
  file.response.objects.clear();
  EXPECT_EQ(Call().run(*second, 10).result, 0u);  // the same volume commits it

  first.reset();
  second.reset();
  reader.reset();
  EXPECT_TRUE(shared.expired());
  auto again = opened(of_type(3));
  EXPECT_NE(fs_state().open_volumes["device"].lock().get(), nullptr);
  EXPECT_EQ(read_all(root + "/device/f"), "hello");
  Call rfile;
  rfile.path("/f").in_u32(1).run(*again, 8);
  ASSERT_EQ(rfile.result, 0u);
  std::vector<std::uint8_t> buffer(5, 0);
  Call read;
  read.in_u32(0).in_u32(0).in_u64(0).in_u64(5).out(buffer).run(*rfile.response.objects.at(0), 0);
  EXPECT_EQ(read.result, 0u);
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "hello");
}

struct InfoFixture : SaveDataFixture {
  std::shared_ptr<ipc::Service> reader(std::uint32_t command = 60, std::vector<std::uint8_t> input = {}) {
    Call c;
    c.in_bytes(input.data(), input.size()).run(*fsp, command);
    EXPECT_EQ(c.result, 0u);
    return c.response.objects.empty() ? nullptr : c.response.objects[0];
  }
  std::vector<std::uint8_t> read_records(ipc::Service& r, std::size_t size, std::uint64_t* count) {
    std::vector<std::uint8_t> buffer(size, 0xEE);
    Call c;
    c.out(buffer).run(r, 0);
    EXPECT_EQ(c.result, 0u);
    *count = c.u64(0);
    return buffer;
  }
  std::vector<std::string> listed(std::uint32_t command = 60, std::vector<std::uint8_t> input = {}) {
    auto r = reader(command, input);
    std::vector<std::string> ids;
    std::uint64_t n = 0;
    auto records = read_records(*r, 96 * 16, &n);
    for (std::uint64_t i = 0; i < n; ++i) {
      const auto id = le64(records, i * 96);
      ids.push_back(fs_state().save_ids.count(id) ? fs_state().save_ids[id] : "?");
    }
    return ids;
  }
};

TEST_F(InfoFixture, ListsSavesInByteOrderWithTheirFields) {
  ASSERT_EQ(open(of_type(5)).result, 0u);
  ASSERT_EQ(create(Attr{0, kUser, 0, 1, 3, 0}, 0x1234, 0x10, 0).result, 0u);
  reset_fs();  // the ids come back through the reader
  auto r = reader();
  std::uint64_t n = 0;
  auto records = read_records(*r, 96 * 3, &n);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(le64(records, 0), save_data_id(kUserFolder));
  EXPECT_EQ(le64(records, 96), save_data_id("cache/0"));
  EXPECT_EQ(records[8], 1);
  EXPECT_EQ(records[9], 1);
  EXPECT_EQ(std::vector<std::uint8_t>(records.begin() + 16, records.begin() + 32),
            std::vector<std::uint8_t>(kUser.begin(), kUser.end()));
  EXPECT_EQ(le64(records, 40), 0u);  // the attribute as the guest sent it
  EXPECT_EQ(le64(records, 48), 0x1234u);
  EXPECT_EQ(records[58], 3);
  EXPECT_EQ(std::vector<std::uint8_t>(records.begin() + 59, records.begin() + 96), std::vector<std::uint8_t>(37, 0));
  EXPECT_EQ(records[96 + 9], 5);
  EXPECT_EQ(le64(records, 96 + 40), kProgram);
  EXPECT_EQ(le64(records, 96 + 48), 0x10000000u);
  EXPECT_EQ(records[192], 0xEE);  // nothing past the records
  EXPECT_EQ(fs_state().save_ids[save_data_id("cache/0")], "cache/0");
}

TEST_F(InfoFixture, ReadsInBufferSizedBatches) {
  for (std::uint16_t i = 0; i < 5; ++i) ASSERT_EQ(create(of_type(4, i), i, i, 0).result, 0u);
  auto r = reader();
  std::vector<std::uint64_t> counts;
  std::vector<std::uint64_t> ids;
  for (int call = 0; call < 4; ++call) {
    std::uint64_t n = 0;
    auto records = read_records(*r, 200, &n);
    counts.push_back(n);
    for (std::uint64_t i = 0; i < n; ++i) ids.push_back(le64(records, i * 96));
  }
  EXPECT_EQ(counts, (std::vector<std::uint64_t>{2, 2, 1, 0}));
  ASSERT_EQ(ids.size(), 5u);
  for (std::uint16_t i = 0; i < 5; ++i) EXPECT_EQ(ids[i], save_data_id("temporary/" + std::to_string(i)));

  // No buffer: count 0, and the cursor is not moved.
  auto fresh = reader();
  Call none;
  none.run(*fresh, 0);
  EXPECT_EQ(none.u64(0), 0u);
  std::uint64_t n = 0;
  read_records(*fresh, 96 * 5, &n);
  EXPECT_EQ(n, 5u);
}

TEST_F(InfoFixture, ListsOnlyRealSavesWhateverTheInput) {
  ASSERT_EQ(open(account()).result, 0u);
  ASSERT_EQ(open(of_type(3)).result, 0u);
  // A game file named like a meta file, inside the save and in a write area,
  // and a meta file whose folder is missing or a plain file.
  write_file(root + "/device/x.meta", "size=1\n");
  stdfs::create_directories(root + "/device/x");
  write_file(root + "/device.work.123/y.meta", "size=1\n");
  stdfs::create_directories(root + "/device.work.123/y");
  write_file(root + "/orphan.meta", "size=1\n");
  write_file(root + "/plain.meta", "size=1\n");
  write_file(root + "/plain", "");
  write_file(root + "/.meta", "");
  stdfs::create_symlink(root + "/device", root + "/linked");
  write_file(root + "/linked.meta", "size=1\n");
  const std::vector<std::string> expected = {kUserFolder, "device"};
  for (std::uint32_t command : {60u, 61u, 62u}) {
    EXPECT_EQ(listed(command), expected) << command;
    EXPECT_EQ(listed(command, std::vector<std::uint8_t>(64, 0xFF)), expected) << command;
  }
  // The game's file cannot be deleted as a save.
  EXPECT_EQ(Call().in_u64(0).in_u64(save_data_id("device/x")).run(*fsp, 25).result, kResultNotFound);
  EXPECT_EQ(read_all(root + "/device/x.meta"), "size=1\n");

  // A missing save root lists nothing.
  reload("fs", "save_dir", dir.file("none").c_str());
  EXPECT_TRUE(listed().empty());
}

TEST_F(InfoFixture, ExtraDataFromTheMetaFile) {
  ASSERT_EQ(create(Attr{0, kUser, 0, 1, 0, 0}, 0x5000, 0x600, 0x1F).result, 0u);
  const std::uint64_t id = save_data_id(kUserFolder);
  const auto attr = bytes(account());

  EXPECT_EQ(Call().in_u8(1).in_zeros(7).in_u64(999).run(*fsp, 57).result, kResultNotFound);
  EXPECT_EQ(Call().in_u8(1).in_zeros(6).run(*fsp, 57).result, kResultNotFound);  // id 0
  EXPECT_EQ(Call().in_zeros(7).run(*fsp, 58).result, kResultNotFound);

  std::vector<std::uint8_t> full(512, 0xEE);
  Call c57;
  c57.in_u8(1).in_zeros(7).in_u64(id).out(full).run(*fsp, 57);
  ASSERT_EQ(c57.result, 0u);
  EXPECT_EQ(std::vector<std::uint8_t>(full.begin(), full.begin() + 64), attr);
  EXPECT_EQ(le64(full, 64), 0x1Fu);
  EXPECT_EQ(le64(full, 88), 0x5000u);
  EXPECT_EQ(le64(full, 96), 0x600u);
  EXPECT_EQ(std::vector<std::uint8_t>(full.begin() + 72, full.begin() + 88), std::vector<std::uint8_t>(16, 0));
  EXPECT_EQ(std::vector<std::uint8_t>(full.begin() + 104, full.end()), std::vector<std::uint8_t>(408, 0));

  std::vector<std::uint8_t> backing(80, 0xEE);
  Call c58;
  c58.in_u64(id);
  c58.request.b_buffers.push_back({reinterpret_cast<std::uint64_t>(backing.data()), 64});
  c58.run(*fsp, 58);
  ASSERT_EQ(c58.result, 0u);
  EXPECT_EQ(std::vector<std::uint8_t>(backing.begin(), backing.begin() + 64), attr);
  EXPECT_EQ(std::vector<std::uint8_t>(backing.begin() + 64, backing.end()), std::vector<std::uint8_t>(16, 0xEE));
  // A C buffer when there is no B buffer; none at all writes nothing.
  std::vector<std::uint8_t> c_buf(512, 0);
  Call via_c;
  via_c.in_u64(id);
  via_c.request.c_buffers.push_back({reinterpret_cast<std::uint64_t>(c_buf.data()), c_buf.size()});
  via_c.run(*fsp, 58);
  EXPECT_EQ(le64(c_buf, 88), 0x5000u);
  EXPECT_EQ(Call().in_u64(id).run(*fsp, 58).result, 0u);
  for (std::uint32_t command : {59u, 66u}) EXPECT_EQ(Call().run(*fsp, command).result, 0u);

  // After a reset an id is known again only through a reader, open or creation.
  reset_fs();
  EXPECT_EQ(Call().in_u64(id).run(*fsp, 58).result, kResultNotFound);
  ASSERT_EQ(Call().run(*fsp, 60).result, 0u);
  EXPECT_EQ(Call().in_u64(id).run(*fsp, 58).result, 0u);
}

}  // namespace
}  // namespace vexa::services::fs
