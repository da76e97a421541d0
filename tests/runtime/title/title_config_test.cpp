#include "title/title_config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "config/settings.h"
#include "runtime/config/temp_dir.h"
#include "runtime/guest/log_capture.h"
#include "title/game_profile.h"

namespace {

using namespace vexa;

// Every case starts from the settings text alone, with no VEXA_ override of
// the keys the loader reads and a known host language.
const title::TitleConfig& load(const std::string& ini, const char* lang = "C") {
  for (const char* v : {"LC_ALL", "LC_MESSAGES", "VEXA_SYSTEM_LANGUAGE", "VEXA_TITLE_SUPPORTED_LANGUAGES"})
    unsetenv(v);
  setenv("LANG", lang, 1);
  config::load_text(ini);
  title::reload_config();
  return *title::config();
}

TEST(TitleConfig, BuiltInDefaultsWithoutAProfile) {
  config::load_text("");
  const title::TitleConfig* c = title::config();
  EXPECT_EQ(c, title::config());  // one record, never a copy
  EXPECT_EQ(c->program_id, 0u);
  EXPECT_EQ(c->supported_languages, 2u);
  EXPECT_EQ(c->main_thread_stack, 0x100000u);
  EXPECT_EQ(c->main_thread_priority, 44);
  EXPECT_EQ(c->firmware, "12.1.0");
  EXPECT_EQ(c->device_nickname, "vexa");
  EXPECT_TRUE(c->docked);
  EXPECT_EQ(c->user_nickname, "Player");
  EXPECT_EQ(c->user_id[0], 1u);
  EXPECT_EQ(c->user_id[1], 0x7665786175736572u);
  EXPECT_EQ(c->region, 1);
}

TEST(TitleConfig, TheProfileHookThenTheStore) {
  title::prepare_run_profile();
  const auto& c = load("[title]\nmain_thread_priority = 0x2C0000002D\n[account]\nnickname = Kit\n");
  EXPECT_EQ(c.program_id, game_profile().program_id);
  EXPECT_EQ(c.name, game_profile().display_title);
  EXPECT_EQ(c.supported_languages, 0x1F0BFu);
  EXPECT_EQ(c.account_save_size, 0x4000000u);
  EXPECT_EQ(c.device_save_journal, 0x4000000u);
  EXPECT_EQ(c.firmware, "20.0.0");
  EXPECT_EQ(c.user_id[1], 0x5A4D344E53325263u);
  EXPECT_EQ(c.user_nickname, "Kit");
  EXPECT_EQ(c.main_thread_priority, 45);  // stored as a 32-bit value
  EXPECT_EQ(title::program_id(), game_profile().program_id);
  EXPECT_EQ(c.save_owner_id, game_profile().program_id);
}

TEST(TitleConfig, SaveOwnerFollowsTheProcessProgramId) {
  const auto& c = load("[title]\nprogram_id = 0x10\n[process]\nprogram_id = 0x0100000000001234\n");
  EXPECT_EQ(c.program_id, 0x0100000000001234u);
  EXPECT_EQ(c.save_owner_id, 0x0100000000001234u);
  EXPECT_EQ(title::program_id(), 0x0100000000001234u);
  config::load_text("[title]\nprogram_id = 0x10\n");
  EXPECT_EQ(title::program_id(), 0x10u);
  EXPECT_EQ(title::config()->program_id, 0x0100000000001234u);  // program_id() leaves the record alone
}

TEST(TitleConfig, LanguageResolution) {
  TempDir dir;
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  struct Case {
    const char* ini;
    const char* controls;  // controls.ini text, null: no file
    const char* lang;      // host locale
    std::uint32_t language;
    const char* from;
    const char* warning;  // null: none
  };
  const Case cases[] = {
      {"[system]\nlanguage = auto\n[title]\nsupported_languages = French,German\n",
       "[tweaks]\nlanguage = fr\n", "C", 2, "controls.ini [tweaks] language", nullptr},
      {"[title]\nsupported_languages = French\n", "[Tweaks]\nLanguage = \"fr\" ; mine\n", "C", 2,
       "controls.ini [tweaks] language", nullptr},
      {"[system]\nlanguage = fr\n[title]\nsupported_languages = fr-CA\n", nullptr, "C", 13, "[system] language",
       nullptr},
      {"[system]\nlanguage = fr\n[title]\nsupported_languages = Japanese\n", nullptr, "C", 1,
       "[system] language", nullptr},
      {"[system]\nlanguage = de\n[title]\nsupported_languages = en-GB\n", nullptr, "C", 1, "[system] language",
       nullptr},
      {"[system]\nlanguage = Klingon\n[title]\nsupported_languages = 0x3FFFF\n", nullptr, "de_DE.UTF-8", 3,
       "system locale", "language 'Klingon' is not a language name; using system locale"},
      {"[system]\nlanguage = Klingon\n[title]\nsupported_languages = 0x3FFFF\n", nullptr, "C", 1, "default",
       "language 'Klingon' is not a language name; using default"},
      {"[system]\nlanguage = auto\n[title]\nsupported_languages = 0x3FFFF\n", "[tweaks]\nlanguage = xx\n",
       "pt_BR.UTF-8", 17, "system locale", "language 'xx' is not a language name; using system locale"},
      {"[system]\nlanguage = en-GB\n[title]\nsupported_languages = 0\n", nullptr, "C", 1, "[system] language",
       nullptr},
      {"[system]\nlanguage = \n[title]\nsupported_languages = 0x3FFFF\n", nullptr, "fr_CA", 13, "system locale",
       nullptr},
      {"[system]\nlanguage = French\n[title]\nsupported_languages = fr\n", "[tweaks]\nlanguage = ja\n", "C", 2,
       "[system] language", nullptr},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(dir.file("controls.ini"));
    if (c.controls) write_all(dir.file("controls.ini"), c.controls);
    LogCapture log;
    const auto& cfg = load(c.ini, c.lang);
    EXPECT_EQ(cfg.language, c.language) << c.ini;
    const auto info = log.messages("services", "language ");
    ASSERT_FALSE(info.empty()) << c.ini;
    EXPECT_NE(info.back().find(std::string("(from ") + c.from + ";"), std::string::npos) << info.back();
    const auto warnings = log.messages("services", "is not a language name");
    if (c.warning) {
      ASSERT_EQ(warnings.size(), 1u) << c.ini;
      EXPECT_EQ(warnings[0], c.warning);
    } else {
      EXPECT_TRUE(warnings.empty()) << c.ini;
    }
  }
}

// Ids and sizes of 2^63 and above read back whole.
TEST(TitleConfig, UnsignedValuesAboveTheSignedRange) {
  struct Case {
    const char* text;
    std::uint64_t value;
  };
  for (const Case c : {Case{"0xFFFFFFFFFFFFFFFF", ~0ull}, Case{"18446744073709551615", ~0ull},
                       Case{"0x8000000000000000", 0x8000000000000000ull}, Case{" 0XfedcBA9876543210 ", 0xFEDCBA9876543210ull},
                       Case{"-1", ~0ull}, Case{"0x10000000000000000", 0}, Case{"18446744073709551616", 0},
                       Case{"0x", 0}, Case{"12 apples", 0}}) {
    SCOPED_TRACE(c.text);
    const std::string v = c.text;
    // Text that is no number falls back to the defaults (0 for all three).
    const auto& cfg = load("[title]\nprogram_id = 7\nsave_owner_id = " + v + "\ndevice_save_size = " + v +
                           "\n[process]\nprogram_id = " + v + "\n");
    EXPECT_EQ(cfg.program_id, c.value);
    EXPECT_EQ(title::program_id(), c.value);
    EXPECT_EQ(cfg.save_owner_id, c.value);
    EXPECT_EQ(cfg.device_save_size, c.value);
  }
}

TEST(TitleConfig, SupportedLanguagesRegionModeAndUser) {
  struct Lang {
    const char* text;
    std::uint64_t mask;
  };
  for (const Lang l : {Lang{"0x1FFFFFFFF", 0x1FFFFFFFFull}, Lang{"0xFFFFFFFFFFFFFFFF", ~0ull},
                       Lang{"0x100000000", 0x100000000ull},
                       Lang{"Japanese,en-US,foo", 3}, Lang{",", 2}, Lang{"foo,bar", 2}, Lang{"0x3FFFF", 0x3FFFF},
                       Lang{"0", 0}, Lang{"010", 8}, Lang{"12abc", 12}, Lang{" japanese ,, FR ,", 5}}) {
    EXPECT_EQ(load(std::string("[title]\nsupported_languages = ") + l.text + "\n").supported_languages, l.mask)
        << l.text;
  }
  struct Region {
    const char* text;
    std::int32_t region;
  };
  for (const Region r : {Region{"Korea", 4}, Region{"3", 3}, Region{"-1", 1}, Region{"mars", 1},
                         Region{" HongKongTaiwanKorea ", 4}, Region{"japan", 0}, Region{"0x5", 5}}) {
    EXPECT_EQ(load(std::string("[system]\nregion = ") + r.text + "\n").region, r.region) << r.text;
  }
  EXPECT_FALSE(load("[am]\noperation_mode = HANDHELD\n").docked);
  EXPECT_TRUE(load("[am]\noperation_mode = tabletop\n").docked);
  const auto& u = load("[account]\nuid = {0123456789abcdef-FEDCBA98-76543210}\n");
  EXPECT_EQ(u.user_id[0], 0x0123456789ABCDEFu);
  EXPECT_EQ(u.user_id[1], 0xFEDCBA9876543210u);
  for (const char* bad : {"0123456789abcdef-FEDCBA98-7654321", "0123456789abcdef-FEDCBA98-765432100"}) {
    const auto& d = load(std::string("[account]\nuid = ") + bad + "\n");
    EXPECT_EQ(d.user_id[0], 1u) << bad;
    EXPECT_EQ(d.user_id[1], 0x7665786175736572u) << bad;
  }
}

TEST(TitleConfig, LanguageCodesAndNames) {
  EXPECT_STREQ(title::language_code_text(13), "fr-CA");
  EXPECT_STREQ(title::language_code_text(18), "en-US");
  EXPECT_EQ(title::language_code(200), 0x00000053552D6E65u);
  EXPECT_EQ(title::language_code(16), 0x00746E61482D687Au);
  EXPECT_EQ(title::language_code(0), 0x616Au);
  struct Find {
    const char* text;
    bool found;
    std::uint32_t index;
  };
  for (const Find f : {Find{"  en-us\t", true, 1}, Find{"FRENCH", true, 2}, Find{"zh-hant", true, 16},
                       Find{"es-419", true, 14}, Find{"english", false, 0}, Find{"", false, 0}}) {
    std::uint32_t index = 99;
    EXPECT_EQ(title::find_language(f.text, &index), f.found) << f.text;
    if (f.found) {
      EXPECT_EQ(index, f.index) << f.text;
    }
  }
  struct Locale {
    const char* text;
    bool found;
    std::uint32_t index;
  };
  for (const Locale l : {Locale{"zh_TW.UTF-8", true, 16}, Locale{"zh_CN", true, 15}, Locale{"en_US.UTF-8", true, 1},
                         Locale{"en_CA", true, 1}, Locale{"en_AU", true, 12}, Locale{"es_ES@euro", true, 5},
                         Locale{"es_MX", true, 14}, Locale{"fr_FR", true, 2}, Locale{"pt_PT", true, 9},
                         Locale{"ja_JP", true, 0}, Locale{"sv_SE", false, 0}, Locale{"C", false, 0}}) {
    std::uint32_t index = 99;
    EXPECT_EQ(title::language_from_locale(l.text, &index), l.found) << l.text;
    if (l.found) {
      EXPECT_EQ(index, l.index) << l.text;
    }
  }
}

TEST(TitleConfig, FoldersFromTheStoreOrTheDefaults) {
  unsetenv("APPDATA");
  unsetenv("VEXA_FS_SAVE_DIR");
  unsetenv("VEXA_FS_ROMFS");
  config::load_text("[fs]\nsave_dir =\n");
  EXPECT_EQ(title::save_dir(), "./vexa/save");
  EXPECT_EQ(title::romfs_dir(), "game/romfs");
  title::prepare_run_profile();
  EXPECT_EQ(title::save_dir(), std::string("./") + game_profile().data_folder_name + "/save");
  setenv("APPDATA", "/home/p/.local/share", 1);
  EXPECT_EQ(title::save_dir(), std::string("/home/p/.local/share/") + game_profile().data_folder_name + "/save");
  config::load_text("[fs]\nsave_dir = /saves\nromfs = /rom\n");
  EXPECT_EQ(title::save_dir(), "/saves");
  EXPECT_EQ(title::romfs_dir(), "/rom");
}

}  // namespace
