#include "launcher_fixture.h"
#include "paths/paths.h"
#include "settings/launcher_settings.h"

namespace launcher_test {
namespace {

namespace paths = tsr_launcher::paths;
using tsr_launcher::Config;
using Json = tsr_launcher::Json;

TEST_F(LauncherTest, RepositoryIsFoundUpToTheSeventhAncestor) {
  fs::path deep = root / "checkout";
  for (int i = 0; i < 8; ++i) deep /= "d" + std::to_string(i);
  fs::create_directories(deep);
  make_repo(root / "checkout");
  // install = checkout/d0/.../d6: the checkout is its seventh ancestor.
  const fs::path seventh = deep.parent_path();
  EXPECT_EQ(paths::find_repo_root("", seventh), root / "checkout");
  EXPECT_EQ(paths::find_repo_root("", deep), std::nullopt);
  // A set repo_dir that is no repository is not corrected by detection.
  EXPECT_EQ(paths::find_repo_root(" " + root.string() + " ", seventh), std::nullopt);
  EXPECT_EQ(std::get<std::string>(paths::repo_root_or_error("/nowhere", seventh)), paths::kRepoError);
  EXPECT_EQ(paths::find_repo_root(" " + (root / "checkout").string() + "\t", root), root / "checkout");
}

TEST_F(LauncherTest, ReleasePackageIsItsOwnRepository) {
  make_release_package();
  EXPECT_EQ(paths::packaged_root(app.install), app.install / "tools");
  EXPECT_EQ(paths::find_repo_root("/elsewhere", app.install), app.install);
  EXPECT_EQ(paths::packaged_root(root), std::nullopt);
}

TEST_F(LauncherTest, FolderRulesFollowTheLayout) {
  const fs::path repo = root / "repo";
  Config c;
  // Checkout defaults.
  EXPECT_EQ(paths::work_dir("", repo, app.install), repo / "work/play");
  EXPECT_EQ(paths::unpack_dir(c, repo, app.install), repo / "game/nup_dump");
  EXPECT_EQ(paths::save_dir("/games/x", repo, app.install), repo / "work/save-tsr");
  EXPECT_EQ(paths::game_exe("", repo, app.install), repo / "tsr/build/133/boot-n2vel/tsr.exe");
  // Settings, trimmed.
  c.game_dir = "  /games/x  ";
  c.unpack_dir = " /big ";
  EXPECT_EQ(paths::work_dir(c.game_dir, repo, app.install), fs::path("/games/x"));
  EXPECT_EQ(paths::unpack_dir(c, repo, app.install), fs::path("/big/tsr-nup"));
  // Release package.
  make_release_package();
  Config r;
  EXPECT_EQ(paths::work_dir("", repo, app.install), app.install);
  EXPECT_EQ(paths::unpack_dir(r, repo, app.install), app.install / "nup_dump");
  EXPECT_EQ(paths::save_dir("", repo, app.install), app.install / "save");
  EXPECT_EQ(paths::save_dir("/games/x", repo, app.install), fs::path("/games/x/save"));
  EXPECT_EQ(paths::game_exe("/games/x", repo, app.install), fs::path("/games/x/tsr.exe"));
}

TEST_F(LauncherTest, FoldersReportTracksTheBuildAndTheUnpackMarker) {
  const fs::path repo = make_repo(root / "repo");
  Config c;
  c.repo_dir = repo.string();
  ASSERT_EQ(tsr_launcher::settings::save_launcher_settings(app, c), std::nullopt);
  Json report = std::get<Json>(paths::folders_report(app));
  EXPECT_EQ(report["game"]["path"], (repo / "work/play").string());
  EXPECT_EQ(report["game"]["is_default"], true);
  EXPECT_EQ(report["game"]["need"], paths::kGameNeedBytes);
  EXPECT_TRUE(report["game"]["free"].is_number_unsigned());
  EXPECT_EQ(report["unpack"]["need"], paths::kUnpackNeedBytes);
  EXPECT_EQ(report["built"], false);
  write_text(paths::built_game_exe(repo), "exe");
  write_text(repo / "game/nup_dump/.nup_done", "");
  report = std::get<Json>(paths::folders_report(app));
  EXPECT_EQ(report["game"]["need"], 0u);
  EXPECT_EQ(report["unpack"]["need"], 0u);
  EXPECT_EQ(report["built"], true);
  std::vector<std::string> keys;
  for (auto& [k, v] : report["game"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "is_default", "free", "need"}));
}

TEST_F(LauncherTest, SetFolderRules) {
  const fs::path repo = make_repo(root / "repo");
  Config base;
  base.repo_dir = repo.string();
  base.game_dir = "/kept";
  const struct {
    const char* which;
    std::string path;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"game", "Games/X", "Choose a full folder path."},
      {"game", "D:Games", "Choose a full folder path."},
      {"saves", "relative", "Choose a full folder path."},
      {"game", "/", "Choose a folder, not the root of a drive (for example D:/Games/TarnwickSkyrun)."},
      {"game", " /x/.. ", "Choose a folder, not the root of a drive (for example D:/Games/TarnwickSkyrun)."},
      {"saves", "/tmp/x", "unknown folder"},
      {"saves", "", "unknown folder"},
      {"unpack", "/", nullptr},
      {"game", "  " + (root / "g").string() + "  ", nullptr},
      {"game", "", nullptr},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(tsr_launcher::settings::save_launcher_settings(app, base), std::nullopt);
    const std::string before = read_text(json_file());
    auto r = paths::set_folder(app, c.which, c.path);
    if (c.error) {
      ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.which << " " << c.path;
      EXPECT_EQ(std::get<std::string>(r), c.error);
      EXPECT_EQ(read_text(json_file()), before);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Json>(r)) << std::get<std::string>(r);
    const Json& report = std::get<Json>(r);
    const Config after = tsr_launcher::settings::load_launcher_settings(app);
    if (std::string_view(c.which) == "unpack") {
      EXPECT_EQ(after.unpack_dir, "/");
      EXPECT_EQ(report["unpack"]["path"], "/tsr-nup");
      EXPECT_EQ(report["unpack"]["is_default"], false);
    } else if (c.path.empty()) {
      EXPECT_EQ(after.game_dir, "");
      EXPECT_EQ(report["game"]["is_default"], true);
    } else {
      EXPECT_EQ(after.game_dir, (root / "g").string());
      EXPECT_EQ(report["game"]["path"], (root / "g").string());
    }
  }
}

TEST_F(LauncherTest, SetFolderWritesNothingWhileBusy) {
  const fs::path repo = make_repo(root / "repo");
  Config base;
  base.repo_dir = repo.string();
  ASSERT_EQ(tsr_launcher::settings::save_launcher_settings(app, base), std::nullopt);
  const std::string before = read_text(json_file());
  app.play.value.state = "running";
  EXPECT_EQ(std::get<std::string>(paths::set_folder(app, "game", "/x")), "Close the game first.");
  app.play.value.state = "idle";
  app.setup->status.state = "running";
  EXPECT_EQ(std::get<std::string>(paths::set_folder(app, "game", "/x")), "Wait until the build has finished.");
  EXPECT_EQ(read_text(json_file()), before);
}

TEST(LauncherPaths, NotEnoughSpaceMessage) {
  const auto three_gb = [](const fs::path&) -> std::optional<std::uint64_t> { return 3ull << 30; };
  EXPECT_EQ(paths::ensure_free_space("/games/tsr", paths::kGameNeedBytes, "building the game", three_gb),
            "Not enough disk space: building the game needs about 16 GB, and only 3 GB is free where it goes "
            "(/games/tsr). Free some space or choose another folder on the Game files step.");
  const auto plenty = [](const fs::path&) -> std::optional<std::uint64_t> { return 40ull << 30; };
  EXPECT_EQ(paths::ensure_free_space("/g", paths::kGameNeedBytes, "x", plenty), std::nullopt);
  const auto unknown = [](const fs::path&) -> std::optional<std::uint64_t> { return std::nullopt; };
  EXPECT_EQ(paths::ensure_free_space("/g", paths::kGameNeedBytes, "x", unknown), std::nullopt);
  // Whole numbers, rounded to the nearest.
  const auto two_and_a_half = [](const fs::path&) -> std::optional<std::uint64_t> { return (5ull << 30) / 2; };
  auto msg = paths::ensure_free_space("/g", paths::kUnpackNeedBytes, "unpacking the .nup", two_and_a_half);
  ASSERT_TRUE(msg);
  EXPECT_NE(msg->find("unpacking the .nup needs about 24 GB, and only 3 GB is free"), std::string::npos) << *msg;
}

TEST(LauncherPaths, FreeSpaceOfAFolderNotYetMade) {
  const fs::path tmp = fs::temp_directory_path();
  auto here = paths::free_space(tmp);
  auto later = paths::free_space(tmp / "not" / "made" / "yet");
  ASSERT_TRUE(here && later);
  // Same volume; allow for other writers on the machine.
  EXPECT_LT(*here > *later ? *here - *later : *later - *here, 1ull << 30);
}

TEST(LauncherPaths, ForwardSlashesAndInvalidBytes) {
  EXPECT_EQ(paths::forward_slashes("D:\\Games\\X"), "D:/Games/X");
  EXPECT_EQ(paths::forward_slashes(fs::path(std::string("/a\xFF/b"))), "/a\xEF\xBF\xBD/b");
}

TEST_F(LauncherTest, UpscalerFoldersAreListedOnce) {
  const fs::path work = app.install;
  auto dirs = paths::upscaler_dirs("", "fsr3", work, work / "tsr.exe", app.install);
  EXPECT_EQ(dirs, (std::vector<fs::path>{work / "upscalers/fsr3"}));
  write_text(root / "sdk/sl.dlss.dll", "");
  dirs = paths::upscaler_dirs(" " + (root / "sdk/sl.dlss.dll").string(), "streamline", root / "w",
                              root / "b/tsr.exe", app.install);
  EXPECT_EQ(dirs, (std::vector<fs::path>{root / "sdk", root / "b/upscalers/streamline",
                                         app.install / "upscalers/streamline", root / "w/upscalers/streamline"}));
}

TEST_F(LauncherTest, WriteFileReplacesAtomically) {
  const fs::path target = root / "a/b/c.txt";
  ASSERT_EQ(tsr_launcher::write_file(target, "one"), std::nullopt);
  ASSERT_EQ(tsr_launcher::write_file(target, "two"), std::nullopt);
  EXPECT_EQ(read_text(target), "two");
  // A leftover temporary file is overwritten.
  write_text(target.string() + ".tmp", "stale stale stale");
  ASSERT_EQ(tsr_launcher::write_file(target, "3"), std::nullopt);
  EXPECT_EQ(read_text(target), "3");
  // A target that cannot be replaced keeps nothing of the attempt.
  const fs::path blocked = root / "dir";
  write_text(blocked / "inside", "x");
  auto err = tsr_launcher::write_file(blocked, "data");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->rfind("cannot replace " + blocked.string() + ": ", 0), 0u) << *err;
  EXPECT_FALSE(fs::exists(blocked.string() + ".tmp"));
}

}  // namespace
}  // namespace launcher_test
