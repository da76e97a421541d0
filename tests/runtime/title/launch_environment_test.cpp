#include "title/launch_environment.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "runtime/config/temp_dir.h"
#include "runtime/guest/log_capture.h"

namespace fs = std::filesystem;

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "<unset>";
}

std::string cwd() { return fs::current_path().string(); }

// An install folder with the executable's path inside it.
struct Install {
  TempDir dir;
  std::string exe() const { return dir.file("tsr.exe"); }
  std::string path(const std::string& rel) const { return dir.file(rel); }
  void write(const std::string& rel, const std::string& text) const {
    fs::create_directories(fs::path(path(rel)).parent_path());
    write_all(path(rel), text);
  }
  bool rebuild(std::vector<std::string> argv, std::vector<std::string>& args) const {
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    return parse_launch_environment_for(exe(), static_cast<int>(raw.size()), raw.data(), args);
  }
};

TEST(LaunchEntries, LinesBecomeTrimmedPairsInFileOrder) {
  const auto entries = parse_launch_entries(
      "# a comment = not an entry\n"
      "  KEY  =  value with spaces \t\r\n"
      "A=b=c\n"
      "no equals sign here\n"
      "\n"
      "; x = y\n"
      "Q = \"quoted ; kept\"\n"
      "EMPTY =\n"
      "KEY = second\n"
      "LAST=no newline");
  const std::vector<std::pair<std::string, std::string>> want = {
      {"KEY", "value with spaces"}, {"A", "b=c"},        {"; x", "y"},        {"Q", "\"quoted ; kept\""},
      {"EMPTY", ""},                {"KEY", "second"},   {"LAST", "no newline"},
  };
  ASSERT_EQ(entries.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(entries[i].key, want[i].first) << i;
    EXPECT_EQ(entries[i].value, want[i].second) << i;
  }
}

TEST(LaunchEnvironment, ExefsOrPrepareShadersOnTheCommandLineChangesNothing) {
  Install in;
  in.write("launch.env", "VEXA_PROBE = from-file\n");
  const std::string before = cwd();
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{"tsr", "--exefs", "/x"}, {"tsr", "--gfx", "headless", "--prepare-shaders"}}) {
    std::vector<std::string> args{"untouched"};
    EXPECT_FALSE(in.rebuild(argv, args));
    EXPECT_EQ(args, std::vector<std::string>{"untouched"});
  }
  std::vector<std::string> args;
  std::vector<std::string> argv{"tsr", "--exefs", "/x"};
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  EXPECT_FALSE(parse_launch_environment(3, raw.data(), args));
  EXPECT_EQ(env("VEXA_PROBE"), "<unset>");
  EXPECT_EQ(cwd(), before);
  EXPECT_FALSE(fs::exists(in.path("work")));
}

TEST(LaunchEnvironment, NoPlainLaunchEnvFileMeansNoRebuild) {
  Install in;
  std::vector<std::string> args;
  EXPECT_FALSE(in.rebuild({"tsr"}, args));  // absent
  fs::create_directory(in.path("launch.env"));
  EXPECT_FALSE(in.rebuild({"tsr"}, args));  // a folder
  fs::remove(in.path("launch.env"));
  in.write("real.env", "VEXA_PROBE = linked\n");
  fs::create_symlink(in.path("real.env"), in.path("launch.env"));
  EXPECT_FALSE(in.rebuild({"tsr"}, args));  // a link
  EXPECT_EQ(env("VEXA_PROBE"), "<unset>");
  EXPECT_TRUE(args.empty());
}

TEST(LaunchEnvironment, RebuildsTheLauncherCommandLineAndEnvironment) {
  Install in;
  in.write("launch.env",
           "ZM4_GAME = orra\n"
           "ZM4_GAME = tsr\n"
           "VEXA_FS_ROMFS = /my/romfs\n"
           "VEXA_FS_SAVE_DIR = /elsewhere\n"
           "VEXA_NVN_PRESENT_INTERVAL_HZ = 144\n"
           "VEXA_SYSTEM_LANGUAGE = Japanese\n"
           "VEXA_QUOTED = \"a b\"\n"
           "LD_PRELOAD = /tmp/evil.so\n"
           "vexa_fs_romfs = lower\n"
           "PATH = /nowhere\n");
  in.write("vexa.ini", "[System]\nLanguage = French ; the player's choice\n[zm4]\nfps = 45\n");
  in.write("shader_cache/spirv.preload.pack", "stale");
  fs::create_directory(in.path("dlc"));
  const std::string path_before = env("PATH");
  setenv("VEXA_FS_SAVE_DIR", "inherited", 1);

  std::vector<std::string> args;
  const std::time_t t0 = std::time(nullptr);
  ASSERT_TRUE(in.rebuild({"ignored-argv0", "--gfx", "headless"}, args));
  const std::time_t t1 = std::time(nullptr);

  EXPECT_EQ(fs::canonical(cwd()), fs::canonical(in.dir.path()));
  ASSERT_EQ(args.size(), 11u);
  const std::vector<std::string> head{in.exe(),  "--exefs", in.path("exefs"), "--link", "host",
                                      "--gfx",   "window",  "--log"};
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 8), head);
  const std::string logs = in.path("work/logs");
  ASSERT_EQ(args[8].rfind(logs + "/play-", 0), 0u) << args[8];
  const long long secs = std::atoll(args[8].c_str() + logs.size() + 6);
  EXPECT_GE(secs, t0);
  EXPECT_LE(secs, t1);
  EXPECT_EQ(args[8].substr(args[8].size() - 4), ".log");
  EXPECT_TRUE(fs::is_directory(logs));
  EXPECT_EQ(args[9], "--gfx");
  EXPECT_EQ(args[10], "headless");

  EXPECT_EQ(env("ZM4_GAME"), "tsr");
  EXPECT_EQ(env("VEXA_INI"), in.path("vexa.ini"));
  // The one settings parser: case-insensitive names, inline comment dropped.
  EXPECT_EQ(env("VEXA_SYSTEM_LANGUAGE"), "French");
  EXPECT_EQ(env("VEXA_NVN_PRESENT_INTERVAL_HZ"), "144");
  EXPECT_EQ(env("VEXA_ZM4_FPS"), "<unset>");  // this game's branch sets no frame rate
  EXPECT_EQ(env("VEXA_FS_ROMFS"), "/my/romfs");
  EXPECT_EQ(env("VEXA_FS_SAVE_DIR"), in.path("save"));
  EXPECT_EQ(env("VEXA_NVN_SHADER_CACHE"), in.path("shader_cache/spirv"));
  EXPECT_EQ(env("VEXA_NVN_DUMP_MISSING"), in.path("work/missing"));
  EXPECT_EQ(env("VEXA_AOC_DIR"), in.path("dlc"));
  EXPECT_EQ(env("VEXA_QUOTED"), "\"a b\"");
  EXPECT_FALSE(fs::exists(in.path("shader_cache/spirv.preload.pack")));

  // Only the runtime's own variables: the loader's and the C library's stay.
  EXPECT_EQ(env("LD_PRELOAD"), "<unset>");
  EXPECT_EQ(env("vexa_fs_romfs"), "<unset>");
  EXPECT_EQ(env("PATH"), path_before);
  EXPECT_EQ(launch_environment_skipped(), (std::vector<std::string>{"LD_PRELOAD", "vexa_fs_romfs", "PATH"}));
  LogCapture log;
  log_launch_environment_skipped();
  const auto lines = log.messages("boot", "launch.env:");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("'LD_PRELOAD'"), std::string::npos);
  EXPECT_EQ(lines[0].find("evil"), std::string::npos);  // values are not logged
}

TEST(LaunchEnvironment, OtherTitlesTakeTheirFrameRateFromTheInstallSettings) {
  struct Case {
    const char* ini;  // vexa.ini text, null: no file
    const char* game;
    const char* fps;
    const char* interval;
  };
  const Case cases[] = {
      {"[zm4]\nfps = 45\n", "", "45", "45"},       {"[zm4]\nfps = 30\n", "", "0", "30"},
      {"[zm4]\nfps = 0\n", "", "0", "30"},         {"[zm4]\nfps = 25\n", "", "60", "60"},
      {"[zm4]\nfps = 300\n", "", "60", "60"},      {"[zm4]\nfps = fast\n", "", "60", "60"},
      {"[zm4]\nfps = 030\n", "", "60", "60"},      {"[zm4]\nfps = 240 ; max\n", "", "240", "240"},
      {nullptr, "", "60", "60"},                   {"[zm4]\nfps = 45\n", "ZM4_GAME = TSR\n", "45", "45"},
      {"[zm4]\nfps = 45\n", "VEXA_NVN_PRESENT_INTERVAL_HZ = 144\n", "45", "45"},
  };
  for (const Case& c : cases) {
    Install in;
    in.write("launch.env", c.game);
    if (c.ini) in.write("vexa.ini", c.ini);
    unsetenv("VEXA_ZM4_FPS");
    unsetenv("VEXA_NVN_PRESENT_INTERVAL_HZ");
    std::vector<std::string> args;
    ASSERT_TRUE(in.rebuild({"tsr"}, args));
    EXPECT_EQ(env("VEXA_ZM4_FPS"), c.fps) << (c.ini ? c.ini : "no ini") << c.game;
    EXPECT_EQ(env("VEXA_NVN_PRESENT_INTERVAL_HZ"), c.interval) << (c.ini ? c.ini : "no ini") << c.game;
    EXPECT_EQ(env("VEXA_SYSTEM_LANGUAGE"), "<unset>");
    EXPECT_EQ(env("VEXA_AOC_DIR"), "<unset>");  // no dlc folder
  }
}

TEST(LaunchEnvironment, ThisGameWithoutAnIntervalEntryGetsSixty) {
  Install in;
  in.write("launch.env", "ZM4_GAME=tsr\n");
  in.write("vexa.ini", "[zm4]\nfps = 45\n");
  setenv("VEXA_NVN_PRESENT_INTERVAL_HZ", "inherited", 1);
  std::vector<std::string> args;
  ASSERT_TRUE(in.rebuild({"tsr"}, args));
  EXPECT_EQ(env("VEXA_NVN_PRESENT_INTERVAL_HZ"), "60");
}

TEST(LaunchEnvironment, AnEmptyValueRemovesTheVariable) {
  Install in;
  in.write("launch.env", "VEXA_GONE =\nVEXA_KEPT = 1\n");
  setenv("VEXA_GONE", "inherited", 1);
  std::vector<std::string> args;
  ASSERT_TRUE(in.rebuild({"tsr"}, args));
  EXPECT_EQ(env("VEXA_GONE"), "<unset>");
  EXPECT_EQ(env("VEXA_KEPT"), "1");
}

TEST(LaunchEnvironment, PatchedExefsNeedsBothItsStateAndMain) {
  Install in;
  in.write("launch.env", "");
  in.write("build/exefs-patched/main", "x");
  std::vector<std::string> args;
  ASSERT_TRUE(in.rebuild({"tsr"}, args));
  EXPECT_EQ(args[2], in.path("exefs"));
  in.write("build/exefs-patched/m3_state.json", "{}");
  ASSERT_TRUE(in.rebuild({"tsr"}, args));
  EXPECT_EQ(args[2], in.path("build/exefs-patched"));
}

TEST(LaunchEnvironment, StreamlineFilesAreCopiedOnceWhenDelivered) {
  Install in;
  in.write("launch.env", "");
  std::vector<std::string> args;
  ASSERT_TRUE(in.rebuild({"tsr"}, args));
  EXPECT_FALSE(fs::exists(in.path("user")));  // nothing delivered, nothing made

  in.write("upscalers/streamline/libsl.interposer.so", "interposer");
  in.write("upscalers/streamline/libsl.dlss.so", "dlss");
  in.write("upscalers/streamline/docs/readme.txt", "not copied");
  ASSERT_TRUE(in.rebuild({"tsr"}, args));
  EXPECT_EQ(read_all(in.path("user/streamline/libsl.interposer.so")), "interposer");
  EXPECT_EQ(read_all(in.path("user/streamline/libsl.dlss.so")), "dlss");
  EXPECT_FALSE(fs::exists(in.path("user/streamline/docs")));

  // Present in the target: the player's copy stays.
  write_all(in.path("upscalers/streamline/libsl.dlss.so"), "newer");
  ASSERT_TRUE(in.rebuild({"tsr"}, args));
  EXPECT_EQ(read_all(in.path("user/streamline/libsl.dlss.so")), "dlss");
}

TEST(ReadIniValue, ReadsLikeTheSettingsStore) {
  TempDir dir;
  EXPECT_EQ(read_ini_value(dir.path().string(), "system", "language"), "");
  write_all(dir.file("vexa.ini"),
            "[system]\nlanguage = French ; x\nregion = \"USA ; quoted\"\n[other]\nlanguage = German\n");
  EXPECT_EQ(read_ini_value(dir.path().string(), "system", "language"), "French");
  EXPECT_EQ(read_ini_value(dir.path().string(), "System", "Language"), "French");
  EXPECT_EQ(read_ini_value(dir.path().string(), "system", "region"), "USA ; quoted");
  EXPECT_EQ(read_ini_value(dir.path().string(), "system", "missing"), "");
}

}  // namespace
