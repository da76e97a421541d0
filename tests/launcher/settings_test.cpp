#include <sys/stat.h>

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
