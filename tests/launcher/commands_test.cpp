#include <sys/stat.h>

#include <ctime>

#include "commands/core_commands.h"
#include "launcher_fixture.h"
#include "paths/paths.h"
#include "settings/launcher_settings.h"
#include "shell/test_shell.h"

namespace launcher_test {
namespace {

using tsr_launcher::Config;
using tsr_launcher::Json;
using tsr_launcher::Outcome;

class CommandsTest : public LauncherTest {
 protected:
  void use_repo() {
    repo = make_repo(root / "repo");
    Config c;
    c.repo_dir = repo.string();
    ASSERT_EQ(tsr_launcher::settings::save_launcher_settings(app, c), std::nullopt);
  }
  static std::string fail_text(const Outcome& o) { return o.ok ? "<answered " + o.value.dump() + ">" : o.error; }

  fs::path repo;
};

TEST_F(CommandsTest, ChannelFailureTexts) {
  const struct {
    const char* name;
    Json args;
    std::string expected;  // exact text, or a part of it after '~'
  } cases[] = {
      {"Get_Config", Json::object(), "Command Get_Config not found"},
      {"GET_CONFIG", Json::object(), "Command GET_CONFIG not found"},
      {"get_config ", Json::object(), "Command get_config  not found"},
      {"set_folder", {{"which", "game"}},
       "invalid args `path` for command `set_folder`: command set_folder missing required key path"},
      {"set_folder", {{"which", "game"}, {"path", nullptr}},
       "invalid args `path` for command `set_folder`: invalid type: null, expected a string"},
      {"save_config", {{"config", {{"jobs", "4"}}}},
       "invalid args `config` for command `save_config`: invalid type: string \"4\", expected u32 for `jobs` in "
       "struct Config"},
      {"save_config", {{"config", 5}},
       "invalid args `config` for command `save_config`: invalid type: integer `5`, expected struct Config"},
      {"save_config", {{"config", Json::array({"", "", "", 0, false, false, "", "", false, "", "extra"})}},
       "~struct Config with 10 elements"},
      {"write_settings", {{"edits", Json::array({Json::array({"game", "am"})})}},
       "invalid args `edits` for command `write_settings`: invalid length 2, expected struct Edit with 4 elements"},
      {"write_settings", {{"edits", Json::array({{{"file", "game"}}})}}, "~missing field `section` in struct Edit"},
      {"start_update", {{"release", {{"version", "1"}}}}, "~struct Release"},
      {"save_mods_state", {{"input", {{"order", "a"}}}}, "~struct SaveModsStateInput"},
      {"import_nup", Json::object(),
       "invalid args `path` for command `import_nup`: command import_nup missing required key path"},
      {"clean_run", {{"ids", Json::array({1})}}, "~invalid args `ids` for command `clean_run`"},
      {"start_report", Json::object(), "`start_report` is not available yet in this launcher version."},
      {"import_nup", {{"path", "/x.nup"}}, "~The repository was not found."},
  };
  for (const auto& c : cases) {
    const Outcome o = call(c.name, c.args);
    ASSERT_FALSE(o.ok) << c.name << " answered " << o.value.dump();
    if (c.expected.front() == '~')
      EXPECT_NE(o.error.find(c.expected.substr(1)), std::string::npos) << o.error;
    else
      EXPECT_EQ(o.error, c.expected);
  }
}

TEST_F(CommandsTest, EveryCommandOfTheInterfaceIsKnown) {
  const char* names[] = {
      "get_config", "save_config", "get_overview", "get_folders", "set_folder", "start_page", "read_locale",
      "list_locales", "pick_folder", "pick_nup", "import_nup", "validate_dump", "save_dump", "setup_status",
      "start_setup", "cancel_setup", "open_setup_log", "read_settings", "write_settings", "play", "game_status",
      "open_game_dir", "open_game_file", "start_report", "open_reports_dir", "steam_status", "add_to_steam",
      "saves_overview", "backup_saves", "import_saves", "restore_saves", "delete_save_backup", "open_saves_dir",
      "open_backups_dir", "list_mods", "save_mods_state", "install_mod_folder", "open_mod_folder", "open_mods_dir",
      "clean_scan", "clean_run", "check_update", "update_status", "start_update", "cancel_update",
      "upscaler_files", "upscaler_download_manifest", "dlss_download_status", "start_dlss_download",
      "cancel_dlss_download", "fsr_download_status", "start_fsr_download", "cancel_fsr_download"};
  // check_update asks a closed loopback port rather than the internet.
  ::setenv("TSR_LAUNCHER_RELEASE_API", "http://127.0.0.1:9", 1);
  for (const char* name : names) {
    const Outcome o = call(name, Json::object());
    EXPECT_TRUE(o.ok || o.error.rfind("Command ", 0) != 0) << name << ": " << o.error;
  }
  ::unsetenv("TSR_LAUNCHER_RELEASE_API");
}

TEST_F(CommandsTest, UpscalerFilesWithoutABuiltInChecksumAreNeverFetched) {
  ::unsetenv("TSR_LAUNCHER_RELEASE_API");
  make_release_package();
  const Outcome dlss = call("start_dlss_download", {{"confirmed", true}});
  EXPECT_EQ(dlss.error, "No checksum is built in for streamline-sdk-v2.14.16.zip, so it cannot be verified.");
  const Outcome fsr = call("start_fsr_download", {{"confirmed", true}});
  EXPECT_EQ(fsr.error, "No checksum is built in for amd_fidelityfx_loader_vk.dll, so it cannot be verified.");
  EXPECT_EQ(call("dlss_download_status").value["state"], "idle");
  const Outcome manifest = call("upscaler_download_manifest", {{"kind", "dlss"}});
  ASSERT_TRUE(manifest.ok) << manifest.error;
  EXPECT_EQ(manifest.value["assets"][0]["url"],
            "https://github.com/NVIDIA-RTX/Streamline/releases/download/v2.14.16/streamline-sdk-v2.14.16.zip");
  EXPECT_EQ(manifest.value["total_bytes"], 276016170u);
}

TEST_F(CommandsTest, ConfigRoundTrip) {
  Json fresh = call("get_config").value;
  std::vector<std::string> keys;
  for (auto& [k, v] : fresh.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"repo_dir", "dump_dir", "game_dir", "jobs", "minimize_on_play",
                                            "skip_update_check", "runner", "lang", "no_streamline", "unpack_dir"}));
  fresh["jobs"] = 8;
  fresh["unknown"] = "dropped";
  ASSERT_TRUE(call("save_config", {{"config", fresh}}).ok);
  EXPECT_EQ(call("get_config").value["jobs"], 8);
  EXPECT_EQ(read_text(json_file()).find("unknown"), std::string::npos);
  // The array form; missing trailing values take their defaults.
  ASSERT_TRUE(call("save_config", {{"config", Json::array({"/r", "/d"})}}).ok);
  const Config c = tsr_launcher::settings::load_launcher_settings(app);
  EXPECT_EQ(c.repo_dir, "/r");
  EXPECT_EQ(c.dump_dir, "/d");
  EXPECT_EQ(c.jobs, 0u);
}

TEST_F(CommandsTest, OverviewWithAndWithoutRepository) {
  Config c;
  c.repo_dir = "/no/repo";
  ASSERT_EQ(tsr_launcher::settings::save_launcher_settings(app, c), std::nullopt);
  EXPECT_EQ(call("get_overview").value, Json::parse(R"({"repo_dir":"/no/repo","repo_ok":false,"game_dir":"",)"
                                                    R"("exe":"","exe_exists":false})"));
  use_repo();
  write_text(tsr_launcher::paths::built_game_exe(repo), "");
  const Json o = call("get_overview").value;
  EXPECT_EQ(o["repo_ok"], true);
  EXPECT_EQ(o["game_dir"], (repo / "work/play").string());
  EXPECT_EQ(o["exe"], (repo / "tsr/build/133/boot-n2vel/tsr.exe").string());
  EXPECT_EQ(o["exe_exists"], true);
  const Outcome folders = call("get_folders");
  ASSERT_TRUE(folders.ok) << folders.error;
  EXPECT_EQ(folders.value["built"], true);
  EXPECT_EQ(folders.value["game"]["need"], 0u);
}

TEST(LauncherResolution, WindowSizeFromResolution) {
  using tsr_launcher::commands::window_size_for_resolution;
  const struct {
    const char* value;
    std::uint32_t w, h;
  } cases[] = {{"2560x1440", 2560, 1440}, {" 1920 X 1080 ", 1920, 1080}, {"+320x+240", 320, 240},
               {"", 0, 0},           {"300x200", 0, 0},           {"1920x", 0, 0},
               {"axb", 0, 0},        {"1920", 0, 0},              {"4294967296x1080", 0, 0},
               {"-1920x1080", 0, 0}, {"1920x1080x5", 0, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(window_size_for_resolution(c.value), std::make_pair(c.w, c.h)) << c.value;
  }
}

TEST_F(CommandsTest, WriteSettingsEditsKeyByKey) {
  use_repo();
  const fs::path run = repo / "work/play";
  Json edits = Json::array({{{"file", "game"}, {"section", "am"}, {"key", "resolution"}, {"value", "2560x1440"}},
                            Json::array({"config", "x", "y", "z"}),
                            Json::array({"controls", "keys", "jump", "Space"})});
  // controls.ini does not exist yet: vexa.ini is still written, with CR LF.
  Outcome o = call("write_settings", {{"edits", edits}});
  EXPECT_EQ(fail_text(o), "controls.ini: does not exist yet. Start the game once so it creates it.");
  EXPECT_EQ(read_text(run / "vexa.ini"),
            "[am]\r\nresolution = 2560x1440\r\n\r\n[gfx]\r\nwindow_width = 2560\r\nwindow_height = 1440\r\n");
  EXPECT_FALSE(fs::exists(run / "controls.ini"));

  write_text(run / "controls.ini", "# mine\n[keys]\njump=Z\n");
  edits = Json::array({Json::array({"game", "am", "resolution", ""}), Json::array({"controls", "keys", "jump", "X"})});
  ASSERT_TRUE(call("write_settings", {{"edits", edits}}).ok);
  EXPECT_EQ(read_text(run / "vexa.ini"),
            "[am]\r\nresolution = \r\n\r\n[gfx]\r\nwindow_width = 0\r\nwindow_height = 0\r\n");
  EXPECT_EQ(read_text(run / "controls.ini"), "# mine\n[keys]\njump=X\n");

  // Only unknown files: nothing changes.
  const std::string before = read_text(run / "vexa.ini");
  ASSERT_TRUE(call("write_settings", {{"edits", Json::array({Json::array({"config", "a", "b", "c"})})}}).ok);
  EXPECT_EQ(read_text(run / "vexa.ini"), before);
}

// vexa.ini goes through a temporary name like launcher.json: a link planted
// there is not followed. A FIFO in place of controls.ini is not waited on.
TEST_F(CommandsTest, WriteSettingsNeverWritesThroughPlantedFiles) {
  use_repo();
  const fs::path run = repo / "work/play";
  write_text(run / "vexa.ini", "[am]\r\nresolution = 1x1\r\n");
  const fs::path victim = root / "victim.ini";
  write_text(victim, "precious");
  fs::create_symlink(victim, run / "vexa.ini.tmp");
  const Json edits = Json::array({Json::array({"game", "am", "resolution", "2560x1440"})});
  EXPECT_EQ(fail_text(call("write_settings", {{"edits", edits}})),
            "cannot write " + tsr_launcher::paths::forward_slashes(run / "vexa.ini.tmp") +
                ": it is a link, which is not followed");
  EXPECT_EQ(read_text(victim), "precious");
  EXPECT_EQ(read_text(run / "vexa.ini"), "[am]\r\nresolution = 1x1\r\n");

  ASSERT_EQ(::mkfifo((run / "controls.ini").c_str(), 0600), 0);
  EXPECT_EQ(fail_text(call("write_settings", {{"edits", Json::array({Json::array({"controls", "k", "a", "b"})})}})),
            "controls.ini: does not exist yet. Start the game once so it creates it.");
}

TEST_F(CommandsTest, WriteSettingsDerivesTheWindowSize) {
  use_repo();
  const fs::path run = repo / "work/play";
  struct {
    const char* value;
    const char* w;
    const char* h;
  } cases[] = {{"1920 X 1080", "1920", "1080"}, {"auto", "0", "0"}, {"800x200", "0", "0"}, {"-1x600", "0", "0"}};
  for (const auto& c : cases) {
    write_text(run / "vexa.ini", "; mine\n[gfx]\nwindow_width=5\n");
    ASSERT_TRUE(call("write_settings", {{"edits", Json::array({Json::array({"game", "am", "resolution", c.value})})}}).ok);
    EXPECT_EQ(read_text(run / "vexa.ini"), std::string("; mine\n[gfx]\nwindow_width=") + c.w +
                                               "\nwindow_height = " + c.h + "\n\n[am]\nresolution = " + c.value + "\n")
        << c.value;
  }
}

// Nothing is written that would not read back, and an unreadable vexa.ini is
// never replaced by a new one.
TEST_F(CommandsTest, WriteSettingsRefusesWhatCannotBeKept) {
  use_repo();
  const fs::path run = repo / "work/play";
  write_text(run / "vexa.ini", "[a]\nk = 1\n");
  EXPECT_EQ(fail_text(call("write_settings", {{"edits", Json::array({Json::array({"game", "a]\n[b", "k", "v"})})}})),
            "not a settings key: [a]\n[b] k");
  EXPECT_EQ(fail_text(call("write_settings",
                           {{"edits", Json::array({Json::array({"game", "a", "z", "1"}),
                                                   Json::array({"game", "a", "k", "a \"x\" ;b"})})}})),
            "this value cannot be stored: a \"x\" ;b");
  EXPECT_EQ(read_text(run / "vexa.ini"), "[a]\nk = 1\n");

  fs::remove(run / "vexa.ini");
  fs::create_directories(run / "vexa.ini");
  EXPECT_EQ(fail_text(call("write_settings", {{"edits", Json::array({Json::array({"game", "a", "k", "v"})})}})),
            "cannot read " + tsr_launcher::paths::forward_slashes(run / "vexa.ini") + ": Is a directory");
  EXPECT_TRUE(fs::is_directory(run / "vexa.ini"));
}

TEST_F(CommandsTest, ReadSettingsGivesBothFiles) {
  use_repo();
  const fs::path run = repo / "work/play";
  write_text(run / "vexa.ini", "top=1\n[AM]\nResolution = 1x1 ; c\n[am]\nresolution=2x2\n");
  Outcome o = call("read_settings", Json::object());
  ASSERT_TRUE(o.ok);
  EXPECT_EQ(o.value.dump(), R"({"game_dir":")" + tsr_launcher::paths::forward_slashes(run) +
                                R"(","game_exists":true,"controls_exists":false,"game":{"am.resolution":"2x2"},"controls":{}})");
}

TEST_F(CommandsTest, WriteSettingsNeedsTheRepository) {
  EXPECT_EQ(fail_text(call("write_settings", {{"edits", Json::array()}})), tsr_launcher::paths::kRepoError);
}

TEST_F(CommandsTest, SaveBackupsAndTheirDeletion) {
  use_repo();
  const fs::path run = repo / "work/play";
  EXPECT_EQ(fail_text(call("backup_saves")), "There are no saves to back up yet.");
  write_text(repo / "work/save-tsr/slot0/savedata.bin", "save");
  Outcome made = call("backup_saves");
  ASSERT_TRUE(made.ok) << made.error;
  const std::string name = made.value.get<std::string>();
  EXPECT_EQ(read_text(run / "save-backups" / name / "slot0/savedata.bin"), "save");
  Outcome second = call("backup_saves");
  ASSERT_TRUE(second.ok);
  EXPECT_NE(second.value.get<std::string>(), name);

  for (const char* bad : {"", ".", "..", "../play", "nope", "a/b"})
    EXPECT_EQ(fail_text(call("delete_save_backup", {{"id", bad}})), "That is not a backup name.") << bad;
  app.play.value.state = "running";
  EXPECT_EQ(fail_text(call("delete_save_backup", {{"id", "nope"}})), "Close the game first.");
  EXPECT_EQ(fail_text(call("backup_saves")), "Close the game first.");
  app.play.value.state = "idle";
  ASSERT_TRUE(call("delete_save_backup", {{"id", name}}).ok);
  EXPECT_FALSE(fs::exists(run / "save-backups" / name));
  EXPECT_TRUE(fs::exists(repo / "work/save-tsr/slot0/savedata.bin"));
}

std::string utc_stamp(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d_%H-%M-%S", &tm);
  return buf;
}

// A backup is copied under a fresh name and only then named: a name that is
// already taken (here by links planted for the next seconds) is skipped, never
// written through, and a failed copy leaves no backup behind.
TEST_F(CommandsTest, BackupsNeverWriteThroughPlantedNamesOrLeaveHalfCopies) {
  use_repo();
  const fs::path backups = repo / "work/play/save-backups";
  const fs::path outside = root / "outside";
  fs::create_directories(outside);
  fs::create_directories(backups);
  const std::time_t now = std::time(nullptr);
  for (std::time_t t = now; t < now + 3; ++t) {
    fs::create_symlink(outside, backups / utc_stamp(t));
    fs::create_symlink(root / "missing", backups / (utc_stamp(t) + "-2"));
  }
  write_text(repo / "work/save-tsr/slot0/savedata.bin", "save");
  Outcome made = call("backup_saves");
  ASSERT_TRUE(made.ok) << made.error;
  const std::string name = made.value.get<std::string>();
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(backups / name))) << name;
  EXPECT_EQ(read_text(backups / name / "slot0/savedata.bin"), "save");
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(fs::exists(root / "missing"));

  fs::remove_all(backups);
  ASSERT_EQ(::mkfifo((repo / "work/save-tsr/slot0/pipe").c_str(), 0600), 0);
  Outcome failed = call("backup_saves");
  ASSERT_FALSE(failed.ok);
  EXPECT_EQ(failed.error.rfind("cannot copy ", 0), 0u) << failed.error;
  EXPECT_TRUE(fs::is_empty(backups));
}

TEST_F(CommandsTest, PickersAnswerNullWhenCancelled) {
  auto dialogs = std::make_shared<tsr_launcher::test_shell::ScriptedDialogs>();
  app.attach_shell(nullptr, dialogs, nullptr);
  EXPECT_EQ(call("pick_folder", {{"title", "Choose"}, {"start", nullptr}}).value, nullptr);
  dialogs->push("/games/x");
  EXPECT_EQ(call("pick_folder", {{"title", "Choose"}, {"start", "/does/not/exist"}}).value, "/games/x");
  dialogs->push("/dumps/game.nup");
  EXPECT_EQ(call("pick_nup", {{"start", nullptr}}).value, "/dumps/game.nup");
  const auto asked = dialogs->asked();
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[2]["text"], "Choose your .nup package");
  EXPECT_EQ(call("steam_status").value, Json::parse(R"({"available":false,"running":false,"added":false})"));
  app.detach_shell();
}

TEST_F(CommandsTest, OpenBackupsDirCreatesTheFolder) {
  use_repo();
  call("open_backups_dir");  // the file manager itself may be missing here
  EXPECT_TRUE(fs::is_directory(repo / "work/play/save-backups"));
}

TEST_F(CommandsTest, StartPageAnswersTheVariable) {
  setenv("TSR_LAUNCHER_PAGE", "build", 1);
  EXPECT_EQ(call("start_page").value, "build");
  unsetenv("TSR_LAUNCHER_PAGE");
}

}  // namespace
}  // namespace launcher_test
