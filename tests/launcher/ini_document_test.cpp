#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "ini/ini_document.h"

namespace {

namespace fs = std::filesystem;
using tsr_launcher::ini::IniDocument;

std::string edited(std::string_view text, std::string_view section, std::string_view key, std::string_view value) {
  IniDocument doc = IniDocument::parse(text);
  auto err = doc.set(section, key, value);
  EXPECT_FALSE(err) << *err;
  EXPECT_EQ(doc.get(section, key), [&] {
    std::string v;
    for (char c : value)
      if (c != '\r' && c != '\n') v += c;
    return v;
  }()) << text;
  return doc.render();
}

TEST(LauncherIni, RenderKeepsLinesAndLineEndings) {
  for (const char* text : {"a = 1\r\n; note\r\n\r\n[x]\r\nb=2\r\n", "a=1\n[x]\nb = 2", "", "\n\n", "a\r"})
    EXPECT_EQ(IniDocument::parse(text).render(), text);
  EXPECT_EQ(IniDocument::parse("\n").lines.size(), 1u);
  EXPECT_TRUE(IniDocument::parse("").lines.empty());
}

TEST(LauncherIni, SetKeepsEverythingElse) {
  struct Case {
    const char* text;
    const char* section;
    const char* key;
    const char* value;
    const char* want;
  } cases[] = {
      {"[FS]\nEXEFS   =   old   ; note\n", "fs", "exefs", "new", "[FS]\nEXEFS   =   new   ; note\n"},
      {"[a]\nx=1", "fs", "k", "v", "[a]\nx=1\n\n[fs]\nk = v"},
      {"[a]\nx=1\n\n", "fs", "k", "v", "[a]\nx=1\n\n[fs]\nk = v\n"},
      {"[a]\nx=1\n\n\n[b]\ny=2\n", "a", "k", "v", "[a]\nx=1\nk = v\n\n\n[b]\ny=2\n"},
      {"[a]\r\nx=1\r\n", "b", "k", "v", "[a]\r\nx=1\r\n\r\n[b]\r\nk = v\r\n"},
      {"[a]\r\nx=1", "a", "y", "2", "[a]\r\nx=1\r\ny = 2"},
      {"[a]\nk=\n", "a", "k", "v", "[a]\nk=v\n"},
      {"[a]\nk = 1\n", "a", "k", " a", "[a]\nk = \" a\"\n"},
      {"[a]\nk = 1\n", "a", "k", "x #y", "[a]\nk = \"x #y\"\n"},
      {"[a]\nk = 1\n", "a", "k", "a;b", "[a]\nk = a;b\n"},
      {"[a]\nk = \"q ; r\" ; c\n", "a", "k", "z", "[a]\nk = z ; c\n"},
      {"[a]\nk=1\n[b]\n[A]\nj=2\n\n", "a", "n", "3", "[a]\nk=1\n[b]\n[A]\nj=2\nn = 3\n\n"},
      {"[a]\n;k = 1\n", "a", "k", "2", "[a]\n;k = 1\nk = 2\n"},
      {"[a]\nk=1\nk=2\n", "a", "K", "3", "[a]\nk=1\nk=3\n"},
      {"[a]\nk=1\n", "a", "k", "a\r\nb", "[a]\nk=ab\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(edited(c.text, c.section, c.key, c.value), c.want) << c.text;
}

TEST(LauncherIni, GetReadsValuesAsWritten) {
  const IniDocument doc = IniDocument::parse(
      "top=1\n[Colors ] trailing\nfg = #ffffff\nbg = red ;c\nq = \"x\" #c\nempty=\nr = a#b\n[]\nz=9\n");
  EXPECT_EQ(doc.get("colors", "fg"), "#ffffff");
  EXPECT_EQ(doc.get("colors", "bg"), "red");
  EXPECT_EQ(doc.get("colors", "q"), "x");
  EXPECT_EQ(doc.get("colors", "empty"), "");
  EXPECT_EQ(doc.get("colors", "r"), "a#b");
  EXPECT_EQ(doc.get("", "top"), "1");
  EXPECT_EQ(doc.get("", "z"), "9");
  EXPECT_FALSE(doc.get("colors", "missing"));
  const auto values = tsr_launcher::ini::read_ini_values(doc);
  EXPECT_EQ(values.size(), 5u);
  EXPECT_EQ(values.at("colors.fg"), "#ffffff");
  EXPECT_EQ(values.count("z"), 0u);
  EXPECT_TRUE(tsr_launcher::ini::read_ini_values(std::nullopt).empty());
}

TEST(LauncherIni, RefusesNamesAndValuesThatWouldNotReadBack) {
  const std::string text = "[a]\nk = 1\n";
  for (auto [section, key] : std::initializer_list<std::pair<const char*, const char*>>{
           {"a", "x=y"}, {"a]\n[b", "k"}, {"a", "k\nz = 1"}, {"a", ";k"}, {"a", "#k"}, {"a", "[k"}, {"a", ""}, {"a", " k"}}) {
    IniDocument doc = IniDocument::parse(text);
    EXPECT_EQ(doc.set(section, key, "v"), "not a settings key: [" + std::string(section) + "] " + key);
    EXPECT_EQ(doc.render(), text);
  }
  for (const char* value : {"a \"x\" ;b", "\"x\"", "a\" #b"}) {
    IniDocument doc = IniDocument::parse(text);
    EXPECT_EQ(doc.set("a", "k", value), "this value cannot be stored: " + std::string(value));
    EXPECT_EQ(doc.render(), text);
  }
}

// Whatever is set reads back unchanged, or is refused and leaves the document as it was.
TEST(LauncherIni, SetThenGetProperty) {
  std::mt19937 rng(62);
  const std::string alphabet = " \t;#\"=[]ab\r\n";
  auto word = [&](std::size_t max) {
    std::string s(rng() % (max + 1), ' ');
    for (char& c : s) c = alphabet[rng() % alphabet.size()];
    return s;
  };
  const char* bases[] = {"", "[a]\nk = 1 ; c\n", "[A]\r\nk=\"x\"\r\n\r\n[b]\r\n", "k=1\n[a]\n\n"};
  for (int i = 0; i < 20000; ++i) {
    IniDocument doc = IniDocument::parse(bases[rng() % 4]);
    const std::string section = rng() % 2 ? "a" : word(3), key = rng() % 2 ? "k" : word(3), value = word(8);
    const IniDocument before = doc;
    if (doc.set(section, key, value)) {
      EXPECT_EQ(doc.render(), before.render());
      continue;
    }
    std::string v;
    for (char c : value)
      if (c != '\r' && c != '\n') v += c;
    ASSERT_EQ(doc.get(section, key), v) << "[" << section << "] " << key << " = " << value;
    ASSERT_EQ(IniDocument::parse(doc.render()).get(section, key), v);
  }
}

TEST(LauncherIni, LoadTellsMissingFromUnreadable) {
  const fs::path dir = fs::temp_directory_path() / ("ini_load_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "vexa.ini");
  auto missing = tsr_launcher::ini::load_existing(dir / "none.ini");
  EXPECT_FALSE(missing.doc);
  EXPECT_FALSE(missing.error);
  auto folder = tsr_launcher::ini::load_existing(dir / "vexa.ini");
  EXPECT_FALSE(folder.doc);
  EXPECT_EQ(folder.error, "cannot read " + (dir / "vexa.ini").string() + ": Is a directory");
  std::ofstream(dir / "bad.ini") << "[a]\nk=\xFF\n";
  auto bad = IniDocument::load(dir / "bad.ini");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->render(), "[a]\nk=\xEF\xBF\xBD\n");
  fs::remove_all(dir);
}

TEST(LauncherIni, NewDocumentUsesCrLf) {
  IniDocument doc;
  ASSERT_FALSE(doc.set("am", "resolution", ""));
  EXPECT_EQ(doc.render(), "[am]\r\nresolution = \r\n");
}

}  // namespace
