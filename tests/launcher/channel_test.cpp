// The channel's message parser: any text within the size limit gives a
// message or one clear error, without recursion that input can deepen.
#include <gtest/gtest.h>

#include <string>

#include "commands/channel_message.h"
#include "shell/assets.h"
#include "text/json_text.h"

namespace {

using tsr_launcher::channel::Message;
using tsr_launcher::channel::parse_message;

std::string nested(const std::string& open, const std::string& close, std::size_t depth) {
  std::string s;
  s.reserve(depth * (open.size() + close.size()));
  for (std::size_t i = 0; i < depth; ++i) s += open;
  for (std::size_t i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(LauncherChannel, DeepArgumentsAnswerAClearErrorAndKeepTheId) {
  const std::string deep_text = "invalid message: nested deeper than 64 levels";
  const struct {
    std::string args;
    const char* what;
  } cases[] = {
      {nested("[", "]", 150000), "150000 arrays"},
      {nested("[", "]", 400000), "400000 arrays"},
      {nested("{\"a\":", "}", 150000).replace(150000 * 5, 0, "1"), "150000 objects"},
      {"[" + nested("[", "]", 100) + "," + nested("[", "]", 100) + "]", "two deep siblings"},
  };
  for (const auto& c : cases) {
    const std::string text = R"({"cmd":"get_config","args":)" + c.args + R"(,"id":7})";
    ASSERT_LT(text.size(), std::size_t{1} << 20) << c.what;
    const Message m = parse_message(text);
    EXPECT_EQ(m.kind, Message::Kind::invalid) << c.what;
    EXPECT_EQ(m.error, deep_text) << c.what;
    EXPECT_EQ(m.id, 7) << c.what;
  }
  // Right at the bound is still a message.
  const Message ok = parse_message(R"({"cmd":"x","args":)" + nested("[", "]", 63) + "}");
  EXPECT_EQ(ok.kind, Message::Kind::command) << ok.error;
}

TEST(LauncherChannel, MessageShapes) {
  const struct {
    std::string text;
    Message::Kind kind;
    const char* name_or_error;
  } cases[] = {
      {R"({"cmd":"save_config","args":{"config":{"jobs":2}}})", Message::Kind::command, "save_config"},
      {R"({"cmd":"get_config"})", Message::Kind::command, "get_config"},
      {R"({"window":"close"})", Message::Kind::window, "close"},
      {R"({"dialog":"confirm","text":"Sure?"})", Message::Kind::dialog, "confirm"},
      {R"({"dialog":"alert"})", Message::Kind::dialog, "alert"},
      {R"({"dialog":"alert","text":5})", Message::Kind::invalid,
       "invalid message: a dialog's text must be a string"},
      {R"({"cmd":5})", Message::Kind::invalid, "unknown message"},
      {R"([1,2])", Message::Kind::invalid, "unknown message"},
      {R"("text")", Message::Kind::invalid, "unknown message"},
      {std::string(R"({"cmd":"get_config"})") + '\0' + R"({"cmd":"restart_launcher"})", Message::Kind::invalid,
       "invalid message: the text holds a NUL byte"},
      {R"({"cmd":"get_config"} x)", Message::Kind::invalid, "~invalid message: "},
      {"", Message::Kind::invalid, "~invalid message: "},
      {"{\"cmd\":\"x\",\"args\":\"" + std::string(std::size_t{1} << 20, 'a') + "\"}", Message::Kind::invalid,
       "invalid message: larger than 1 MiB"},
  };
  for (const auto& c : cases) {
    const Message m = parse_message(c.text);
    EXPECT_EQ(m.kind, c.kind) << c.text.substr(0, 80);
    const std::string got = m.kind == Message::Kind::invalid ? m.error : m.name;
    const std::string want = c.name_or_error;
    if (want.front() == '~')
      EXPECT_EQ(got.rfind(want.substr(1), 0), 0u) << got;
    else
      EXPECT_EQ(got, want) << c.text.substr(0, 80);
  }
  const Message args = parse_message(R"({"id":3,"cmd":"save_config","args":{"config":{"jobs":2}}})");
  EXPECT_EQ(args.args["config"]["jobs"], 2);
  EXPECT_EQ(args.id, 3);
  EXPECT_EQ(parse_message(R"({"dialog":"alert","text":"hi"})").text, "hi");
}

TEST(LauncherJsonText, DepthAndDuplicatesAreReported) {
  auto p = tsr_launcher::text::parse_json(R"({"a":[1,{"b":[2]}],"a":3})", 4);
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_FALSE(p.too_deep);
  EXPECT_TRUE(p.duplicate_top_key);
  EXPECT_EQ(p.value["a"], 3);

  p = tsr_launcher::text::parse_json(R"({"a":[1,{"b":[2]}],"c":{"d":{}}})", 2);
  ASSERT_TRUE(p.ok);
  EXPECT_TRUE(p.too_deep);
  EXPECT_FALSE(p.duplicate_top_key);
  // What lies deeper than the bound is null; the levels above keep their values.
  EXPECT_EQ(p.value.dump(), R"({"a":[1,null],"c":{"d":null}})");
}

TEST(LauncherShell, OnlyTheWindowsOwnPagesAreOwn) {
  const struct {
    const char* uri;
    bool own;
  } cases[] = {
      {"tsr://app/index.html", true},
      {"tsr://app/assets/shell.js", true},
      {"tsr://app/", true},
      {"tsr://app", false},
      {"tsr://app.evil/index.html", false},
      {"tsr://app@evil/index.html", false},
      {"tsr://app:80/index.html", false},
      {"tsr://evil/index.html", false},
      {"http://127.0.0.1:8080/evil.html", false},
      {"about:blank", false},
      {"data:text/html,tsr://app/", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tsr_launcher::assets::is_own_page(c.uri), c.own) << c.uri;
  EXPECT_EQ(tsr_launcher::assets::loggable("a\nb"), "a?b");
  EXPECT_EQ(tsr_launcher::assets::loggable(std::string(300, 'x')), std::string(200, 'x') + "...");
}

}  // namespace
