#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/fs/path_util.h"
#include "common_test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace Common::FS;

TEST(UserPaths, DefaultRootAndTableShape) {
    common_test::TempDir data_home;
    ::setenv("XDG_DATA_HOME", data_home.path().c_str(), 1);
    const fs::path exe_dir = GetExeDirectory();
    EXPECT_EQ(exe_dir, fs::read_symlink("/proc/self/exe").parent_path());
    const fs::path portable = exe_dir / "user";
    fs::remove_all(portable);

    // No "user" beside the executable: the per-user data folder.
    ReinitializeUserPaths("");
    EXPECT_EQ(GetVelmPath(VelmPath::VelmDir), data_home.path() / "velm");
    // A file named "user" does not count.
    common_test::WriteFile(portable, "not a folder");
    ReinitializeUserPaths(fs::path{});
    EXPECT_EQ(GetVelmPath(VelmPath::VelmDir), data_home.path() / "velm");
    fs::remove(portable);
    // A folder does.
    fs::create_directory(portable);
    ReinitializeUserPaths(std::string_view{});
    EXPECT_EQ(GetVelmPath(VelmPath::VelmDir), portable);
    fs::remove(portable);

    const fs::path root = data_home.path() / "not" / "there";
    ReinitializeUserPaths(root.string());
    EXPECT_EQ(GetVelmPath(VelmPath::VelmDir), root);
    EXPECT_EQ(GetVelmPath(VelmPath::LogDir), root / "log");
    EXPECT_EQ(GetVelmPath(VelmPath::NANDDir), GetVelmPath(VelmPath::SaveDir));
    EXPECT_EQ(GetVelmPath(VelmPath::ShaderDir), root / "cache" / "shader");
    EXPECT_EQ(GetVelmPath(VelmPath::StreamlineDir), root / "streamline");
    EXPECT_EQ(GetVelmPathUtf8(VelmPath::SDMCDir), (root / "sdmc").string());
    EXPECT_FALSE(fs::exists(root)); // naming creates nothing
    EXPECT_THROW(GetVelmPath(static_cast<VelmPath>(20)), std::out_of_range);
    EXPECT_THROW(GetVelmPath(static_cast<VelmPath>(-1)), std::out_of_range);

    EXPECT_EQ(GetLegacyUserPath(LegacyUserPath::KestrinConfigDir),
              data_home.path() / "kestrin" / "config");
    EXPECT_EQ(GetLegacyUserPath(LegacyUserPath::NightlyCacheDir).filename(), "cache");
    EXPECT_EQ(GetLegacyUserPath(LegacyUserPath::PortableDir).parent_path(), data_home.path());
    EXPECT_THROW(GetLegacyUserPath(static_cast<LegacyUserPath>(13)), std::out_of_range);

    CreateUserPathFolders();
    for (std::uint32_t i = 0; i < 20; ++i) {
        EXPECT_TRUE(fs::is_directory(GetVelmPath(static_cast<VelmPath>(i)))) << i;
    }
}

TEST(UserPaths, SetVelmPathOnlyTakesFolders) {
    common_test::TempDir dir;
    common_test::StartLogging(dir.path() / "root");
    const fs::path log_file = common_test::LogFilePath();
    const fs::path other = dir.path() / "elsewhere";
    fs::create_directory(other);
    common_test::WriteFile(dir.path() / "a_file", "x");

    SetVelmPath(VelmPath::LogDir, other);
    EXPECT_EQ(GetVelmPath(VelmPath::LogDir), other);
    SetVelmPath(VelmPath::LogDir, dir.path() / "a_file");
    SetVelmPath(VelmPath::LogDir, dir.path() / "missing");
    EXPECT_EQ(GetVelmPath(VelmPath::LogDir), other);
    SetVelmPath(static_cast<VelmPath>(25), other); // adds a new index
    EXPECT_EQ(GetVelmPath(static_cast<VelmPath>(25)), other);

    ReinitializeUserPaths(dir.path() / "second");
    EXPECT_EQ(GetVelmPath(VelmPath::LogDir), dir.path() / "second" / "log");
    EXPECT_EQ(GetVelmPath(static_cast<VelmPath>(25)), other);

    const std::string log = common_test::LogText(log_file);
    EXPECT_NE(log.find("Common.Filesystem <Error> common/fs/path_util.cpp:"), std::string::npos);
    EXPECT_NE(log.find(":SetVelmPath: Filesystem object at new_path=" +
                       (dir.path() / "a_file").string() + " is not a directory\n"),
              std::string::npos);
    EXPECT_NE(log.find(":SetVelmPath: Filesystem object at new_path=" +
                       (dir.path() / "missing").string() + " is not a directory\n"),
              std::string::npos);
}

TEST(UserPaths, NoHomeGivesARelativeRootAndAMessage) {
    common_test::TempDir dir;
    common_test::StartLogging(dir.path());
    const fs::path log_file = common_test::LogFilePath();
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("HOME");
    EXPECT_EQ(GetAppDataRoamingDirectory(), fs::path{});
    ReinitializeUserPaths("");
    EXPECT_EQ(GetVelmPath(VelmPath::VelmDir), fs::path{"velm"});
    EXPECT_NE(common_test::LogText(log_file).find(":GetAppDataRoamingDirectory: Failed to get the path "
                                          "to the %APPDATA% directory\n"),
              std::string::npos);
}

TEST(PathHelpers, JoinAndContainment) {
    EXPECT_FALSE(IsPathWithin("/a", "/ab"));
    EXPECT_TRUE(IsPathWithin("/a", "/a/b"));
    EXPECT_TRUE(IsPathWithin("/a", "/a/"));
    EXPECT_TRUE(IsPathWithin("/a/", "/a"));
    EXPECT_TRUE(IsPathWithin("/a", "/a/b/../c"));
    EXPECT_FALSE(IsPathWithin("/a", "/a/b/../../etc"));
    EXPECT_FALSE(IsPathWithin("/A", "/a/b"));

    EXPECT_EQ(JoinPathWithin("/a", "../x"), fs::path{"/a"});
    EXPECT_EQ(JoinPathWithin("/a", "b/../../x"), fs::path{"/a"});
    EXPECT_EQ(JoinPathWithin("/a", "/etc/passwd"), fs::path{"/a/etc/passwd"});
    EXPECT_EQ(JoinPathWithin("/a", "b/./c"), fs::path{"/a/b/c"});
    EXPECT_EQ(JoinPath("/a", "/x"), fs::path{"/a/x"});
    EXPECT_EQ(JoinPath("/a/", "b//c"), fs::path{"/a/b/c"});
    EXPECT_EQ(JoinPath("/a/b", "../c"), fs::path{"/a/c"});

    EXPECT_EQ(StripTrailingSeparators("///"), fs::path{});
    EXPECT_EQ(StripTrailingSeparators("/a/b//"), fs::path{"/a/b"});
    EXPECT_EQ(StripTrailingSeparators(""), fs::path{});
}

TEST(PathHelpers, TextHelpers) {
    EXPECT_EQ(DropTrailingSeparator("a//"), "a/");
    EXPECT_EQ(DropTrailingSeparator("a\\"), "a");
    EXPECT_EQ(SplitPathParts("/a//b/"), (std::vector<std::string_view>{"a", "b"}));
    EXPECT_EQ(SplitPathPartsCopy("x\\y/z"), (std::vector<std::string>{"x", "y", "z"}));
    EXPECT_EQ(ParentPathString("a/b\\c"), "a/b");
    EXPECT_EQ(ParentPathString("abc"), "abc");
    EXPECT_EQ(PathWithoutFirstPart("//a/b/c"), "b/c");
    EXPECT_EQ(PathWithoutFirstPart("abc"), "abc");
}

TEST(PathHelpers, NormalizePathString) {
    struct Case {
        const char* in;
        SeparatorStyle style;
        const char* out;
    };
    const std::vector<Case> cases{
        {"a//b/./c/../d/", SeparatorStyle::Forward, "a/b/d"},
        {"../a", SeparatorStyle::Forward, "a"},
        {"", SeparatorStyle::Forward, ""},
        {"/", SeparatorStyle::Forward, "/"},
        {"a\\b", SeparatorStyle::Forward, "a/b"},
        {"\\\\server\\share\\..\\x", SeparatorStyle::Backward, "\\\\server\\share\\x"},
        {"C:", SeparatorStyle::Backward, "C:"},
        {"C:/a/", SeparatorStyle::Backward, "C:\\a"},
        {"C:\\", SeparatorStyle::Backward, "C:\\"},
        {"C:foo\\..\\bar", SeparatorStyle::Backward, "C:bar"},
        {"\\\\?\\UNC\\srv\\shr\\..", SeparatorStyle::Backward, "\\\\?\\UNC\\srv\\shr"},
        {"\\\\?\\unc\\srv\\shr\\a\\..\\..", SeparatorStyle::Backward, "\\\\?\\unc\\srv\\shr"},
        {"///x//y", SeparatorStyle::Forward, "//x/y"},
        {"a/b", SeparatorStyle::Native, "a/b"},
        {"a\\b", static_cast<SeparatorStyle>(9), "a/b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NormalizePathString(c.in, c.style), c.out) << c.in;
    }
}

} // namespace
