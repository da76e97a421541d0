#include <gtest/gtest.h>

#include "ini/ini_document.h"

namespace {

namespace ini = tsr_launcher::ini;

TEST(LauncherIni, RenderKeepsLinesAndLineEndings) {
  for (const char* text : {"a = 1\r\n; note\r\n\r\n[x]\r\nb=2\r\n", "a=1\n[x]\nb = 2", "", "\n\n"}) {
    EXPECT_EQ(ini::render(ini::parse(text)), text);
  }
}

TEST(LauncherIni, SetRewritesInPlaceOrAdds) {
  ini::Document doc = ini::parse(
      "; top comment\n[am]\nresolution = 1280x720 \n# keep me\nother=1\n\n[gfx]\nwindow_width=1\n");
  ini::set(doc, "am", "resolution", "2560x1440");
  ini::set(doc, "am", "fresh", "a\r\nb");
  ini::set(doc, "gfx", "window_height", "9");
  ini::set(doc, "new", "k", "v");
  EXPECT_EQ(ini::render(doc),
            "; top comment\n[am]\nresolution = 2560x1440\n# keep me\nother=1\nfresh = ab\n\n[gfx]\n"
            "window_width=1\nwindow_height = 9\n\n[new]\nk = v\n");
}

TEST(LauncherIni, CommentedKeysAreNotKeys) {
  ini::Document doc = ini::parse("[am]\n;resolution = 1\n");
  ini::set(doc, "am", "resolution", "2");
  EXPECT_EQ(ini::render(doc), "[am]\n;resolution = 1\nresolution = 2\n");
}

TEST(LauncherIni, InvalidUtf8IsReplaced) {
  ini::Document doc = ini::parse("[a]\nk=\xFF\n");
  EXPECT_EQ(ini::render(doc), "[a]\nk=\xEF\xBF\xBD\n");
}

TEST(LauncherIni, EmptyDocumentGetsCrLf) {
  ini::Document doc;
  ini::set(doc, "am", "resolution", "");
  EXPECT_EQ(ini::render(doc), "[am]\r\nresolution = \r\n");
}

}  // namespace
