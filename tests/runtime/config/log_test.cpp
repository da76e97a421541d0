#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "config/log.h"
#include "config/settings.h"
#include "temp_dir.h"

namespace lg = vexa::log;

namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}


// The prefix is "[%10.6f %c t%lu %s] ": seconds with six decimals, the level
// letter, the thread id and the thread name. Returns false when the line has
// another shape.
struct Parsed {
  char letter = 0;
  std::string name;
  std::string body;
};
bool parse_line(const std::string& line, Parsed& out) {
  size_t i = 0;
  if (line.empty() || line[i++] != '[') return false;
  while (i < line.size() && line[i] == ' ') ++i;
  size_t digits = i;
  while (i < line.size() && isdigit(static_cast<unsigned char>(line[i]))) ++i;
  if (i == digits || i >= line.size() || line[i++] != '.') return false;
  for (int k = 0; k < 6; ++k)
    if (i >= line.size() || !isdigit(static_cast<unsigned char>(line[i++]))) return false;
  if (i + 3 > line.size() || line[i++] != ' ') return false;
  out.letter = line[i++];
  if (std::string("EWIDT").find(out.letter) == std::string::npos) return false;
  if (line[i++] != ' ' || i >= line.size() || line[i++] != 't') return false;
  size_t tid = i;
  while (i < line.size() && isdigit(static_cast<unsigned char>(line[i]))) ++i;
  if (i == tid || i >= line.size() || line[i++] != ' ') return false;
  size_t close = line.find("] ", i);
  if (close == std::string::npos) return false;
  out.name = line.substr(i, close - i);
  out.body = line.substr(close + 2);
  return !out.name.empty();
}

lg::Options opts(const std::string& path, int level = lg::kInfo) {
  lg::Options o;
  o.path = path.c_str();
  o.level = level;
  o.echo_stderr = true;
  o.keep_previous = true;
  return o;
}

TEST(RuntimeLog, LineFormatThreadNamesAndThreshold) {
  TempDir dir;
  std::string path = dir.file("vexa.log");
  std::string opt_path = path;
  lg::init(opts(opt_path));
  lg::message(lg::kInfo, "config", "plain %d", 1);
  lg::set_thread_name("render");
  lg::message(lg::kWarn, nullptr, "no tag");
  std::thread([] {
    lg::set_thread_name(std::string(70, 'n').c_str());
    lg::message(lg::kError, "t", "long name");
  }).join();
  lg::message(lg::kDebug, "x", "dropped");
  lg::flush();

  auto lines = lines_of(read_all(path));
  ASSERT_EQ(lines.size(), 3u);
  Parsed p;
  ASSERT_TRUE(parse_line(lines[0], p)) << lines[0];
  EXPECT_EQ(p.letter, 'I');
  EXPECT_EQ(p.name, "-");
  EXPECT_EQ(p.body, "config: plain 1");
  ASSERT_TRUE(parse_line(lines[1], p)) << lines[1];
  EXPECT_EQ(p.letter, 'W');
  EXPECT_EQ(p.name, "render");
  EXPECT_EQ(p.body, ": no tag");
  ASSERT_TRUE(parse_line(lines[2], p)) << lines[2];
  EXPECT_EQ(p.letter, 'E');
  EXPECT_EQ(p.name, std::string(63, 'n'));

  EXPECT_EQ(lg::count(lg::kInfo), 1u);
  EXPECT_EQ(lg::count(lg::kDebug), 0u);
  EXPECT_EQ(lg::count(9), 0u);
  EXPECT_STREQ(lg::file_path(), path.c_str());
}

TEST(RuntimeLog, LevelParsing) {
  struct Case {
    const char* text;
    int expected;
  };
  const Case cases[] = {{" Debug ", 3}, {"TRACE", 4}, {"0", 0}, {"4", 4},       {"5", 2},
                        {"warning", 2}, {"", 2},      {"warn", 1}, {"\terror\n", 0}};
  for (const auto& c : cases) EXPECT_EQ(lg::parse_level(c.text, 2), c.expected) << c.text;
  EXPECT_EQ(lg::parse_level(nullptr, 1), 1);
  EXPECT_STREQ(lg::level_name(3), "debug");
  EXPECT_STREQ(lg::level_name(7), "?");
}

TEST(RuntimeLog, EnvironmentLevelAndPathWin) {
  TempDir dir;
  std::string env_path = dir.file("env.log");
  setenv("VEXA_LOG_LEVEL", " Debug ", 1);
  setenv("VEXA_LOG", env_path.c_str(), 1);
  std::string opt_path = dir.file("options.log");
  lg::init(opts(opt_path));
  EXPECT_EQ(lg::level(), 3);
  lg::message(lg::kDebug, "d", "kept");
  lg::flush();
  EXPECT_FALSE(std::filesystem::exists(opt_path));
  EXPECT_NE(read_all(env_path).find("d: kept"), std::string::npos);
}

TEST(RuntimeLog, SettingsKeysApplyWhenNoEnvironment) {
  TempDir dir;
  std::string ini_path = dir.file("ini.log");
  vexa::config::load_text("[log]\npath = " + ini_path + "\nlevel = trace\n");
  std::string opt_path = dir.file("options.log");
  lg::init(opts(opt_path));
  EXPECT_EQ(lg::level(), 4);
  EXPECT_STREQ(lg::file_path(), ini_path.c_str());
}

TEST(RuntimeLog, EmptyLogPathWritesNoFileButWarnsOnStderr) {
  TempDir dir;
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  setenv("VEXA_LOG", "", 1);
  testing::internal::CaptureStderr();
  lg::init(lg::Options{});
  lg::message(lg::kInfo, "i", "quiet");
  lg::message(lg::kWarn, "w", "loud");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("cannot open"), std::string::npos);
  EXPECT_EQ(err.find("quiet"), std::string::npos);
  EXPECT_NE(err.find("w: loud"), std::string::npos);
  EXPECT_STREQ(lg::file_path(), "");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  EXPECT_EQ(lg::count(lg::kInfo), 1u);
}

TEST(RuntimeLog, UnopenableFileReportsOnceAndCarriesOn) {
  TempDir dir;
  std::string bad = dir.file("missing-folder/vexa.log");
  testing::internal::CaptureStderr();
  lg::init(opts(bad));
  lg::message(lg::kError, "e", "still counted");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("vexa: cannot open log file '" + bad + "'\n"), std::string::npos);
  EXPECT_NE(err.find("e: still counted"), std::string::npos);
  EXPECT_EQ(lg::count(lg::kError), 1u);
}

std::string g_last;
void keep_last(int, const char* line, void*) { g_last = line; }

TEST(RuntimeLog, MessageCleanupAndCutting) {
  TempDir dir;
  std::string path = dir.file("vexa.log");
  lg::init(opts(path));
  lg::set_sink(keep_last, nullptr);
  auto body = [] { return g_last.substr(g_last.find("] ") + 2); };

  lg::message(lg::kInfo, "t", "a\r\nb\nc");
  EXPECT_EQ(body(), "t: a  b c");

  std::string exact(2000, 'x');
  lg::message(lg::kInfo, "t", "%s", exact.c_str());
  EXPECT_EQ(body(), "t: " + exact);

  // 1998 ASCII bytes and a three-byte character that straddles the limit.
  std::string straddle = std::string(1998, 'y') + "\xE2\x82\xAC";
  lg::message(lg::kInfo, "t", "%s", straddle.c_str());
  EXPECT_EQ(body(), "t: " + std::string(1998, 'y') + "...");

  std::string huge(5000, 'z');
  lg::message(lg::kInfo, "t", "%s", huge.c_str());
  EXPECT_EQ(body(), "t: " + std::string(2000, 'z') + "...");
  lg::set_sink(nullptr, nullptr);
}

TEST(RuntimeLog, KeepPreviousRotatesAndFirstLineSetsUp) {
  TempDir dir;
  std::string path = dir.file("vexa.log");
  setenv("VEXA_LOG", path.c_str(), 1);
  lg::message(lg::kInfo, "first", "one");  // sets the log up on its own
  lg::flush();
  EXPECT_NE(read_all(path).find("first: one"), std::string::npos);
  lg::init(opts(path));
  lg::message(lg::kInfo, "second", "two");
  lg::init(opts(path));
  lg::message(lg::kInfo, "third", "three");
  lg::flush();
  EXPECT_NE(read_all(path + ".prev").find("second: two"), std::string::npos);
  EXPECT_NE(read_all(path).find("third: three"), std::string::npos);
  EXPECT_EQ(read_all(path).find("second"), std::string::npos);

  lg::close();
  EXPECT_STREQ(lg::file_path(), "");
  lg::message(lg::kInfo, "after", "close");  // no file, no crash
  EXPECT_EQ(read_all(path).find("after"), std::string::npos);
}

// A log pointed at a device (here a private copy of /dev/null) writes into it
// and never renames it away as the previous log.
TEST(RuntimeLog, KeepPreviousLeavesADeviceInPlace) {
  TempDir dir;
  const std::string path = dir.file("null");
  if (mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) GTEST_SKIP() << "mknod needs root";
  lg::init(opts(path));
  lg::message(lg::kInfo, "dev", "line");
  lg::init(opts(path));
  lg::close();
  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_FALSE(std::filesystem::exists(path + ".prev"));
}

TEST(RuntimeLog, ConcurrentLinesNeverInterleave) {
  TempDir dir;
  std::string path = dir.file("vexa.log");
  lg::init(opts(path));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) lg::message(lg::kInfo, "mt", "thread %d line %d end", t, i);
    });
  for (auto& th : threads) th.join();
  lg::flush();
  auto lines = lines_of(read_all(path));
  ASSERT_EQ(lines.size(), 4000u);
  for (const auto& l : lines) {
    Parsed p;
    ASSERT_TRUE(parse_line(l, p)) << l;
    EXPECT_EQ(p.letter, 'I');
    ASSERT_EQ(p.body.rfind("mt: thread ", 0), 0u) << l;
    ASSERT_EQ(p.body.substr(p.body.size() - 4), " end") << l;
  }
  EXPECT_EQ(lg::count(lg::kInfo), 4000u);
}

}  // namespace
