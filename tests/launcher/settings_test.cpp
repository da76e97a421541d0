#include <sys/stat.h>
#include <sys/types.h>

#include <thread>
#include <vector>

#include "launcher_fixture.h"
#include "paths/paths.h"
#include "settings/launcher_settings.h"

namespace launcher_test {
namespace {

using tsr_launcher::Config;
namespace settings = tsr_launcher::settings;

TEST_F(LauncherTest, MissingFileGivesDefaults) {
  EXPECT_EQ(settings::load_launcher_settings(app), Config{});
  EXPECT_TRUE(fs::is_directory(json_file().parent_path()));
}

TEST_F(LauncherTest, LoadAcceptsOnlyAWellFormedRecord) {
  Config four;
  four.jobs = 4;
  Config de;
  de.lang = "de";
  const struct {
    const char* text;
    Config expected;
  } cases[] = {
      {R"({"jobs":4})", four},
      {" \t\r\n{\"jobs\":4}\n\r\t ", four},
      {R"({"jobs":4,"color":"red","extra":{"a":1,"a":2}})", four},  // unknown keys skipped unread
      {R"({"lang":"de"})", de},
      {R"({"jobs":-1})", {}},
      {R"({"jobs":"4"})", {}},
      {R"({"jobs":4.0})", {}},
      {R"({"jobs":4294967296})", {}},
      {R"({"minimize_on_play":1})", {}},
      {R"({"repo_dir":null})", {}},
      {R"({"jobs":4,"jobs":4})", {}},
      {"\xEF\xBB\xBF{\"jobs\":4}", {}},
      {R"({"jobs":4} x)", {}},
      {R"({"jobs":4}{})", {}},
      {R"([])", {}},
      {"{\"lang\":\"d\xFF\"}", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    write_text(json_file(), c.text);
    EXPECT_EQ(settings::load_launcher_settings(app), c.expected) << c.text;
  }
  // What follows a NUL byte is trailing text too, and nesting far past any
  // record (in a key the record does not know) is refused, not followed down.
  const std::string refused[] = {
      std::string("{\"jobs\":4}") + '\0',
      std::string("{\"jobs\":4}") + '\0' + "garbage",
      std::string("{\"jobs\":4,\"x\":\"a") + '\0' + "\"}",
      "{\"jobs\":4,\"x\":" + std::string(400000, '[') + std::string(400000, ']') + "}",
  };
  for (const auto& text : refused) {
    write_text(json_file(), text);
    EXPECT_EQ(settings::load_launcher_settings(app), Config{}) << text.size();
  }
}

TEST_F(LauncherTest, SpecialFilesAtTheSettingsNameGiveDefaults) {
  fs::create_directories(json_file().parent_path());
  ASSERT_EQ(::mkfifo(json_file().c_str(), 0600), 0);
  // Loading does not wait for a writer of the FIFO, and saving replaces it.
  EXPECT_EQ(settings::load_launcher_settings(app), Config{});
  Config c;
  c.jobs = 5;
  ASSERT_EQ(settings::save_launcher_settings(app, c), std::nullopt);
  EXPECT_EQ(settings::load_launcher_settings(app), c);
}

// A link planted at the temporary name is never written through: its target
// keeps its content and the save reports the error.
TEST_F(LauncherTest, PlantedTemporaryLinkIsNotFollowed) {
  Config old;
  old.jobs = 3;
  ASSERT_EQ(settings::save_launcher_settings(app, old), std::nullopt);
  const fs::path tmp = json_file().string() + ".tmp";
  const fs::path victim = root / "victim.txt";
  write_text(victim, "precious");
  const fs::path missing = root / "created-through-link";

  Config next;
  next.jobs = 9;
  for (const fs::path& target : {victim, missing}) {
    fs::remove(tmp);
    fs::create_symlink(target, tmp);
    auto err = settings::save_launcher_settings(app, next);
    ASSERT_TRUE(err.has_value()) << target;
    EXPECT_EQ(*err, "cannot save launcher settings: cannot write " + tsr_launcher::paths::forward_slashes(tmp) +
                        ": it is a link, which is not followed");
    EXPECT_TRUE(fs::is_symlink(tmp));
    EXPECT_EQ(settings::load_launcher_settings(app), old);
  }
  EXPECT_EQ(read_text(victim), "precious");
  EXPECT_FALSE(fs::exists(missing));

  // A second name of another file, and a FIFO, are refused the same way.
  fs::remove(tmp);
  fs::create_hard_link(victim, tmp);
  auto err = settings::save_launcher_settings(app, next);
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->find("it has another name"), std::string::npos) << *err;
  EXPECT_EQ(read_text(victim), "precious");
  fs::remove(tmp);
  ASSERT_EQ(::mkfifo(tmp.c_str(), 0600), 0);
  err = settings::save_launcher_settings(app, next);
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->find("it is not a regular file"), std::string::npos) << *err;
  EXPECT_EQ(settings::load_launcher_settings(app), old);

  // Once the planted name is gone, saving works again.
  fs::remove(tmp);
  ASSERT_EQ(settings::save_launcher_settings(app, next), std::nullopt);
  EXPECT_EQ(settings::load_launcher_settings(app), next);
}

TEST_F(LauncherTest, SaveWritesThePrettyRecordAndReadsItBack) {
  Config c;
  c.repo_dir = "C:\\odd \"path\"/ä";
  c.jobs = 12;
  c.no_streamline = true;
  c.unpack_dir = "/tmp/u";
  ASSERT_EQ(settings::save_launcher_settings(app, c), std::nullopt);
  const std::string text = read_text(json_file());
  EXPECT_EQ(text,
            "{\n"
            "  \"repo_dir\": \"C:\\\\odd \\\"path\\\"/\xC3\xA4\",\n"
            "  \"dump_dir\": \"\",\n"
            "  \"game_dir\": \"\",\n"
            "  \"jobs\": 12,\n"
            "  \"minimize_on_play\": false,\n"
            "  \"skip_update_check\": false,\n"
            "  \"runner\": \"\",\n"
            "  \"lang\": \"\",\n"
            "  \"no_streamline\": true,\n"
            "  \"unpack_dir\": \"/tmp/u\"\n"
            "}");
  EXPECT_EQ(settings::load_launcher_settings(app), c);
  EXPECT_FALSE(fs::exists(json_file().string() + ".tmp"));
}

TEST_F(LauncherTest, FailedSaveNamesTheTemporaryFileAndKeepsTheOldOne) {
  Config old;
  old.jobs = 3;
  ASSERT_EQ(settings::save_launcher_settings(app, old), std::nullopt);
  // Root ignores folder permissions, so block the temporary name instead.
  const fs::path tmp = json_file().string() + ".tmp";
  fs::create_directories(tmp / "in-the-way");
  Config next;
  next.jobs = 9;
  auto err = settings::save_launcher_settings(app, next);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(*err, "cannot save launcher settings: cannot write " + tsr_launcher::paths::forward_slashes(tmp) +
                      ": Is a directory");
  EXPECT_EQ(settings::load_launcher_settings(app), old);
}

TEST_F(LauncherTest, ReadOnlyFolderRefusesTheSave) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  Config old;
  old.jobs = 3;
  ASSERT_EQ(settings::save_launcher_settings(app, old), std::nullopt);
  fs::permissions(json_file().parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
  auto err = settings::save_launcher_settings(app, Config{});
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(*err, "cannot save launcher settings: cannot write " +
                      tsr_launcher::paths::forward_slashes(json_file()) + ".tmp: Permission denied");
  EXPECT_EQ(settings::load_launcher_settings(app), old);
}

TEST_F(LauncherTest, EarlierConfigurationFolderIsCopiedOnFirstUse) {
  const fs::path earlier = root / "config" / (std::string(tsr_launcher::kAppIdentifier) + ".none") / "launcher.json";
  write_text(earlier, R"({"jobs":7})");
  EXPECT_EQ(settings::load_launcher_settings(app).jobs, 7u);
  EXPECT_TRUE(fs::is_regular_file(json_file()));
  EXPECT_TRUE(fs::is_regular_file(earlier));
  // Once the current file exists the earlier one is not read again.
  write_text(earlier, R"({"jobs":8})");
  EXPECT_EQ(settings::load_launcher_settings(app).jobs, 7u);
}

TEST_F(LauncherTest, MigrationDoesNotCreateAFileThroughADanglingLink) {
  const fs::path earlier = root / "config" / (std::string(tsr_launcher::kAppIdentifier) + ".none") / "launcher.json";
  write_text(earlier, R"({"jobs":7})");
  fs::create_directories(json_file().parent_path());
  const fs::path elsewhere = root / "elsewhere.json";
  fs::create_symlink(elsewhere, json_file());
  EXPECT_EQ(settings::load_launcher_settings(app), Config{});
  EXPECT_FALSE(fs::exists(elsewhere));
  EXPECT_TRUE(fs::is_symlink(json_file()));
}

TEST_F(LauncherTest, NoConfigurationFolderMeansDefaultsAndASaveError) {
  app.config_base.clear();
  EXPECT_EQ(settings::load_launcher_settings(app), Config{});
  auto err = settings::save_launcher_settings(app, Config{});
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->find("configuration folder"), std::string::npos);
}

// Writers of one file take turns on the one temporary name: every save
// succeeds and the file always holds one whole record.
TEST_F(LauncherTest, ConcurrentSavesNeverCorruptTheFile) {
  constexpr int kThreads = 8;
  constexpr int kSaves = 40;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop) {
      const std::string text = read_text(json_file());
      if (!text.empty() && !settings::parse(text)) ++torn;
    }
  });
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kSaves; ++i) {
        Config c;
        c.jobs = static_cast<std::uint32_t>(t * 1000 + i);
        c.runner = std::string(static_cast<std::size_t>(100 + t * 50), 'a' + t);
        if (settings::save_launcher_settings(app, c)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  stop = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  auto last = settings::parse(read_text(json_file()));
  ASSERT_TRUE(last.has_value());
  const int t = static_cast<int>(last->jobs / 1000);
  EXPECT_EQ(last->runner, std::string(static_cast<std::size_t>(100 + t * 50), 'a' + t));
}

}  // namespace
}  // namespace launcher_test
