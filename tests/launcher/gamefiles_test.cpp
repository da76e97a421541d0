// The dump check, the .nup reader and import, and the game files' build ids
// and folders, on real folders and packages written by nup_writer.py.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>

#include "gamefiles/dump_check.h"
#include "gamefiles/nup_format.h"
#include "gamefiles/nup_import.h"
#include "launcher_fixture.h"
#include "paths/paths.h"
#include "settings/launcher_settings.h"

namespace launcher_test {
namespace {

using tsr_launcher::Config;
using tsr_launcher::Json;
using tsr_launcher::Outcome;
namespace dump = tsr_launcher::dump;
namespace nup = tsr_launcher::nup;

constexpr const char* kBuildB = "FEDCBA9876543210FEDCBA9876543210FEDCBA98";

class GameFilesTest : public LauncherTest {
 protected:
  void SetUp() override {
    LauncherTest::SetUp();
    repo = make_repo(root / "repo");
    Config c;
    c.repo_dir = repo.string();
    ASSERT_EQ(tsr_launcher::settings::save_launcher_settings(app, c), std::nullopt);
    // Free space unknown: the check is skipped unless a test sets a figure.
    app.free_space_probe = [](const fs::path&) { return std::optional<std::uint64_t>(); };
  }
  void TearDown() override {
    app.detach_shell();
    LauncherTest::TearDown();
  }
  void supported(const std::string& text) { write_text(repo / "tsr" / "supported_builds.txt", text); }
  Config config() { return tsr_launcher::settings::load_launcher_settings(app); }
  void set_dump_dir(const std::string& dir) {
    Config c = config();
    c.dump_dir = dir;
    ASSERT_EQ(tsr_launcher::settings::save_launcher_settings(app, c), std::nullopt);
  }
  static std::string err(const Outcome& o) { return o.ok ? "<answered " + o.value.dump() + ">" : o.error; }

  // Writes a package from a description through nup_writer.py.
  fs::path nup(const Json& description, const std::string& name = "game.nup") {
    const fs::path desc = root / (name + ".json");
    write_text(desc, description.dump());
    const fs::path out = root / name;
    const std::string cmd = "python3 " NUP_WRITER " '" + desc.string() + "' '" + out.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return out;
  }
  std::variant<nup::Index, std::string> index_of(const fs::path& p) {
    const int fd = ::open(p.c_str(), O_RDONLY);
    auto r = nup::read_nup_index(fd);
    ::close(fd);
    return r;
  }
  std::string index_error(const Json& description) {
    auto r = index_of(nup(description));
    return r.index() == 1 ? std::get<1>(r) : "<read>";
  }
  fs::path unpack() const { return repo / "game" / "nup_dump"; }
  Outcome import(const fs::path& p) { return call("import_nup", {{"path", p.string()}}); }

  fs::path repo;
};

// A package with one title of each given kind: title i has root folder 2i,
// ExeFS 2i (holding "main") and RomFS 2i+1 (holding "data.bin").
Json titles_package(const std::vector<int>& kinds) {
  Json titles = Json::array(), folders = Json::array(), files = Json::array();
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    const std::uint32_t f = static_cast<std::uint32_t>(2 * i);
    titles.push_back({{"id", 0x0100ABCD00000000ull + 0x1000 + i}, {"root", f}, {"exefs", f}, {"romfs", f + 1},
                      {"version", 65536 * (i + 1)}, {"kind", kinds[i]}});
  }
  const std::uint32_t folder_count = static_cast<std::uint32_t>(2 * kinds.size());
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    folders.push_back({{"name", ""}, {"entries", Json::array({folder_count + 2 * i})}});
    folders.push_back({{"name", ""}, {"entries", Json::array({folder_count + 2 * i + 1})}});
    files.push_back({{"name", "main"}, {"data", "exe-" + std::to_string(i)}});
    files.push_back({{"name", "data.bin"}, {"data", "rom-" + std::to_string(i)}});
  }
  return {{"titles", titles}, {"folders", folders}, {"files", files}};
}

// ---- Dump check ------------------------------------------------------------

TEST_F(GameFilesTest, CandidatesAreTriedNewestUpdateFirst) {
  const fs::path d = root / "dump";
  make_dump(d / "updates" / "131072");
  make_dump(d / "updates" / "65536");
  fs::create_directories(d / "updates" / "beta");
  fs::create_directories(d / "updates" / "10");
  auto r = dump::check_game_files("  " + d.string() + " ", {});
  ASSERT_TRUE(r.chosen);
  EXPECT_EQ(r.path, d.string());
  std::vector<std::string> order;
  for (const auto& c : r.candidates) order.push_back(c.version);
  EXPECT_EQ(order, (std::vector<std::string>{"131072", "65536", "10", "beta"}));
  EXPECT_EQ(r.chosen->version, "131072");

  std::vector<std::string> names = {"beta", "+7", "alpha", "18446744073709551616", "7", "300"};
  dump::sort_update_names(names);
  EXPECT_EQ(names, (std::vector<std::string>{"300", "+7", "7", "beta", "alpha", "18446744073709551616"}));

  // An update without RomFS fails "romfs/", so the usable base wins.
  const fs::path e = root / "dump2";
  make_dump(e / "updates" / "65536", kBuildA, false);
  make_dump(e / "base");
  auto r2 = dump::check_game_files(e.string(), {});
  ASSERT_TRUE(r2.chosen);
  EXPECT_EQ(r2.chosen->kind, "base");
  EXPECT_FALSE(r2.candidates[0].checks[5].ok);
  EXPECT_EQ(r2.candidates[0].checks[5].label, "romfs/");
}

TEST_F(GameFilesTest, SupportedBuildsFile) {
  const auto builds = dump::parse_supported_builds(
      "# builds\n"
      "0123456789abcdef0123456789abcdef01234567 1.0.2 extra\r\n"
      "0123456789ABCDEF0123456789ABCDEF0123456 short\n"
      "0123456789ABCDEF0123456789ABCDEF012345678 long\n"
      "  FEDCBA9876543210FEDCBA9876543210FEDCBA98   # no version\n"
      "G123456789ABCDEF0123456789ABCDEF01234567 nothex\n");
  ASSERT_EQ(builds.size(), 2u);
  EXPECT_EQ(builds[0].build_id, kBuildA);
  EXPECT_EQ(builds[0].version, "1.0.2");
  EXPECT_EQ(builds[1].build_id, kBuildB);
  EXPECT_EQ(builds[1].version, "");

  const fs::path d = root / "dump";
  make_dump(d);
  // Missing and empty files: no version check at all.
  for (const char* text : {static_cast<const char*>(nullptr), ""}) {
    if (text) supported(text);
    auto r = dump::check_game_files(d.string(), dump::load_supported_builds(repo));
    ASSERT_TRUE(r.chosen);
    for (const auto& c : r.chosen->checks) EXPECT_EQ(c.label.find("supported version"), std::string::npos);
  }
  // A lower-case line matches the dump's build.
  supported("0123456789abcdef0123456789abcdef01234567 1.0.2\nFEDCBA9876543210FEDCBA9876543210FEDCBA98 1.1\n");
  auto r = dump::check_game_files(d.string(), dump::load_supported_builds(repo));
  ASSERT_TRUE(r.chosen);
  EXPECT_EQ(r.chosen->checks.back().label, "supported version (1.0.2 or 1.1)");
  // Not UTF-8: no builds.
  supported("0123456789abcdef0123456789abcdef01234567 \xff\n");
  EXPECT_TRUE(dump::load_supported_builds(repo).empty());
}

TEST_F(GameFilesTest, CheckTextsAndJson) {
  const auto b = dump::parse_supported_builds(std::string(kBuildB) + " 2.0\n");
  // Encrypted main: fails the decryption check and gets no version check.
  const fs::path enc = root / "enc";
  make_dump(enc);
  write_nso(enc / "exefs" / "main", kBuildA, 0, 0, 0x100, "XXXX");
  auto r = dump::check_game_files(enc.string(), b);
  ASSERT_FALSE(r.chosen);
  EXPECT_EQ(r.candidates[0].checks.size(), 7u);
  EXPECT_EQ(r.candidates[0].checks[6].label, "exefs/main is decrypted");
  EXPECT_FALSE(r.candidates[0].checks[6].ok);
  EXPECT_EQ(r.errors, (std::vector<std::string>{"No usable game files found. The folder needs exefs/ (main, sdk, "
                                                "subsdk0, subsdk1, rtld, decrypted) and romfs/."}));
  // A short main cannot be read as decrypted either.
  write_text(enc / "exefs" / "main", "NSO0");
  EXPECT_FALSE(dump::check_game_files(enc.string(), b).candidates[0].checks[6].ok);

  // A foreign build: the single version error.
  const fs::path other = root / "other";
  make_dump(other);
  make_dump(other / "base");
  r = dump::check_game_files(other.string(), b);
  EXPECT_EQ(r.errors, (std::vector<std::string>{"These game files are a different version from the one this recomp "
                                                "supports. Dump the supported update."}));
  EXPECT_EQ(r.candidates[0].checks.back().label, "supported version (2.0)");

  EXPECT_EQ(dump::check_game_files(" ", b).errors, (std::vector<std::string>{"No folder chosen yet."}));
  EXPECT_EQ(dump::check_game_files((root / "nope").string(), b).errors,
            (std::vector<std::string>{"That folder does not exist or cannot be read."}));
  fs::create_directories(root / "empty");
  EXPECT_EQ(dump::check_game_files((root / "empty").string(), b).errors[0].rfind("This folder has no exefs/", 0), 0u);

  // The answer's key order, as a JSON reader outside the launcher sees it.
  supported(std::string(kBuildA) + " 1.0\n");
  make_dump(other / "dlc" / "0100abcd00001001" / "1");
  Outcome o = call("validate_dump", {{"path", other.string()}});
  ASSERT_TRUE(o.ok) << o.error;
  write_text(root / "answer.json", o.value.dump());
  const std::string cmd =
      "python3 -c \"import json,sys; d=json.load(open(sys.argv[1]), object_pairs_hook=lambda p: p); "
      "top=[k for k,_ in d]; c=dict(d)['candidates'][0]; ck=dict(c)['checks'][0]; "
      "print(','.join(top)); print(','.join(k for k,_ in c)); print(','.join(k for k,_ in ck))\" '" +
      (root / "answer.json").string() + "' > '" + (root / "keys.txt").string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(read_text(root / "keys.txt"),
            "path,exists,errors,candidates,chosen,dlc_dir,dlc\nkind,version,path,exefs,romfs,ok,checks\nlabel,ok\n");
}

TEST_F(GameFilesTest, AddOnContentFolders) {
  const fs::path d = root / "dump";
  make_dump(d);
  fs::create_directories(d / "dlc" / "0100abcd00001001" / "1" / "romfs");  // listed, upper case
  fs::create_directories(d / "dlc" / "0100ABCD00001000" / "romfs");        // listed
  fs::create_directories(d / "dlc" / "0100abcd0000100" / "romfs");         // 15 digits
  fs::create_directories(d / "dlc" / "0100abcd000010022" / "romfs");       // 17 digits
  fs::create_directories(d / "dlc" / "0100ABCD00001003" / "v1" / "romfs");  // not a digits folder
  fs::create_directories(d / "dlc" / "0100ABCD00001004" / "1");            // no romfs
  auto r = dump::check_game_files(d.string(), {});
  EXPECT_EQ(r.dlc, (std::vector<std::string>{"0100ABCD00001000", "0100ABCD00001001"}));
  ASSERT_TRUE(r.dlc_dir);
  EXPECT_EQ(*r.dlc_dir, (d / "dlc").string());
}

TEST_F(GameFilesTest, SaveDumpAndGameFilesState) {
  EXPECT_EQ(std::get<std::string>(dump::game_files_state(config(), app.install)), "Choose your game files first.");
  const fs::path bad = root / "bad";
  make_dump(bad, kBuildA, false);
  Outcome o = call("save_dump", {{"path", bad.string()}});
  EXPECT_EQ(err(o), "No usable game files found. The folder needs exefs/ (main, sdk, subsdk0, subsdk1, rtld, "
                    "decrypted) and romfs/.");
  EXPECT_EQ(config().dump_dir, "");
  // Two errors joined by one space: the state of a stored unusable folder.
  set_dump_dir(bad.string());
  EXPECT_EQ(std::get<std::string>(dump::game_files_state(config(), app.install)),
            "The game files at " + bad.string() +
                " are not usable: No usable game files found. The folder needs exefs/ (main, sdk, subsdk0, subsdk1, "
                "rtld, decrypted) and romfs/.");

  const fs::path good = root / "good";
  make_dump(good);
  fs::create_directories(good / "dlc" / "0100ABCD00001000" / "romfs");
  o = call("save_dump", {{"path", " " + good.string() + "\t"}});
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_EQ(config().dump_dir, good.string());
  auto state = dump::game_files_state(config(), app.install);
  ASSERT_EQ(state.index(), 0u) << std::get<1>(state);
  const auto& s = std::get<dump::GameFilesState>(state);
  EXPECT_EQ(s.exefs, good / "exefs");
  EXPECT_EQ(s.romfs, good / "romfs");
  EXPECT_EQ(s.dlc, good / "dlc");
  EXPECT_EQ(s.work, repo / "work" / "play");
  EXPECT_EQ(s.tools, std::nullopt);
}

// ---- Package index ----------------------------------------------------------

TEST_F(GameFilesTest, IndexReaderFailures) {
  write_text(root / "small.nup", std::string(127, 'N'));
  EXPECT_EQ(std::get<std::string>(index_of(root / "small.nup")), "This file is too small to be a .nup package.");
  const Json base = titles_package({0});
  const struct {
    Json patch;
    const char* expected;
  } cases[] = {
      {{{"header", {{"magic", 1}, {"features", 1}}}}, "This is not a .nup package (wrong header)."},
      {{{"header", {{"features", 1}}}}, "This .nup uses features this launcher does not know."},
      {{{"header", {{"file_size_delta", 1}}}}, "The .nup file is damaged or incomplete (size mismatch)."},
      {{{"header", {{"toc_size_delta", 1}}}}, "The .nup file is damaged or incomplete (size mismatch)."},
      {{{"titles", Json::array()},
        {"files", Json::array()},
        {"folders", {{{"name", ""}, {"entries", Json::array()}}}},
        {"listing_extra", {0, 0, 0}},
        {"toc", {{"strings_offset", 50}, {"strings_size", 0}}}},
       "The .nup table of contents is invalid."},
      {{{"titles", Json::array()}, {"folders", Json::array()}, {"files", Json::array()},
        {"toc", {{"folder_count", 1ull << 40}}}}, "The .nup file is truncated."},
      {{{"titles", Json::array()}, {"folders", Json::array()}, {"toc", {{"file_count", 0xFFFFFFFFFFFFFFFFull}}}},
       "The .nup file is truncated."},
      {{{"toc", {{"strings_size", 0xFFFFFFFFFFFFFFFFull}}}}, "The .nup string table is out of bounds."},
      {{{"name_overrides", {{"file:0", {0xFFFFFFFFu, 0xFFFFFFFFu}}}}}, "A name in the .nup is out of bounds."},
      {{{"name_overrides", {{"folder:1", {0, 0xFFFFFFFFu}}}}}, "A name in the .nup is out of bounds."},
  };
  for (const auto& c : cases) {
    Json d = base;
    d.update(c.patch);
    EXPECT_EQ(index_error(d), c.expected) << c.patch.dump();
  }
  // A 48-byte table of contents with zero counts is an empty index.
  auto empty = index_of(nup(Json::object()));
  ASSERT_EQ(empty.index(), 0u) << std::get<1>(empty);
  const auto& e = std::get<nup::Index>(empty);
  EXPECT_TRUE(e.titles.empty() && e.folders.empty() && e.files.empty() && e.listing.empty());
  EXPECT_EQ(e.file_length, 128u + 48u);
}

TEST_F(GameFilesTest, IndexReaderReadsRecordsAndNames) {
  Json d = titles_package({0, 1});
  d["files"][0]["name"] = {{"hex", "6dc361696e"}};  // "m", a broken sequence, "ain"
  d["listing_extra"] = {4};          // names file 0
  auto r = index_of(nup(d));
  ASSERT_EQ(r.index(), 0u) << std::get<1>(r);
  const auto& i = std::get<nup::Index>(r);
  ASSERT_EQ(i.titles.size(), 2u);
  EXPECT_EQ(i.titles[1].version, 131072u);
  EXPECT_EQ(i.titles[1].kind, 1);
  EXPECT_EQ(i.titles[1].romfs_folder, 3u);
  ASSERT_EQ(i.files.size(), 4u);
  EXPECT_EQ(i.files[0].name, "m\xef\xbf\xbd" "ain");
  EXPECT_EQ(i.files[1].size, 5u);
  EXPECT_EQ(i.listing.back(), 4u);
  EXPECT_EQ(i.package_id[0], 0x00);
  EXPECT_EQ(i.package_id[15], 0xff);

  EXPECT_EQ(std::get<1>(nup::nup_name("abc", 0xFFFFFFFFu, 0xFFFFFFFFu)), "A name in the .nup is out of bounds.");
  EXPECT_EQ(std::get<0>(nup::nup_name("abc", 1, 2)), "bc");
  using namespace std::string_view_literals;
  for (std::string_view bad : {""sv, "."sv, ".."sv, "a/b"sv, "a\\b"sv, "c:"sv, "x\0y"sv})
    EXPECT_TRUE(nup::is_unsafe_name(bad)) << bad;
  EXPECT_FALSE(nup::is_unsafe_name("...."));
}

TEST_F(GameFilesTest, FolderSizeSkipsRepeatsAndOutOfRange) {
  nup::Index i;
  i.folders = {{"", 0, 3}, {"", 3, 0xFFFFFFFFu}, {"", 4, 1}};
  i.files = {{"a", 10, 0, 0, 0}, {"b", 100, 0, 0, 0}};
  // Folder 0: file 0, folder 1 and itself; folder 1 runs past the listing
  // (skipped) and names folder 0 again; a missing file counts 0.
  i.listing = {3, 1, 0, 0, 4, 99};
  EXPECT_EQ(nup::nup_folder_size(i, 0, 0), 110u);
  EXPECT_EQ(nup::nup_folder_size(i, 2, 0), 100u);
  EXPECT_EQ(nup::nup_folder_size(i, 7, 0), 0u);
  EXPECT_EQ(nup::nup_folder_size(i, 0, 65), 0u);
}

// ---- Import -------------------------------------------------------------------

TEST_F(GameFilesTest, ImportLayout) {
  // Update and add-on content: no base folder.
  Outcome o = import(nup(titles_package({1, 2})));
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_EQ(o.value, unpack().string());
  EXPECT_EQ(read_text(unpack() / "updates/65536/exefs/main"), "exe-0");
  EXPECT_EQ(read_text(unpack() / "updates/65536/romfs/data.bin"), "rom-0");
  EXPECT_EQ(read_text(unpack() / "dlc/0100ABCD00001001/romfs/data.bin"), "rom-1");
  EXPECT_FALSE(fs::exists(unpack() / "base"));
  EXPECT_EQ(read_text(unpack() / ".nup_done"), "00112233445566778899aabbccddeeff:" +
                                                   std::to_string(fs::file_size(root / "game.nup")) + ":dlc");

  // Base and an update with RomFS: the base gives only its ExeFS; kind 3 is
  // skipped.
  Json d = titles_package({0, 1, 3});
  d["package_id"] = "ffeeddccbbaa99887766554433221100";
  o = import(nup(d, "two.nup"));
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_EQ(read_text(unpack() / "base/exefs/main"), "exe-0");
  EXPECT_FALSE(fs::exists(unpack() / "base/romfs"));
  EXPECT_FALSE(fs::exists(unpack() / "dlc"));  // the earlier import is gone
  EXPECT_TRUE(dump::check_game_files(unpack().string(), {}).candidates.size() == 2);

  o = import(nup(titles_package({2, 3}), "dlc.nup"));
  EXPECT_EQ(err(o), "This .nup has no base game or update in it.");
}

TEST_F(GameFilesTest, ImportFileFailures) {
  const auto run = [&](const Json& patch) {
    Json d = titles_package({0});
    for (auto& [k, v] : patch.items()) {
      if (k == "file0")
        d["files"][0].update(v);
      else
        d[k] = v;
    }
    fs::remove_all(unpack());
    return err(import(nup(d)));
  };
  // A size-0 file pointing outside is still created, empty.
  const std::string answered = "<answered \"" + unpack().string() + "\">";
  EXPECT_EQ(run({{"file0", {{"size", 0}, {"data_offset", 1ull << 60}}}}), answered);
  EXPECT_TRUE(fs::exists(unpack() / "base/exefs/main"));
  EXPECT_EQ(fs::file_size(unpack() / "base/exefs/main"), 0u);

  EXPECT_EQ(run({{"file0", {{"data", "zstd payload text"}, {"compression", 1}}}}), answered);
  EXPECT_EQ(read_text(unpack() / "base/exefs/main"), "zstd payload text");

  EXPECT_EQ(run({{"file0", {{"size", 3}}}}), "main has the wrong size after unpacking.");
  EXPECT_EQ(run({{"file0", {{"size", 9}}}}), "main has the wrong size after unpacking.");
  EXPECT_EQ(run({{"file0", {{"compression", 7}}}}), "main uses an unknown compression (7).");
  EXPECT_EQ(run({{"file0", {{"data_offset", 1ull << 62}}}}), "main points outside the .nup file.");
  EXPECT_EQ(run({{"file0", {{"stored_size", 0xFFFFFFFFFFFFFFF0ull}}}}), "main points outside the .nup file.");
  const std::string undecodable = run({{"file0", {{"compression", 1}, {"raw", true}}}});
  EXPECT_EQ(undecodable.rfind("main could not be decompressed: ", 0), 0u) << undecodable;
  EXPECT_EQ(run({{"file0", {{"name", ".."}}}}), "The .nup contains an unsafe file name: \"..\"");
  EXPECT_EQ(run({{"file0", {{"name", "a\"b\\c\n"}}}}), "The .nup contains an unsafe file name: \"a\\\"b\\\\c\\n\"");
  EXPECT_EQ(run({{"file0", {{"name", "/etc/passwd"}}}}), "The .nup contains an unsafe file name: \"/etc/passwd\"");
  EXPECT_EQ(run({{"titles", {{{"root", 0}, {"exefs", 5}, {"kind", 0}}}}}),
            "The .nup package tree is invalid.");
  EXPECT_EQ(run({{"folders", {{{"name", ""}, {"first", 0}, {"count", 9}}, {{"name", ""}, {"entries", Json::array({3})}}}}}),
            "The .nup folder listing is out of bounds.");
  EXPECT_EQ(run({{"folders", {{{"name", ""}, {"entries", Json::array({77})}}, {{"name", ""}, {"entries", Json::array({3})}}}}}),
            "The .nup refers to a file that does not exist.");
  EXPECT_FALSE(fs::exists(root / "etc"));
}

TEST_F(GameFilesTest, ExtractionAsksTheCancelPredicateBeforeEachFile) {
  const fs::path p = nup(titles_package({0}));
  auto idx = index_of(p);
  ASSERT_EQ(idx.index(), 0u);
  const int fd = ::open(p.c_str(), O_RDONLY);
  nup::UnpackContext ctx;
  ctx.index = &std::get<0>(idx);
  ctx.fd = fd;
  ctx.cancel = [] { return true; };
  EXPECT_EQ(nup::extract_nup_files(ctx, 0, root / "out", 0), std::optional<std::string>("cancelled"));
  EXPECT_FALSE(fs::exists(root / "out" / "main"));
  EXPECT_EQ(nup::extract_nup_files(ctx, 0, root / "out", 65),
            std::optional<std::string>("The .nup folder tree is too deep."));
  EXPECT_EQ(nup::extract_nup_files(ctx, 9, root / "out", 0),
            std::optional<std::string>("The .nup refers to a folder that does not exist."));
  ::close(fd);
}

TEST_F(GameFilesTest, ImportRefusesCyclesQuickly) {
  // A folder listing itself, and 64 levels each listing the next twice.
  Json self = titles_package({0});
  self["folders"][0]["name"] = "loop";
  self["folders"][0]["entries"] = {0, 2};
  Json chain = titles_package({0});
  Json folders = Json::array();
  const int levels = 64;
  for (int i = 0; i < levels; ++i)
    folders.push_back({{"name", "d" + std::to_string(i)},
                       {"entries", i + 1 < levels ? Json::array({i + 1, i + 1}) : Json::array({levels})}});
  chain["titles"] = {{{"root", 0}, {"exefs", 0}, {"kind", 0}}};
  chain["folders"] = folders;
  chain["files"] = {{{"name", "f"}, {"data", "x"}}};
  for (const auto& [d, size] : {std::pair{self, 5u}, std::pair{chain, 1u}}) {
    const auto start = std::chrono::steady_clock::now();
    fs::remove_all(unpack());
    const fs::path p = nup(d);
    EXPECT_EQ(err(import(p)), "The .nup package tree is invalid.");
    auto idx = index_of(p);
    ASSERT_EQ(idx.index(), 0u);
    EXPECT_EQ(nup::nup_folder_size(std::get<0>(idx), 0, 0), size);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
}

TEST_F(GameFilesTest, ZstdBombStopsJustPastTheSize) {
  Json d = titles_package({0});
  d["files"][0] = {{"name", "main"}, {"zstd_zeros", 1ull << 30}, {"size", 1000}, {"compression", 1}};
  EXPECT_EQ(err(import(nup(d))), "main has the wrong size after unpacking.");
  EXPECT_LE(fs::file_size(unpack() / "base/exefs/main"), 1001u);
}

TEST_F(GameFilesTest, ProgressEventsAndMarker) {
  Events events;
  app.attach_shell(&events, nullptr, nullptr);
  Json d = titles_package({0});
  Json files = Json::array(), entries = Json::array();
  for (int i = 0; i < 300; ++i) {
    files.push_back({{"name", "f" + std::to_string(i)}, {"zeros", 1000}});
    entries.push_back(2 + i);
  }
  d["files"] = files;
  d["folders"][0]["entries"] = entries;
  d["folders"][1]["entries"] = Json::array();
  const fs::path p = nup(d);
  ASSERT_TRUE(import(p).ok);
  const std::uint64_t total = 300000;
  std::vector<std::pair<std::string, Json>> got;
  {
    std::lock_guard lock(events.mutex);
    got = events.got;
  }
  ASSERT_GE(got.size(), 2u);
  EXPECT_LE(got.size(), 102u);
  std::uint64_t last = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].first, "nup-progress");
    std::vector<std::string> keys;
    for (auto& [k, v] : got[i].second.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"done", "total", "file"}));
    const std::uint64_t done = got[i].second["done"];
    if (i > 0 && done != total) {
      EXPECT_GE(done - last, total / 100);
    }
    last = done;
  }
  EXPECT_EQ(got.back().second.dump(), "{\"done\":300000,\"total\":300000,\"file\":\"\"}");
  const std::string marker = read_text(unpack() / ".nup_done");
  EXPECT_EQ(marker, "00112233445566778899aabbccddeeff:" + std::to_string(fs::file_size(p)));

  // Again: at once, no event.
  fs::remove(unpack() / "base/exefs/f0");
  ASSERT_TRUE(import(p).ok);
  EXPECT_EQ(events.got.size(), got.size());
  EXPECT_FALSE(fs::exists(unpack() / "base/exefs/f0"));
  // An edited marker: from scratch.
  write_text(unpack() / ".nup_done", marker + "x");
  write_text(unpack() / "stray", "old");
  ASSERT_TRUE(import(p).ok);
  EXPECT_GT(events.got.size(), got.size());
  EXPECT_TRUE(fs::exists(unpack() / "base/exefs/f0"));
  EXPECT_FALSE(fs::exists(unpack() / "stray"));

  nup::ProgressThrottle t;
  EXPECT_TRUE(nup::should_emit_progress(t, 0, 0));
  EXPECT_TRUE(nup::should_emit_progress(t, 5, 0));
}

TEST_F(GameFilesTest, SpaceCheckAndRefusals) {
  EXPECT_EQ(nup::space_needed(root / "missing.nup"), 25769803776ull);
  Json d = titles_package({0});
  d["files"][0] = {{"name", "main"}, {"zeros", 0}, {"size", 2000ull << 30}, {"stored_size", 0}};
  const fs::path big = nup(d, "big.nup");
  EXPECT_EQ(nup::space_needed(big), (((2000ull << 30) + 5) / 100) * 105);
  EXPECT_EQ(nup::space_needed(nup(titles_package({0}), "small.nup")), 0x40000000ull);

  app.free_space_probe = [](const fs::path&) { return std::optional<std::uint64_t>(3ull << 30); };
  EXPECT_EQ(err(import(root / "unreadable.nup")),
            "Not enough disk space: unpacking the .nup needs about 24 GB, and only 3 GB is free where it goes (" +
                unpack().string() + "). Free some space or choose another folder on the Game files step.");
  {
    std::lock_guard lock(app.setup->status_mutex);
    app.setup->status.state = "running";
  }
  EXPECT_EQ(err(import(big)), "Setup is running. Pause it first.");
  {
    std::lock_guard lock(app.play.mutex);
    app.play.value.state = "running";
  }
  EXPECT_EQ(err(import(big)), "Close the game first.");
}

// ---- Build ids and folders ----------------------------------------------------

TEST_F(GameFilesTest, ModuleBuildIds) {
  const fs::path e = repo / "game" / "dump" / "exefs";
  write_nso(e / "main", "AB", 0x1000, 0x2345);
  write_nso(e / "sdk", "CD");
  write_nso(e / "rtld", "EF", 0, 0, 95);  // shorter than 96 bytes
  auto r = tsr_launcher::mods::module_build_ids(app, *app.setup);
  ASSERT_EQ(r.index(), 0u);
  auto ids = std::get<0>(r);
  EXPECT_EQ(ids.modules.size(), 2u);
  std::string padded_id = "ab";
  for (int i = 0; i < 31; ++i) padded_id += "5a";
  EXPECT_EQ(ids.modules["main"], padded_id);
  EXPECT_EQ(ids.main_text_end, 0x1000u + 0x2345u);
  EXPECT_FALSE(ids.setup_running);

  // Encrypted main: the first supported build, lower case, padded.
  write_nso(e / "main", "AB", 0, 0, 0x100, "XXXX");
  supported(std::string(kBuildB) + " 2.0\n" + kBuildA + " 1.0\n");
  {
    std::lock_guard lock(app.setup->status_mutex);
    app.setup->status.state = "running";
  }
  ids = std::get<0>(tsr_launcher::mods::module_build_ids(app, *app.setup));
  EXPECT_EQ(ids.modules["main"], "fedcba9876543210fedcba9876543210fedcba98" + std::string(24, '0'));
  EXPECT_EQ(ids.main_text_end, 0u);
  EXPECT_TRUE(ids.setup_running);

  // No readable main, no builds: no key; the remembered dump is read when the
  // checkout has no main.
  supported("");
  ids = std::get<0>(tsr_launcher::mods::module_build_ids(app, *app.setup));
  EXPECT_EQ(ids.modules.count("main"), 0u);
  fs::remove(e / "main");
  const fs::path d = root / "dump";
  make_dump(d);
  set_dump_dir(d.string());
  ids = std::get<0>(tsr_launcher::mods::module_build_ids(app, *app.setup));
  EXPECT_EQ(ids.modules["subsdk1"].substr(0, 40), "0123456789abcdef0123456789abcdef01234567");
}

TEST_F(GameFilesTest, GameFileFolders) {
  auto r = dump::game_file_folders(app);
  ASSERT_EQ(r.index(), 0u);
  const auto& g = std::get<0>(r);
  const fs::path work = repo / "work" / "play", build = repo / "tsr" / "build" / "133";
  const std::vector<fs::path> raw = {work / "romfs", work / "dlc", work / "exefs", build / "game" / "romfs",
                                     build / "game" / "dlc"};
  EXPECT_EQ(g.keep, raw);  // nothing exists: the raw list only
  EXPECT_EQ(g.unpack, repo / "game" / "nup_dump");

  const fs::path d = root / "dump";
  make_dump(d);
  set_dump_dir(d.string());
  fs::create_directories(work / "romfs");
  auto r2 = dump::game_file_folders(app);
  const auto& keep = std::get<0>(r2).keep;
  ASSERT_EQ(keep.size(), 3u + 7u);
  EXPECT_EQ(keep[0], fs::canonical(work / "romfs"));
  EXPECT_EQ(keep[1], fs::canonical(d / "romfs"));
  EXPECT_EQ(keep[2], fs::canonical(d / "exefs"));
  EXPECT_EQ(keep[3], work / "romfs");
  EXPECT_EQ(keep.back(), d / "exefs");
}

}  // namespace
}  // namespace launcher_test
