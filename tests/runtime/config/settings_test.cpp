#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <thread>
#include <vector>

#include "config/log.h"
#include "config/settings.h"
#include "temp_dir.h"

namespace cfg = vexa::config;

namespace {

struct ParseCase {
  const char* text;
  const char* section;
  const char* key;
  bool set;
  const char* value;
};

TEST(SettingsParse, LinesAndValues) {
  const ParseCase cases[] = {
      {"[ FS ]\nRomFS = x", "fs", "romfs", true, "x"},
      {"[s]\na = 5 ;c", "s", "a", true, "5"},
      {"[s]\na = 5;c", "s", "a", true, "5;c"},
      {"[s]\na = 5\t#c", "s", "a", true, "5"},
      {"[s]\na =;x", "s", "a", true, ";x"},
      {"[s]\na = ;x", "s", "a", true, ""},
      {"[s]\na = \" v ; w \" tail", "s", "a", true, " v ; w "},
      {"[s]\na = \"  open ; x  ", "s", "a", true, "open ; x"},
      {"[s]\na = b = c", "s", "a", true, "b = c"},
      {"[s]\n[sec\na = 1", "s", "a", true, "1"},
      {"[s]\na =", "s", "a", true, ""},
      {"[s]\r\na = 1\r\n", "s", "a", true, "1"},
      {"top = 1\n[s]\n", "", "top", true, "1"},
      {"[s]\n; a = 1\n# a = 2\n", "s", "a", false, ""},
      {"[s]\n = 3\nnoequals\n", "s", "", false, ""},
      {"[s]\na = 1\n[t]\n[s]\na = 2", "s", "a", true, "2"},
      {"[s] trailing\nA = 1", "S", " a ", true, "1"},
      {"[]\nk = v", "", "k", true, "v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    cfg::load_text(c.text);
    cfg::Lookup l = cfg::lookup(c.section, c.key);
    EXPECT_EQ(l.set, c.set);
    EXPECT_EQ(l.value, c.value);
  }
}

TEST(SettingsParse, TextParserLeavesStoreAlone) {
  cfg::load_text("[s]\na = store\n");
  auto parsed = cfg::parse_settings_text("[System]\nLanguage = French ; x\n");
  ASSERT_EQ(parsed.count(cfg::make_key("system", "language")), 1u);
  EXPECT_EQ(parsed[cfg::make_key("system", "language")], "French");
  EXPECT_EQ(cfg::get_string("s", "a", ""), "store");
  EXPECT_FALSE(cfg::has("system", "language"));
}

TEST(SettingsParse, EmptyValueIsSetButTypedGettersUseDefault) {
  cfg::load_text("[s]\na =\n");
  EXPECT_TRUE(cfg::has("s", "a"));
  EXPECT_EQ(cfg::get_string("s", "a", "d"), "");
  EXPECT_EQ(cfg::get_int("s", "a", 7), 7);
  EXPECT_EQ(cfg::get_float("s", "a", 1.5), 1.5);
  EXPECT_TRUE(cfg::get_bool("s", "a", true));
}

TEST(SettingsParse, ByteOrderMarkDoesNotHideFirstHeader) {
  cfg::load_text("\xEF\xBB\xBF[fs]\nromfs = x\n");
  EXPECT_EQ(cfg::get_string("fs", "romfs", ""), "x");
  EXPECT_FALSE(cfg::has("", "romfs"));
}

TEST(SettingsEnv, NamesAndOverride) {
  EXPECT_EQ(cfg::env_name("fs", "romfs"), "VEXA_FS_ROMFS");
  EXPECT_EQ(cfg::env_name("nvn", "present_interval_hz"), "VEXA_NVN_PRESENT_INTERVAL_HZ");
  EXPECT_EQ(cfg::env_name("", "key"), "VEXA_KEY");
  EXPECT_EQ(cfg::env_name(nullptr, "a.b-c d\xC3\xA9"), "VEXA_A_B_C_D__");
  EXPECT_EQ(cfg::env_name("Gfx", "Render Scale"), "VEXA_GFX_RENDER_SCALE");

  cfg::load_text("[fs]\nromfs = from-file\n");
  ASSERT_EQ(setenv("VEXA_FS_ROMFS", "", 1), 0);
  EXPECT_EQ(cfg::get_string("fs", "romfs", "dflt"), "");
  EXPECT_STREQ(cfg::origin("fs", "romfs"), "env");
  ASSERT_EQ(setenv("VEXA_FS_ROMFS", " spaced ", 1), 0);
  EXPECT_EQ(cfg::get_string("fs", "romfs", "dflt"), " spaced ");  // read on every call, not trimmed
  unsetenv("VEXA_FS_ROMFS");
  EXPECT_EQ(cfg::get_string("fs", "romfs", "dflt"), "from-file");
  EXPECT_STREQ(cfg::origin("fs", "romfs"), "ini");
  EXPECT_STREQ(cfg::origin("fs", "missing"), "default");
}

std::vector<std::string> g_lines;
void capture(int, const char* line, void*) { g_lines.emplace_back(line); }

TEST(SettingsDump, ListsLatestReadWithOrigin) {
  TempDir dir;
  ASSERT_EQ(setenv("VEXA_LOG", dir.file("log.txt").c_str(), 1), 0);
  cfg::load_text("[gfx]\nscale = 2\nbad = x\nnosec = 1\n");
  ASSERT_EQ(setenv("VEXA_FS_ROMFS", "", 1), 0);
  cfg::get_string("fs", "romfs", "d");
  cfg::get_int("gfx", "scale", 1);
  cfg::get_int("gfx", "bad", 9);
  cfg::get_float("gfx", "ratio", 0.5);
  cfg::get_bool("", "flag", true);
  vexa::log::set_sink(capture, nullptr);
  cfg::dump();
  vexa::log::set_sink(nullptr, nullptr);

  std::vector<std::string> bodies;
  for (const auto& l : g_lines) bodies.push_back(l.substr(l.find("] ") + 2));
  const std::vector<std::string> expected = {
      "config: flag = true (default)",        "config: [fs] romfs =  (env)",
      "config: [gfx] bad = 9 (ini)",          "config: [gfx] ratio = 0.5 (default)",
      "config: [gfx] scale = 2 (ini)",
  };
  EXPECT_EQ(bodies, expected);
}

struct IntCase {
  const char* text;
  bool ok;
  std::int64_t value;
};

TEST(SettingsConvert, Integers) {
  const IntCase cases[] = {
      {"0x10", true, 16},
      {"0X1f", true, 31},
      {" 42 ", true, 42},
      {"007", true, 7},
      {"-9223372036854775808", true, INT64_MIN},
      {"-0x8000000000000000", true, INT64_MIN},
      {"9223372036854775807", true, INT64_MAX},
      {"-0x10", true, -16},
      {"9223372036854775808", false, 0},
      {"18446744073709551616", false, 0},
      {"5 x", false, 0},
      {"1e3", false, 0},
      {"0x", false, 0},
      {"-", false, 0},
      {"+5", false, 0},
      {"", false, 0},
      {"0xg", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    cfg::load_text(std::string("[s]\nk = \"") + c.text + "\"");
    EXPECT_EQ(cfg::get_int("s", "k", -77), c.ok ? c.value : -77);
  }
}

TEST(SettingsConvert, FloatsAndBools) {
  struct FloatCase {
    const char* text;
    double expected;
  };
  const FloatCase floats[] = {{"1e3", 1000.0}, {" 2.5 ", 2.5}, {"0x10", 16.0}, {"-inf", -INFINITY},
                              {"1e3x", -1.0},  {"", -1.0},     {"abc", -1.0}};
  for (const auto& c : floats) {
    SCOPED_TRACE(c.text);
    cfg::load_text(std::string("[s]\nk = \"") + c.text + "\"");
    EXPECT_EQ(cfg::get_float("s", "k", -1.0), c.expected);
  }
  struct BoolCase {
    const char* text;
    int expected;  // -1: default
  };
  const BoolCase bools[] = {{" YES ", 1}, {"On", 1},  {"true", 1}, {"1", 1},    {"off", 0}, {"No", 0},
                            {"FALSE", 0}, {"0", 0},   {"2", -1},   {"y", -1},   {"n", -1},  {"yess", -1}};
  for (const auto& c : bools) {
    SCOPED_TRACE(c.text);
    cfg::load_text(std::string("[s]\nk = \"") + c.text + "\"");
    if (c.expected < 0) {
      EXPECT_TRUE(cfg::get_bool("s", "k", true));
      EXPECT_FALSE(cfg::get_bool("s", "k", false));
    } else {
      EXPECT_EQ(cfg::get_bool("s", "k", c.expected == 0), c.expected == 1);
    }
  }
}

TEST(SettingsLoad, MissingFileKeepsPathAndEmptiesStore) {
  TempDir dir;
  cfg::set("a", "b", "c");
  std::string path = dir.file("none.ini");
  EXPECT_FALSE(cfg::load(path.c_str()));
  EXPECT_EQ(cfg::ini_path(), path);
  EXPECT_FALSE(cfg::has("a", "b"));
  EXPECT_FALSE(cfg::load(nullptr));
  EXPECT_EQ(cfg::ini_path(), "");
}

TEST(SettingsWrite, NoFileInUse) {
  cfg::load(nullptr);
  std::string error;
  EXPECT_FALSE(cfg::write_values("s", "k", "v", &error));
  EXPECT_EQ(error, "no ini file in use");
  EXPECT_FALSE(cfg::write_values("s", "k", "v", nullptr));
}

TEST(SettingsWrite, CreatesMergesAndReadsBack) {
  TempDir dir;
  std::string path = dir.file("vexa.ini");
  cfg::load(path.c_str());
  std::string error;
  ASSERT_TRUE(cfg::write_values("gfx", "scale", "2", &error)) << error;
  EXPECT_EQ(read_all(path), "[gfx]\nscale = 2\n");
  EXPECT_EQ(cfg::get_string("gfx", "scale", ""), "2");

  write_all(path, "; mine\n[gfx]\r\nscale = 2 ; keep\r\nother=1\r\n");
  cfg::load(path.c_str());
  ASSERT_TRUE(cfg::write_values("gfx", "scale", " padded ; odd", &error)) << error;
  EXPECT_EQ(read_all(path), "; mine\r\n[gfx]\r\nscale = \" padded ; odd\" ; keep\r\nother=1\r\n");
  cfg::load(path.c_str());
  EXPECT_EQ(cfg::get_string("gfx", "scale", ""), " padded ; odd");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST(SettingsWrite, RefusesValuesTheFileCannotHold) {
  TempDir dir;
  std::string path = dir.file("vexa.ini");
  write_all(path, "[s]\nk = old\n");
  cfg::load(path.c_str());
  for (const char* bad : {"a\"b", "line\nnext = 1", "cr\r"}) {
    std::string error;
    EXPECT_FALSE(cfg::write_values("s", "k", bad, &error));
    EXPECT_NE(error.find("cannot write [s] k"), std::string::npos) << error;
  }
  EXPECT_EQ(read_all(path), "[s]\nk = old\n");
  EXPECT_EQ(cfg::get_string("s", "k", ""), "old");
}

// Round trips through write_values and a reload: the value that was written
// is the value that is read, and earlier keys survive.
TEST(SettingsWrite, RoundTripsThroughReload) {
  struct Case {
    const char* before;  // file text before the write
    const char* section;
    const char* key;
    const char* value;
  };
  const Case cases[] = {
      {"", "s", "k", ";starts with semicolon"},
      {"", "s", "k", "#hash"},
      {"[s]\nk = old\n", "s", "k", ";new"},
      {"[s]\nk = ;was empty\n", "s", "k", "v"},
      {"[s]\nk =;x\n", "s", "k", "#y"},
      {"; mine\n[a]\nx = 1\n[b]\ny = 2\n", "", "top", "1"},
      {"top0 = 0\n[a]\nx = 1\n", "", "top", "v"},
      {"[a]\nx = 1\n", "", "top", " blank ; semi "},
      {"[a]\nx = 1\n", "a", "x", "in # place"},
      {"[a]\nx = 1\n", "new", "k", "v=w]"},
      {"[a]\nx = 1\n", "", "k", ""},
      {"\xEF\xBB\xBF[fs]\nromfs = x\n", "", "romfs", "y"},  // a byte-order mark before the first header
      {"\v[s]\nk = 1 \f; c\n", "s", "k", "2"},               // every blank the reader trims
      {"k=\v;\n", "", "k", ""},                               // a comment led by a blank other than space or tab
      {"k=\v;\n", "", "k", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.before) + " <- [" + c.section + "] " + c.key + " = " + c.value);
    TempDir dir;
    std::string path = dir.file("vexa.ini");
    if (*c.before) write_all(path, c.before);
    cfg::load(path.c_str());
    auto earlier = cfg::parse_settings_text(c.before);
    std::string error;
    ASSERT_TRUE(cfg::write_values(c.section, c.key, c.value, &error)) << error;
    EXPECT_EQ(cfg::get_string(c.section, c.key, "?"), c.value);
    ASSERT_TRUE(cfg::load(path.c_str()));
    auto after = cfg::parse_settings_text(read_all(path));
    EXPECT_EQ(after[cfg::make_key(c.section, c.key)], c.value) << read_all(path);
    for (const auto& [k, v] : earlier) {
      if (k == cfg::make_key(c.section, c.key)) continue;
      EXPECT_EQ(after[k], v) << "lost " << k << " in\n" << read_all(path);
    }
  }
}

TEST(SettingsWrite, KeyWithoutSectionGoesBeforeFirstHeader) {
  TempDir dir;
  std::string path = dir.file("vexa.ini");
  write_all(path, "; mine\n[a]\nx = 1\n");
  cfg::load(path.c_str());
  std::string error;
  ASSERT_TRUE(cfg::write_values("", "top", "1", &error)) << error;
  EXPECT_EQ(read_all(path), "; mine\ntop = 1\n\n[a]\nx = 1\n");
  cfg::load(path.c_str());
  EXPECT_EQ(cfg::get_string("", "top", ""), "1");
  EXPECT_FALSE(cfg::has("a", "top"));
}

TEST(SettingsWrite, RefusesNamesTheFileCannotHold) {
  TempDir dir;
  std::string path = dir.file("vexa.ini");
  write_all(path, "[s]\nk = old\n");
  cfg::load(path.c_str());
  const std::pair<const char*, const char*> bad[] = {
      {"s]\n[evil", "k"}, {"s=", "k"},  {"s\r", "k"}, {"[s", "k"},  {";s", "k"},  {"#s", "k"},
      {"s", "k]"},        {"s", "a=b"}, {"s", "k\n"}, {"s", "[k"}, {"s", ";k"}, {"s", " #k"},
      {"s", ""},          {"s", "  "},       {"", "\xEF\xBB\xBFk"},
  };
  for (const auto& [section, key] : bad) {
    SCOPED_TRACE(std::string(section) + " / " + key);
    std::string error;
    EXPECT_FALSE(cfg::write_values(section, key, "v", &error));
    EXPECT_EQ(error.find("cannot write ["), 0u) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
  EXPECT_EQ(read_all(path), "[s]\nk = old\n");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

// Drops the calling thread's right to bypass file permissions, so that a
// test running as root meets an unreadable file like everyone else.
bool drop_file_override_on_this_thread() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) data[cap / 32].effective &= ~(1u << (cap % 32));
  return syscall(SYS_capset, &header, data) == 0;
}

TEST(SettingsWrite, UnreadableFileIsRefusedAndKept) {
  TempDir dir;
  std::string path = dir.file("vexa.ini");
  write_all(path, "[s]\nmine = 1\nother = 2\n");
  ASSERT_EQ(chmod(path.c_str(), 0200), 0);
  bool ok = true, dropped = false;
  std::string error;
  // Capabilities are per thread: the drop dies with this thread.
  std::thread([&] {
    dropped = drop_file_override_on_this_thread();
    cfg::load(path.c_str());
    ok = cfg::write_values("s", "k", "v", &error);
  }).join();
  ASSERT_TRUE(dropped);
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, "cannot read " + path + ": Permission denied");
  chmod(path.c_str(), 0600);
  EXPECT_EQ(read_all(path), "[s]\nmine = 1\nother = 2\n");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST(SettingsWrite, UnwritableTempFileLeavesFileAndStore) {
  // A folder in the way of the temporary name: fails even for root, which
  // ignores permission bits.
  TempDir dir;
  std::string path = dir.file("vexa.ini");
  write_all(path, "[s]\nk = old\n");
  cfg::load(path.c_str());
  std::filesystem::create_directory(path + ".tmp");
  std::string error;
  EXPECT_FALSE(cfg::write_values("s", "k", "new", &error));
  EXPECT_EQ(error, "cannot write " + path + ".tmp");
  EXPECT_EQ(read_all(path), "[s]\nk = old\n");
  EXPECT_EQ(cfg::get_string("s", "k", ""), "old");
}

TEST(SettingsWrite, ConcurrentWritersLoseNothing) {
  TempDir dir;
  std::string path = dir.file("vexa.ini");
  cfg::load(path.c_str());
  constexpr int kThreads = 8, kKeys = 25;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kKeys; ++k) {
        std::string key = "k" + std::to_string(t) + "_" + std::to_string(k);
        if (!cfg::write_values("w", key.c_str(), std::to_string(k), nullptr)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  cfg::load(path.c_str());
  for (int t = 0; t < kThreads; ++t)
    for (int k = 0; k < kKeys; ++k) {
      std::string key = "k" + std::to_string(t) + "_" + std::to_string(k);
      EXPECT_EQ(cfg::get_int("w", key.c_str(), -1), k) << key;
    }
}

}  // namespace
