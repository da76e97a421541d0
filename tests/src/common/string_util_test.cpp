#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/string_util.h"

namespace {

TEST(StringUtil, SplitPathCases) {
    struct Case {
        std::string full, path, name, ext;
    };
    const std::vector<Case> cases{
        {"C:/dir/file.tar.gz", "C:/dir/", "file.tar", ".gz"},
        {"C:file", "C:", "file", ""},
        {"dir.d/file", "dir.d/", "file", ""},
        {".profile", "", "", ".profile"},
        {"a\\b\\c.txt", "a\\b\\", "c", ".txt"},
    };
    for (const auto& c : cases) {
        std::string path = "x", name = "x", ext = "x";
        ASSERT_TRUE(Common::SplitPath(c.full, &path, &name, &ext)) << c.full;
        EXPECT_EQ(path, c.path) << c.full;
        EXPECT_EQ(name, c.name) << c.full;
        EXPECT_EQ(ext, c.ext) << c.full;
    }
    std::string untouched = "keep";
    EXPECT_FALSE(Common::SplitPath("", &untouched, nullptr, nullptr));
    EXPECT_EQ(untouched, "keep");
}

TEST(StringUtil, SplitStringKeepsInnerEmptyPieces) {
    std::vector<std::string> out{"stale"};
    Common::SplitString("a,b,,c", ',', out);
    EXPECT_EQ(out, (std::vector<std::string>{"a", "b", "", "c"}));
    Common::SplitString("a,", ',', out);
    EXPECT_EQ(out, (std::vector<std::string>{"a"}));
    Common::SplitString(",a", ',', out);
    EXPECT_EQ(out, (std::vector<std::string>{"", "a"}));
    Common::SplitString("", ',', out);
    EXPECT_TRUE(out.empty());
}

TEST(StringUtil, ReplaceCaseAndTabs) {
    EXPECT_EQ(Common::ReplaceAll("aaa", "a", "aa"), "aaaaaa");
    EXPECT_EQ(Common::ReplaceAll("abc", "", "x"), "abc");
    EXPECT_EQ(Common::ReplaceAll("a.b.c", ".", "::"), "a::b::c");
    EXPECT_EQ(Common::ToLower("MiXeD \xC3\x84"), "mixed \xC3\x84");
    EXPECT_EQ(Common::ToUpper("MiXeD 1"), "MIXED 1");
    EXPECT_EQ(Common::TabsToSpaces(2, "\ta\tb"), "  a  b");
    EXPECT_EQ(Common::TabsToSpaces(0, "\ta\t"), "a");
}

TEST(StringUtil, FixedBuffers) {
    const char buffer[16] = "abc";
    EXPECT_EQ(Common::StringFromFixedBuffer(buffer, 16), "abc");
    EXPECT_EQ(Common::StringFromFixedBuffer(buffer, 2), "ab");
    const char full[4] = {'w', 'x', 'y', 'z'};
    EXPECT_EQ(Common::StringFromFixedBuffer(full, 100), "wxyz");
    const char16_t wide[6] = {u'h', u'i', 0, u'x', u'y', u'z'};
    EXPECT_EQ(Common::WideStringFromFixedBuffer(wide, 6), u"hi");
}

TEST(StringUtil, UtfConversions) {
    const std::string text = "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"; // A é € 😀
    EXPECT_EQ(Common::Utf8ToUtf16(text), u"A\u00e9\u20ac\U0001F600");
    EXPECT_EQ(Common::Utf16ToUtf8(u"A\u00e9\u20ac\U0001F600"), text);
    EXPECT_EQ(Common::Utf8ToUtf32(text), U"A\u00e9\u20ac\U0001F600");
    EXPECT_EQ(Common::WideToUtf8(Common::Utf8ToWide(text)), text);
    EXPECT_TRUE(Common::Utf8ToWide("").empty());

    // Lenient: a lone 0xFF becomes one replacement character.
    EXPECT_EQ(Common::Utf8ToWide("\xFF"), std::wstring(1, L'\xFFFD'));
    // Strict: the same input, an overlong form, a lone surrogate.
    EXPECT_THROW(Common::Utf8ToUtf16("\xFF"), std::range_error);
    EXPECT_THROW(Common::Utf8ToUtf32("\xC0\xAF"), std::range_error);
    EXPECT_THROW(Common::Utf8ToUtf32("\xED\xA0\x80"), std::range_error);
    EXPECT_THROW(Common::Utf16ToUtf8(std::u16string(1, char16_t(0xD800))), std::range_error);
    EXPECT_THROW(Common::Utf8ToUtf16("\xE2\x82"), std::range_error);
}

} // namespace
