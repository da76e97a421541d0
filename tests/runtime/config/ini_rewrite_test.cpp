#include <gtest/gtest.h>

#include "config/ini_rewrite.h"

using vexa::config::ini_rewrite;

namespace {

struct Case {
  const char* name;
  std::string old_text;
  std::string new_text;
  std::vector<std::string> replaced;
  std::string expected;
};

TEST(IniRewrite, Merges) {
  const Case cases[] = {
      {"empty old text gives the new text", "", "[a]\r\nk = 1\n", {}, "[a]\r\nk = 1\n"},
      {"blank old text gives the new text", " \n\t\r\n", "[a]\nk = 1\n", {}, "[a]\nk = 1\n"},
      {"value replaced, comment kept", "[s]\nk = 5 ; note\n", "[s]\nk = 7\n", {}, "[s]\nk = 7 ; note\n"},
      {"hash comment with tab kept", "[s]\nk=5\t# c\n", "[s]\nk = 7\n", {}, "[s]\nk=7\t# c\n"},
      {"semicolon after a letter is value", "[s]\nk = a;b\n", "[s]\nk = 7\n", {}, "[s]\nk = 7\n"},
      {"empty value gets one space", "[s]\nk=\nj =   \n", "[s]\nk = 1\nj = 2\n", {}, "[s]\nk= 1\nj = 2\n"},
      {"quoted value keeps following comment", "[s]\nk = \"a ; b\" ; c\n", "[s]\nk = 1\n", {},
       "[s]\nk = 1 ; c\n"},
      {"unterminated quote drops the rest", "[s]\nk = \"a ; b\n", "[s]\nk = 1\n", {}, "[s]\nk = 1\n"},
      {"case-insensitive names keep old spelling", "[GFX]\nScale = 1\n", "[gfx]\nscale = 2\n", {},
       "[GFX]\nScale = 2\n"},
      {"duplicate old keys both rewritten", "[s]\nk = 1\nk = 2\n", "[s]\nk = 3\n", {}, "[s]\nk = 3\nk = 3\n"},
      {"new key after the last key line, before comments", "[s]\na = 1\n; trailing\n\n[t]\nx = 1\n",
       "[s]\nb = 2\n", {}, "[s]\na = 1\nb = 2\n; trailing\n\n[t]\nx = 1\n"},
      {"new key after a header without keys", "[s]\n; c\n[t]\n", "[s]\nb = 2\n", {}, "[s]\nb = 2\n; c\n[t]\n"},
      {"new section appended after one empty line", "[s]\na = 1", "[n]\nk = v\n", {},
       "[s]\na = 1\n\n[n]\nk = v\n"},
      {"no extra empty line when one is there", "[s]\na = 1\n\n", "[n]\nk = v\n", {}, "[s]\na = 1\n\n[n]\nk = v\n"},
      {"section without keys is not appended", "[s]\na = 1\n", "[n]\n; comment\n", {}, "[s]\na = 1\n"},
      {"CRLF anywhere makes every line CRLF", "[s]\r\na = 1\nb = 2", "[s]\na = 3\n", {},
       "[s]\r\na = 3\r\nb = 2\r\n"},
      {"one-byte old text uses LF", "x", "[s]\na = 1\n", {}, "x\n\n[s]\na = 1\n"},
      {"unknown lines survive", "junk\n[s\n[s]\n=x\na = 1\n", "[s]\na = 2\n", {}, "junk\n[s\n[s]\n=x\na = 2\n"},
      {"replaced section body swapped, blanks kept", "[b]\nx = 1\n\ny = 2\n[c]\n", "[b]\nz = 3\n# c\n", {"b"},
       "[b]\nz = 3\n# c\n\n[c]\n"},
      {"replaced section absent from new text loses its body", "[b]\nx = 1\n[c]\nq = 1\n", "[c]\nq = 2\n", {"b"},
       "[b]\n[c]\nq = 2\n"},
      {"replaced section twice: body after the first header only", "[b]\nx = 1\n[c]\n[b]\ny = 1\n", "[b]\nz = 3\n",
       {"b"}, "[b]\nz = 3\n[c]\n[b]\n"},
      {"replaced section missing from old text is appended", "[s]\na = 1\n", "[b]\n# only a comment\n", {"b"},
       "[s]\na = 1\n\n[b]\n# only a comment\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ini_rewrite(c.old_text, c.new_text, c.replaced), c.expected);
  }
}

}  // namespace
