
#include "startup/title_defaults.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "config/settings.h"
#include "hid/players.h"
#include "runtime/guest/log_capture.h"
#include "title/controls_defaults.h"
#include "title/game_profile.h"
#include "title/runtime_environment.h"
#include "title/title_config.h"
#include "patches/render_plan.h"
#include "standins/standin_controls.h"

extern char** environ;

namespace {

using namespace vexa;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "<unset>";
}

title::Selection select(std::vector<std::string> argv) {
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  const title::Selection s = title::select_title(static_cast<int>(argv.size()), raw.data());
  title::announce_selection(s);
  return s;
}

// Leaves no VEXA_ variable in the environment.
void clear_vexa_environment() {
  std::vector<std::string> names;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "VEXA_", 5) == 0) names.emplace_back(*e, std::strchr(*e, '=') - *e);
  for (const auto& n : names) unsetenv(n.c_str());
}

TEST(GameProfile, TheRunsProfileIsTheBuiltInOneWithTheControlsRecord) {
  EXPECT_EQ(active_profile(), nullptr);
  EXPECT_EQ(profile_or_fallback().game_base, 0x7100000000ull);
  EXPECT_EQ(profile_or_fallback().nvn_api_minor, 30u);
  EXPECT_EQ(profile_or_fallback().console_model, 0);
  EXPECT_STREQ(profile_or_fallback().key, "");
  EXPECT_STREQ(title::profile_display_title(), "");

  title::prepare_run_profile();
  const GameProfile* run = active_profile();
  ASSERT_NE(run, nullptr);
  EXPECT_NE(run, &game_profile());
  EXPECT_STREQ(run->key, "zm4ns2");
  EXPECT_EQ(run->console_model, 1);
  EXPECT_EQ(run->supported_languages, 0x1F0BFu);
  EXPECT_EQ(run->host_movies, 1);
  EXPECT_EQ(run->title_hook, &builtin_title_hook);
  EXPECT_EQ(run->input_record, &controls_defaults());
  EXPECT_EQ(game_profile().title_hook, nullptr);  // the built-in record itself is never changed
  EXPECT_EQ(game_profile().input_record, nullptr);
  EXPECT_STREQ(title::profile_display_title(), game_profile().display_title);

  title::prepare_run_profile();  // once per process
  EXPECT_EQ(active_profile(), run);
  EXPECT_EQ(use_builtin_profile(), &game_profile());
  EXPECT_EQ(active_profile(), &game_profile());
}

TEST(TitleSelection, GameSwitchAndEnvironmentChooseTheTitle) {
  struct Case {
    std::vector<std::string> argv;
    const char* zm4_game;  // null: unset
    bool this_game;
    bool second;
    const char* window_title;
  };
  const Case cases[] = {
      {{"tsr", "--game", "tsr", "--game", "orra"}, nullptr, true, false, "Tarnwick Skyrun"},
      {{"tsr"}, "tsr", true, false, "Tarnwick Skyrun"},
      {{"tsr", "--game", "tsr"}, "orra", true, false, "Tarnwick Skyrun"},
      {{"tsr", "--game", "orra"}, "junk", false, true, title::kSecondTitleName},
      {{"tsr"}, "orra", false, true, title::kSecondTitleName},
      {{"tsr", "--game", "TSR"}, nullptr, false, false, ""},
      {{"tsr", "--game"}, nullptr, false, false, ""},
      {{"tsr", "tsr", "--game=tsr"}, "TSR", false, false, ""},
  };
  for (const Case& c : cases) {
    if (c.zm4_game)
      setenv("ZM4_GAME", c.zm4_game, 1);
    else
      unsetenv("ZM4_GAME");
    const title::Selection s = select(c.argv);
    EXPECT_EQ(s.this_game, c.this_game) << c.argv.size();
    EXPECT_EQ(s.second_title, c.second) << c.argv.size();
    EXPECT_EQ(s.window_title, c.window_title) << c.argv.size();
    EXPECT_EQ(title::is_this_game(), c.this_game);
    EXPECT_EQ(title::selection().title_id, s.title_id);
    EXPECT_EQ(s.title_id, c.this_game ? title::kThisGameProgramId
                          : c.second  ? title::kSecondTitleProgramId
                                      : game_profile().program_id);
  }
}

TEST(TitleSelection, ThisGameNamesItselfToPlayModeAndKeepsTheSplashColours) {
  unsetenv("ZM4_GAME");
  select({"tsr", "--game", "tsr"});
  EXPECT_STREQ(standin::shown_title_name(), "Tarnwick Skyrun");
  EXPECT_STREQ(standin::shown_alternative_name(), "");
  std::uint32_t palette[7];
  EXPECT_FALSE(standin::splash_palette_set(palette));
}

TEST(TitleSelection, OtherTitlesGetTheSplashColours) {
  unsetenv("ZM4_GAME");
  select({"tsr", "--game", "orra"});
  EXPECT_STREQ(standin::shown_title_name(), title::kSecondTitleName);
  EXPECT_STREQ(standin::shown_alternative_name(), title::kSecondTitleAlternativeName);
  std::uint32_t palette[7];
  ASSERT_TRUE(standin::splash_palette_set(palette));
  const std::uint32_t want[7] = {0x0D1020, 0x2A3060, 0x0A0C19, 0xF3EEE2, 0xB8B2C6, 0x9DEBFF, 0x318CAC};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(palette[i], want[i]) << i;
}

TEST(TitleDefaults, ThisGameKeepsASetNameAndAlwaysReplacesTheProgramId) {
  clear_vexa_environment();
  unsetenv("ZM4_GAME");
  title::prepare_run_profile();
  config::load_text(
      "[title]\nname = My Copy\n[process]\nprogram_id = 5\n[nvn]\ntrace_dump_tex = elsewhere\n"
      "[system]\nlanguage = French\nregion = Japan\n");
  setenv("VEXA_NATIVE_OUTPUT", "0", 1);
  unsetenv("VELM_RI2_RESCALE_OUTPUT");
  select({"tsr", "--game", "tsr"});
  title::apply_title_defaults();

  const std::string pid = config::get_string("process", "program_id", "");
  ASSERT_EQ(pid.size(), 18u);
  EXPECT_EQ(pid.substr(0, 2), "0x");
  EXPECT_EQ(pid.find_first_not_of("0123456789abcdefABCDEF", 2), std::string::npos);
  EXPECT_EQ(static_cast<std::uint64_t>(config::get_int("process", "program_id", 0)), title::kThisGameProgramId);

  const title::TitleConfig* c = title::config();
  EXPECT_EQ(c->name, "My Copy");
  EXPECT_EQ(c->display_version, "1.3.3");
  EXPECT_EQ(c->program_id, title::kThisGameProgramId);
  EXPECT_EQ(c->save_owner_id, title::kThisGameProgramId);
  EXPECT_EQ(c->language, 2u);  // the reload saw the file's language before start-up's default replaced it

  EXPECT_EQ(config::get_string("system", "language", ""), "AmericanEnglish");
  EXPECT_EQ(config::get_string("system", "region", ""), "USA");
  EXPECT_EQ(config::get_string("nvn", "trace_dump_tex", "?"), "texdump_f11");
  EXPECT_EQ(config::get_string("nvn", "present_interval_hz", ""), "60");
  EXPECT_FALSE(config::has("nvn", "gob_switch1"));
  EXPECT_EQ(env("VEXA_TITLE_SUPPORTED_LANGUAGES"), "<unset>");

  EXPECT_EQ(env("VEXA_NATIVE_OUTPUT"), "0");  // set before start-up: stays
  EXPECT_EQ(env("VEXA_KESTRIN_SETTINGS"), "resolution_setup=Res1X");
  EXPECT_EQ(env("VELM_RI2_RESCALE_AFTER_UPSCALE"), "0");
  EXPECT_EQ(env("VELM_RI2_RESCALE_BLIT_NEAREST"), "1");
  EXPECT_EQ(env("VEXA_RENDER_SCALE_CARD"), "1");
  EXPECT_EQ(env("VEXA_FPS_CARD"), "1");
  EXPECT_EQ(env("VELM_RI2_RESCALE_OUTPUT"), "0");  // a 1440-line output
  EXPECT_EQ(env("VELM_RI2_SYNC_LAG"), "<unset>");
  EXPECT_TRUE(hid::players_enabled());
}

TEST(TitleDefaults, ThisGameWithoutNativeOutputAtFourK) {
  clear_vexa_environment();
  config::load_text("");
  setenv("TSR_NATIVE_OUT", "0", 1);
  render_plan().output_height = 2160;
  unsetenv("ZM4_GAME");
  select({"tsr", "--game", "tsr"});
  title::apply_title_defaults();
  EXPECT_EQ(env("VEXA_NATIVE_OUTPUT"), "0");
  EXPECT_EQ(env("VEXA_KESTRIN_SETTINGS"), "resolution_setup=Res3_2X");
  EXPECT_EQ(env("VELM_RI2_RESCALE_AFTER_UPSCALE"), "1");
  EXPECT_EQ(env("VELM_RI2_RESCALE_OUTPUT"), "1");
  EXPECT_EQ(config::get_string("title", "name", ""), "Tarnwick Skyrun");
}

TEST(TitleDefaults, FrameRateAboveSixtyWithOverlapArmsTheLaggedSync) {
  clear_vexa_environment();
  config::load_text("[tsr]\nfps = 120\nfps_overlap = 1\n");
  setenv("VELM_RI2_SYNC_LAG_TIMED", "1", 1);
  unsetenv("ZM4_GAME");
  select({"tsr", "--game", "tsr"});
  LogCapture log;
  title::apply_title_defaults();
  EXPECT_EQ(env("VELM_RI2_SYNC_LAG"), "710937da28");
  EXPECT_EQ(env("VELM_RI2_NVN_UBO_SNAPSHOT"), "1");
  EXPECT_EQ(env("VELM_RI2_EMBED_WRITE_WATCH"), "1");
  EXPECT_EQ(env("VEXA_MEMORY_VAMM_WW_RUNS"), "1");
  const auto lines = log.messages("tsr", "frame rate above 60 at start");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("sync lag 710937da28, timed waits lagged"), std::string::npos);
}

TEST(TitleDefaults, DefaultTitle) {
  clear_vexa_environment();
  config::load_text("[title]\nsupported_languages = Japanese\n");
  setenv("VEXA_NVN_TRACE_DUMP_TEX", "-", 1);
  unsetenv("ZM4_GAME");
  select({"tsr"});
  title::apply_title_defaults();
  EXPECT_EQ(static_cast<std::uint64_t>(config::get_int("process", "program_id", 0)), game_profile().program_id);
  EXPECT_EQ(config::get_string("nvn", "gob_switch1", ""), "1");
  EXPECT_EQ(config::get_string("nvn", "present_interval_hz", ""), "30");
  EXPECT_EQ(config::lookup("nvn", "trace_dump_tex").origin, std::string(config::kOriginEnv));
  EXPECT_FALSE(config::has("title", "name"));
  EXPECT_EQ(env("VEXA_TITLE_SUPPORTED_LANGUAGES"),
            "Japanese,BritishEnglish,French,German,Italian,Spanish,Chinese,Taiwanese,Korean,SimplifiedChinese,"
            "TraditionalChinese");
  EXPECT_EQ(env("VEXA_NATIVE_OUTPUT"), "<unset>");
  EXPECT_FALSE(hid::players_enabled());
  // The environment list overrides the file's for every later load.
  title::reload_config();
  EXPECT_EQ(title::config()->supported_languages, (1u << 0) | (1u << 12) | (1u << 2) | (1u << 3) | (1u << 4) |
                                                      (1u << 5) | (1u << 6) | (1u << 11) | (1u << 7) |
                                                      (1u << 15) | (1u << 16));
}

TEST(TitleDefaults, TraceDumpTexFollowsItsVariable) {
  struct Case {
    const char* value;  // null: unset
    const char* stored;
  };
  for (const Case c : {Case{nullptr, "texdump_f11"}, Case{"", ""}, Case{"off", ""}, Case{"-", ""},
                       Case{"mine", "<unset>"}}) {
    clear_vexa_environment();
    config::load_text("");
    if (c.value) setenv("VEXA_NVN_TRACE_DUMP_TEX", c.value, 1);
    select({"tsr"});
    title::apply_title_defaults();
    // What the store holds, without the variable's override.
    if (c.value) unsetenv("VEXA_NVN_TRACE_DUMP_TEX");
    const config::Lookup l = config::lookup("nvn", "trace_dump_tex");
    EXPECT_EQ(l.set ? l.value : "<unset>", c.stored) << (c.value ? c.value : "unset");
  }
}

TEST(TitleDefaults, SecondTitleSaveSizes) {
  clear_vexa_environment();
  config::load_text("[title]\ndevice_save_size = 0x100\n");
  unsetenv("ZM4_GAME");
  select({"tsr", "--game", "orra"});
  title::apply_title_defaults();
  const title::TitleConfig* c = title::config();
  EXPECT_EQ(c->name, title::kSecondTitleName);
  EXPECT_EQ(c->display_version, "2.0.0");
  EXPECT_EQ(c->program_id, title::kSecondTitleProgramId);
  EXPECT_EQ(c->save_owner_id, title::kSecondTitleProgramId);
  EXPECT_EQ(c->account_save_size, 0xC14000u);
  EXPECT_EQ(c->account_save_journal, 0xC14000u);
  EXPECT_EQ(c->device_save_size, 0x100u);  // set in the file: kept
  EXPECT_EQ(c->device_save_journal, 0u);
  EXPECT_EQ(config::get_string("nvn", "gob_switch1", ""), "1");
}

// End to end through the title defaults: the runtime's own variables never
// show as the player's switches.
TEST(DefaultTitleExtras, LaunchSwitchesListOnlyThePlayersVariables) {
  struct Case {
    std::vector<std::string> argv;
    std::vector<std::pair<const char*, const char*>> player;
    const char* expected;
  };
  const Case cases[] = {
      {{"tsr"}, {}, "launch switches: (none)"},
      {{"tsr", "--game", "tsr"}, {}, "launch switches: (none)"},
      {{"tsr", "--game", "orra"}, {}, "launch switches: (none)"},
      {{"tsr"}, {{"VEXA_DIAG_X", "1"}}, "launch switches: VEXA_DIAG_X=1"},
      {{"tsr", "--game", "tsr"}, {{"VEXA_NATIVE_OUTPUT", "0"}}, "launch switches: VEXA_NATIVE_OUTPUT=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.back() + (c.player.empty() ? "" : std::string(" ") + c.player[0].first));
    clear_vexa_environment();
    unsetenv("ZM4_GAME");
    config::load_text("[tsr]\nfps = 120\nfps_overlap = 1\n");
    for (const auto& [name, value] : c.player) setenv(name, value, 1);
    select(c.argv);
    LogCapture log;
    title::apply_title_defaults();
    title::apply_default_title_extras();
    EXPECT_EQ(log.messages("zm4", "launch switches: "), std::vector<std::string>{c.expected});
  }
  // The default title's language list is the runtime's, not a switch.
  clear_vexa_environment();
  select({"tsr"});
  title::apply_title_defaults();
  EXPECT_TRUE(title::is_runtime_env("VEXA_TITLE_SUPPORTED_LANGUAGES"));
  EXPECT_EQ(title::launch_switches(), "");
}

// Once start-up has other threads, the runtime's values go only to its
// record: the process environment is left alone, and every reader of those
// values still gets them. Runs in a child: closing is for the whole process.
TEST(RuntimeEnvironment, AfterStartUpValuesLiveInTheRecordOnly) {
  EXPECT_EXIT(
      {
        clear_vexa_environment();
        unsetenv("ZM4_GAME");
        unsetenv("VELM_RI2_RESCALE_OUTPUT");
        config::load_text("[title]\nsupported_languages = Japanese\n");
        setenv("VEXA_FPS_CARD", "7", 1);
        title::close_runtime_environment();
        select({"tsr", "--game", "tsr"});
        title::apply_title_defaults();
        int bad = 0;
        bad += std::getenv("VEXA_KESTRIN_SETTINGS") != nullptr;
        bad += std::getenv("VELM_RI2_RESCALE_OUTPUT") != nullptr;
        bad += env("VEXA_FPS_CARD") != "7";
        bad += title::runtime_env("VEXA_KESTRIN_SETTINGS").value_or("") != "resolution_setup=Res1X";
        bad += title::runtime_env("VEXA_FPS_CARD").value_or("") != "7";  // the player's stays in force
        const auto rescale = title::runtime_env("VELM_RI2_RESCALE_OUTPUT");
        bad += !rescale || (*rescale != "0" && *rescale != "1");
        select({"tsr"});
        title::apply_title_defaults();
        bad += std::getenv("VEXA_TITLE_SUPPORTED_LANGUAGES") != nullptr;
        // Settings readers see the runtime's list over the file's.
        bad += config::get_string("title", "supported_languages", "").rfind("Japanese,BritishEnglish", 0) != 0;
        bad += config::lookup("title", "supported_languages").origin != std::string(config::kOriginEnv);
        bad += title::launch_switches() != "VEXA_FPS_CARD=7";
        std::exit(bad);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(DefaultTitleExtras, LaunchSwitchesLeaveOutTheLaunchersOwn) {
  clear_vexa_environment();
  config::load_text("[zm4]\nfps = 45\n[nvn]\nsnapshot_instances = 2\n");
  setenv("VEXA_INI", "/x/vexa.ini", 1);
  setenv("VEXA_FS_ROMFS", "/x/romfs", 1);
  setenv("VEXA_NVN_HOT_STATE_FILE", "/x/hot", 1);
  {
    LogCapture log;
    EXPECT_EQ(title::apply_default_title_extras(), 45);
    EXPECT_EQ(log.messages("zm4", "launch switches: "), std::vector<std::string>{"launch switches: (none)"});
    EXPECT_EQ(log.messages("zm4", "build stamp: kestrin-0.5.1-4-g48d8cef-dirty media").size(), 1u);
    EXPECT_EQ(log.messages("zm4", "present_ahead = auto (").size(), 1u);
  }
  EXPECT_EQ(config::get_string("nvn", "mirror_capture", ""), "auto");
  EXPECT_EQ(config::get_string("nvn", "snapshot_instances", ""), "2");
  EXPECT_EQ(config::get_string("nvn", "mirror_gfx_storage_writeback", ""), "0");

  setenv("VEXA_ZM4_MODE", "a=b", 1);
  setenv("VEXA_DIAG_X", "", 1);
  const std::string s = title::launch_switches();
  EXPECT_NE(s.find("VEXA_ZM4_MODE=a=b"), std::string::npos);
  EXPECT_NE(s.find("VEXA_DIAG_X="), std::string::npos);
  EXPECT_EQ(s.find("VEXA_INI"), std::string::npos);
  EXPECT_EQ(s.find("ROMFS"), std::string::npos);
  EXPECT_EQ(std::count(s.begin(), s.end(), ' '), 1);
}

}  // namespace
