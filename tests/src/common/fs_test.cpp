#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/fs/file.h"
#include "common/fs/fs.h"
#include "common/fs/path_util.h"
#include "common_test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace Common::FS;

class FsTest : public testing::Test {
protected:
    void SetUp() override {
        common_test::StartLogging(dir.path() / "root");
        root = dir.path() / "work";
        fs::create_directories(root / "full" / "inner");
        common_test::WriteFile(root / "full" / "inner" / "f.txt", "x");
        common_test::WriteFile(root / "file.txt", "original");
        common_test::WriteFile(root / "target.txt", "target");
        fs::create_directories(root / "empty");
    }
    std::string P(const std::string& name) const {
        return (root / name).string();
    }
    common_test::TempDir dir;
    fs::path root;
};

// One row: an operation, its result, and the line it must log (with {p} for its path).
struct Row {
    const char* name;
    std::function<bool(const fs::path&)> op;
    const char* path;
    bool result;
    const char* level;
    const char* message;
};

TEST_F(FsTest, ChecksAndOutcomesAsTable) {
    const std::vector<Row> rows{
        {"RemoveFile", RemoveFile, "missing", true, "Debug",
         "Filesystem object at path={p} does not exist"},
        {"RemoveFile", RemoveFile, "full", false, "Error",
         "Filesystem object at path={p} is not a file"},
        {"RemoveFile", RemoveFile, "file.txt", true, "Debug",
         "Successfully removed the file at path={p}"},
        {"RemoveDir", RemoveDir, "missing", true, "Debug",
         "Filesystem object at path={p} does not exist"},
        {"RemoveDir", RemoveDir, "target.txt", false, "Error",
         "Filesystem object at path={p} is not a directory"},
        {"RemoveDir", RemoveDir, "full", false, "Error",
         "Failed to remove the directory at path={p}, ec_message=Directory not empty"},
        {"RemoveDir", RemoveDir, "empty", true, "Debug",
         "Successfully removed the directory at path={p}"},
        {"RemoveDirRecursively", RemoveDirRecursively, "missing", true, "Debug",
         "Filesystem object at path={p} does not exist"},
        {"RemoveDirContentsRecursively", RemoveDirContentsRecursively, "missing", true, "Debug",
         "Filesystem object at path={p} does not exist"},
        {"CreateDir", CreateDir, "no/parent", false, "Error",
         "Parent directory of path={p} does not exist"},
        {"CreateDirs", CreateDirs, "no/parent", true, "Debug",
         "Successfully created the directories at path={p}"},
        {"CreateDir", CreateDir, "full", true, "Debug",
         "Filesystem object at path={p} exists and is a directory"},
        {"CreateDirs", CreateDirs, "full", true, "Debug",
         "Filesystem object at path={p} exists and is a directory"},
        {"CreateDir", CreateDir, "target.txt", false, "Error",
         "Failed to create the directory at path={p}, ec_message=File exists"},
        {"CreateDirs", CreateDirs, "target.txt", false, "Error",
         "Failed to create the directories at path={p}, ec_message="},
        {"CreateDir", CreateDir, "fresh", true, "Debug",
         "Successfully created the directory at path={p}"},
        {"NewFile", [](const fs::path& p) { return NewFile(p, 0); }, "new0.bin", true, "Debug",
         "Successfully created a file at path={p} with size=0"},
        {"NewFile", [](const fs::path& p) { return NewFile(p, 4096); }, "new4k.bin", true,
         "Debug", "Successfully created a file at path={p} with size=4096"},
        {"NewFile", [](const fs::path& p) { return NewFile(p, 1); }, "target.txt", false, "Error",
         "Filesystem object at path={p} exists"},
        {"NewFile", [](const fs::path& p) { return NewFile(p, 1); }, "no/parent2/x", false,
         "Error", "Parent directory of path={p} does not exist"},
    };
    for (const auto& row : rows) {
        const fs::path path = root / row.path;
        SCOPED_TRACE(std::string(row.name) + " " + path.string());
        EXPECT_EQ(row.op(path), row.result);
        std::string expected = std::string(" Common.Filesystem <") + row.level +
                               "> common/fs/fs.cpp:";
        std::string message = row.message;
        message.replace(message.find("{p}"), 3, path.string());
        const std::string log = common_test::LogText();
        const auto pos = log.rfind(":" + std::string(row.name) + ": " + message);
        ASSERT_NE(pos, std::string::npos) << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
        EXPECT_NE(log.rfind(expected, pos), std::string::npos);
    }
    EXPECT_FALSE(fs::exists(root / "file.txt"));
    EXPECT_FALSE(fs::exists(root / "empty"));
    EXPECT_TRUE(fs::is_directory(root / "no" / "parent"));
    EXPECT_EQ(fs::file_size(root / "new0.bin"), 0u);
    EXPECT_EQ(fs::file_size(root / "new4k.bin"), 4096u);
    EXPECT_EQ(common_test::ReadFile(root / "target.txt"), "target");
}

TEST_F(FsTest, BareNamesAndOverlongPathsAreRefused) {
    EXPECT_FALSE(NewFile("bare.bin", 1));
    EXPECT_NE(common_test::LogText().find(
                  ":NewFile: Parent directory of path=bare.bin does not exist\n"),
              std::string::npos);
    EXPECT_FALSE(fs::exists("bare.bin"));

    // 259 UTF-16 units pass, 260 do not; a character above U+FFFF counts twice.
    const std::string base = "/t/";
    EXPECT_TRUE(ValidatePath(base + std::string(256, 'a')));
    EXPECT_FALSE(ValidatePath(base + std::string(257, 'a')));
    const std::string emoji = "\xF0\x9F\x98\x80";
    EXPECT_TRUE(ValidatePath(base + std::string(254, 'a') + emoji));
    EXPECT_FALSE(ValidatePath(base + std::string(255, 'a') + emoji));
    EXPECT_FALSE(ValidatePath(""));

    const fs::path longest = root / std::string(300, 'z');
    EXPECT_FALSE(CreateDir(longest));
    EXPECT_FALSE(RemoveFile(longest));
    EXPECT_EQ(FileOpen(longest, FileAccessMode::Write), nullptr);
    EXPECT_EQ(GetSize(longest), 0u); // queries still ask the system
    const std::string log = common_test::LogText();
    EXPECT_EQ(common_test::Count(log, ":ValidatePath: Input path is too long, path=" +
                                          longest.string() + "\n"),
              3u);
    EXPECT_NE(log.find(":ValidatePath: Input path is empty, path=\n"), std::string::npos);
    EXPECT_NE(log.find(":GetSize: Failed to retrieve the file size of path=" + longest.string()),
              std::string::npos);
    EXPECT_NE(log.find("common/fs/path_util.cpp:"), std::string::npos);
}

TEST_F(FsTest, RenameNeverReplacesATarget) {
    EXPECT_FALSE(RenameFile(root / "file.txt", root / "target.txt"));
    EXPECT_EQ(common_test::ReadFile(root / "target.txt"), "target");
    EXPECT_EQ(common_test::ReadFile(root / "file.txt"), "original");
    EXPECT_FALSE(RenameFile(root / "missing", root / "other"));
    EXPECT_FALSE(RenameFile(root / "full", root / "other"));
    EXPECT_FALSE(RenameDir(root / "full", root / "target.txt"));
    EXPECT_FALSE(RenameDir(root / "file.txt", root / "other"));
    EXPECT_TRUE(RenameFile(root / "file.txt", root / "moved.txt"));
    EXPECT_TRUE(RenameDir(root / "full", root / "moved_dir"));
    EXPECT_TRUE(fs::exists(root / "moved_dir" / "inner" / "f.txt"));

    const fs::path too_long = root / std::string(300, 'q');
    EXPECT_FALSE(RenameFile("", too_long));
    const std::string log = common_test::LogText();
    for (const std::string& line : std::vector<std::string>{
             ":RenameFile: Filesystem object at new_path=" + P("target.txt") + " exists\n",
             ":RenameFile: Filesystem object at old_path=" + P("missing") + " does not exist\n",
             ":RenameFile: Filesystem object at old_path=" + P("full") + " is not a file\n",
             ":RenameDir: Filesystem object at new_path=" + P("target.txt") + " exists\n",
             ":RenameDir: Filesystem object at old_path=" + P("file.txt") +
                 " is not a directory\n",
             ":RenameFile: Successfully renamed the file from old_path=" + P("file.txt") +
                 " to new_path=" + P("moved.txt") + "\n",
             ":RenameDir: Successfully renamed the file from old_path=" + P("full") +
                 " to new_path=" + P("moved_dir") + "\n",
             ":ValidatePath: Input path is empty, path=\n",
             ":RenameFile: One or both input path(s) is not valid, old_path=, new_path=" +
                 too_long.string() + "\n",
         }) {
        EXPECT_NE(log.find(line), std::string::npos) << line;
    }
    // The new path is not validated once the old one failed.
    EXPECT_EQ(log.find("Input path is too long"), std::string::npos);
}

TEST_F(FsTest, FileOpenAndWholeFileHelpers) {
    EXPECT_EQ(FileOpen(root / "full", FileAccessMode::Read), nullptr);
    EXPECT_EQ(FileOpen(root / "missing.bin", FileAccessMode::Read), nullptr);
    auto file = FileOpen(root / "made.bin", FileAccessMode::Write, FileType::Binary,
                         FileShareMode::DenyNone);
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(file->IsOpen());
    const std::string log = common_test::LogText();
    const auto open_msg = log.find(":Open: Failed to open the file at path=" + P("missing.bin"));
    const auto file_open_msg = log.find(":FileOpen: Failed to open the file at path=" +
                                        P("missing.bin") + " with mode=1, type=0, flag=1\n");
    ASSERT_NE(open_msg, std::string::npos);
    ASSERT_NE(file_open_msg, std::string::npos);
    EXPECT_LT(open_msg, file_open_msg);
    EXPECT_NE(log.find(":FileOpen: Filesystem object at path=" + P("full") +
                       " exists and is not a regular file\n"),
              std::string::npos);
    EXPECT_NE(log.find(":FileOpen: Successfully opened the file at path=" + P("made.bin") +
                       " with mode=2, type=0, flag=3\n"),
              std::string::npos);

    EXPECT_EQ(WriteWholeFile(root / "whole.txt", FileType::Text, "abc"), 3u);
    EXPECT_EQ(AppendToFile((root / "whole.txt").string(), FileType::Text, "def"), 3u);
    EXPECT_EQ(ReadWholeFile(root / "whole.txt", FileType::Text), "abcdef");
    EXPECT_EQ(WriteWholeFile((root / "whole.txt").string(), FileType::Binary, "z"), 1u);
    EXPECT_EQ(ReadWholeFile(root / "whole.txt", FileType::Binary), "z");
    EXPECT_EQ(WriteWholeFile(root / "full", FileType::Binary, "data"), 0u);
    EXPECT_EQ(AppendToFile(root / "full", FileType::Binary, "data"), 0u);
    EXPECT_TRUE(fs::is_directory(root / "full"));
    EXPECT_EQ(ReadWholeFile(root / "full", FileType::Binary), "");
    EXPECT_TRUE(NewFile(root / "zero.bin", 0));
    EXPECT_EQ(ReadWholeFile(root / "zero.bin", FileType::Binary), "");
    EXPECT_EQ(ReadWholeFile(root / "missing.bin", FileType::Binary), "");
}

std::vector<std::string> Walk(const fs::path& path, EntryKindFilter filter, bool recursive,
                              std::function<bool(const fs::path&)> verdict = nullptr) {
    std::vector<std::string> seen;
    const EntryVisitor visitor = [&](const fs::directory_entry& entry) {
        seen.push_back(entry.path().lexically_relative(path).string());
        return verdict ? verdict(entry.path()) : true;
    };
    if (recursive) {
        IterateDirEntriesRecursively(path, visitor, filter);
    } else {
        IterateDirEntries(path, visitor, filter);
    }
    return seen;
}

TEST_F(FsTest, WalksOfferWhatTheFilterAsks) {
    const fs::path tree = dir.path() / "tree";
    fs::create_directories(tree / "d1" / "d2");
    common_test::WriteFile(tree / "a.txt", "a");
    common_test::WriteFile(tree / "d1" / "b.txt", "b");
    common_test::WriteFile(tree / "d1" / "d2" / "c.txt", "c");
    fs::create_symlink(tree / "a.txt", tree / "link_to_file");
    fs::create_symlink(tree / "nowhere", tree / "dangling");

    using Set = std::multiset<std::string>;
    const auto as_set = [](const std::vector<std::string>& v) { return Set(v.begin(), v.end()); };
    EXPECT_EQ(as_set(Walk(tree, EntryKindFilter::File, false)), (Set{"a.txt", "link_to_file"}));
    EXPECT_EQ(as_set(Walk(tree, EntryKindFilter::Directory, false)), (Set{"d1"}));
    EXPECT_EQ(as_set(Walk(tree, EntryKindFilter::All, false)),
              (Set{"a.txt", "link_to_file", "d1"}));
    EXPECT_TRUE(Walk(tree, static_cast<EntryKindFilter>(0), false).empty());

    const auto recursive = Walk(tree, EntryKindFilter::All, true);
    EXPECT_EQ(as_set(recursive),
              (Set{"a.txt", "link_to_file", "d1", "d1/b.txt", "d1/d2", "d1/d2/c.txt"}));
    const auto index = [&](const std::string& name) {
        return std::find(recursive.begin(), recursive.end(), name) - recursive.begin();
    };
    EXPECT_LT(index("d1"), index("d1/b.txt"));
    EXPECT_LT(index("d1/d2"), index("d1/d2/c.txt"));

    // A visitor that fails on its first entry still sees every other one.
    bool first = true;
    const auto seen = Walk(tree, EntryKindFilter::All, false, [&](const fs::path&) {
        const bool ok = !first;
        first = false;
        return ok;
    });
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_FALSE(Walk(tree / "missing", EntryKindFilter::All, false).size());

    const std::string log = common_test::LogText();
    EXPECT_NE(log.find(":IterateDirEntries: Failed to visit all the directory entries of path=" +
                       tree.string() + ", ec_message=Success, callback_error=true\n"),
              std::string::npos);
    EXPECT_NE(log.find(":IterateDirEntries: Visited all the directory entries of path=" +
                       tree.string() + "\n"),
              std::string::npos);
    EXPECT_NE(log.find("Common.Filesystem <Error> common/fs/fs.cpp:"), std::string::npos);
    EXPECT_NE(log.find(":IterateDirEntries: Filesystem object at path=" +
                       (tree / "missing").string() + " does not exist\n"),
              std::string::npos);
}

TEST_F(FsTest, WalkErrorsAreReportedNotThrown) {
    const fs::path tree = dir.path() / "vanishing";
    fs::create_directories(tree / "gone" / "deeper");
    common_test::WriteFile(tree / "gone" / "x.txt", "x");
    // The visitor removes a folder before the walk descends into it.
    EXPECT_NO_THROW(Walk(tree, EntryKindFilter::All, true, [](const fs::path& p) {
        if (p.filename() == "gone") {
            fs::remove_all(p);
        }
        return true;
    }));
    EXPECT_NE(common_test::LogText().find(
                  ":IterateDirEntriesRecursively: Failed to visit all the directory entries of "
                  "path=" +
                  tree.string() + ", ec_message=No such file or directory, callback_error=false\n"),
              std::string::npos);
}

TEST_F(FsTest, RecursiveRemovalRemovesLinksNotTheirTargets) {
    const fs::path outside = dir.path() / "outside";
    fs::create_directories(outside / "keep");
    common_test::WriteFile(outside / "keep" / "precious.txt", "precious");
    common_test::WriteFile(outside / "lonely.txt", "lonely");

    for (const bool contents_only : {false, true}) {
        const fs::path tree = dir.path() / (contents_only ? "tree_b" : "tree_a");
        fs::create_directories(tree / "sub" / "subsub");
        common_test::WriteFile(tree / "sub" / "subsub" / "f.txt", "f");
        fs::create_directory_symlink(outside, tree / "sub" / "dir_link");
        fs::create_symlink(outside / "lonely.txt", tree / "file_link");
        fs::create_symlink(tree / "nowhere", tree / "dangling");

        if (contents_only) {
            EXPECT_TRUE(RemoveDirContentsRecursively(tree));
            EXPECT_TRUE(fs::is_directory(tree));
            EXPECT_TRUE(fs::is_empty(tree));
        } else {
            EXPECT_TRUE(RemoveDirRecursively(tree));
            EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
        }
        EXPECT_EQ(common_test::ReadFile(outside / "keep" / "precious.txt"), "precious");
        EXPECT_EQ(common_test::ReadFile(outside / "lonely.txt"), "lonely");
    }
    // A link to a folder is not a folder: refused, and its target stays.
    fs::create_directory_symlink(outside, dir.path() / "top_link");
    EXPECT_FALSE(RemoveDirRecursively(dir.path() / "top_link"));
    EXPECT_FALSE(RemoveDirContentsRecursively(dir.path() / "top_link"));
    EXPECT_TRUE(fs::exists(outside / "keep" / "precious.txt"));

    const std::string log = common_test::LogText();
    EXPECT_NE(log.find(":RemoveDirRecursively: Successfully removed the directory and its "
                       "contents at path=" +
                       (dir.path() / "tree_a").string() + "\n"),
              std::string::npos);
    EXPECT_NE(log.find(":RemoveDirContentsRecursively: Successfully removed all the contents of "
                       "the directory at path=" +
                       (dir.path() / "tree_b").string() + "\n"),
              std::string::npos);
}

TEST_F(FsTest, Queries) {
    EXPECT_EQ(GetEntryType(root / "target.txt"), fs::file_type::regular);
    EXPECT_EQ(GetEntryType(root / "full"), fs::file_type::directory);
    fs::create_symlink(root / "target.txt", root / "link");
    EXPECT_EQ(GetEntryType(root / "link"), fs::file_type::symlink);
    EXPECT_EQ(GetEntryType(root / "missing"), fs::file_type::not_found);
    EXPECT_EQ(GetSize(root / "target.txt"), 6u);
    EXPECT_EQ(GetSize(root / "link"), 6u);
    EXPECT_EQ(GetSize(root / "missing"), 0u);
    EXPECT_GT(GetTotalSpaceSize(root), 0u);
    EXPECT_GT(GetFreeSpaceSize(root), 0u);
    EXPECT_LE(GetFreeSpaceSize(root), GetTotalSpaceSize(root));
    EXPECT_EQ(GetFreeSpaceSize(root / "missing"), 0u);
    EXPECT_EQ(GetTotalSpaceSize(root / "missing"), 0u);

    EXPECT_TRUE(PathExists(root / "link"));
    EXPECT_FALSE(IsFilePath(root / "link"));
    EXPECT_TRUE(IsFilePath(root / "target.txt"));
    EXPECT_TRUE(IsDirectoryPath(root / "full"));
    EXPECT_FALSE(IsDirectoryPath(root / "target.txt"));
    EXPECT_FALSE(PathExists(root / "missing"));

    const fs::path before = GetCurrentDir();
    EXPECT_TRUE(SetCurrentDir(root));
    EXPECT_EQ(GetCurrentDir(), root);
    EXPECT_FALSE(SetCurrentDir(root / "missing"));
    EXPECT_TRUE(SetCurrentDir(before));

    const std::string log = common_test::LogText();
    for (const std::string& line : std::vector<std::string>{
             ":GetEntryType: Failed to retrieve the entry type of path=" + P("missing") +
                 ", ec_message=No such file or directory\n",
             ":GetSize: Failed to retrieve the file size of path=" + P("missing") +
                 ", ec_message=No such file or directory\n",
             ":GetFreeSpaceSize: Failed to retrieve the available free space of path=" +
                 P("missing"),
             ":GetTotalSpaceSize: Failed to retrieve the total capacity of path=" + P("missing"),
             ":SetCurrentDir: Failed to set the current path to path=" + P("missing") +
                 ", ec_message=No such file or directory\n",
         }) {
        EXPECT_NE(log.find(line), std::string::npos) << line;
    }
}

} // namespace
