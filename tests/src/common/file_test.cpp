#include <string>

#include <gtest/gtest.h>

#include "common/fs/file.h"
#include "common_test_support.h"

namespace {

using Common::FS::FileAccessMode;
using Common::FS::FileShareMode;
using Common::FS::FileType;
using Common::FS::IOFile;
using Common::FS::SeekOrigin;

class IOFileTest : public testing::Test {
protected:
    void SetUp() override {
        common_test::StartLogging(dir.path());
    }
    std::filesystem::path Path(const char* name) const {
        return dir.path() / name;
    }
    common_test::TempDir dir;
};

TEST_F(IOFileTest, MissingFileForReadFailsQuietlyAfterOneMessage) {
    IOFile file{Path("missing.bin"), FileAccessMode::Read};
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(file.GetSize(), 0u);
    EXPECT_EQ(file.Tell(), 0u);
    EXPECT_EQ(file.ReadString(10), "");
    EXPECT_FALSE(file.Flush());
    EXPECT_FALSE(file.Seek(3));
    EXPECT_EQ(file.WriteString("x"), 0u);
    const std::string log = common_test::LogText();
    EXPECT_EQ(common_test::Count(log, "Common.Filesystem <Error>"), 1u) << log;
    EXPECT_NE(log.find(":Open: Failed to open the file at path=" + Path("missing.bin").string() +
                       ", ec_message=No such file or directory\n"),
              std::string::npos)
        << log;
}

TEST_F(IOFileTest, BadModesFailToOpen) {
    for (const auto mode : {0u, 6u}) {
        IOFile file{Path("bad.bin"), static_cast<FileAccessMode>(mode)};
        EXPECT_FALSE(file.IsOpen());
    }
    IOFile bad_type{Path("bad.bin"), FileAccessMode::Write, static_cast<FileType>(2)};
    EXPECT_FALSE(bad_type.IsOpen());
    EXPECT_EQ(common_test::Count(common_test::LogText(), ":Open: Failed to open the file"), 3u);
    EXPECT_FALSE(std::filesystem::exists(Path("bad.bin")));
}

TEST_F(IOFileTest, WriteReadSeekResize) {
    IOFile file{Path("data.bin"), FileAccessMode::Write};
    ASSERT_TRUE(file.IsOpen());
    EXPECT_EQ(file.WriteString("hello\nworld"), 11u);
    // Buffered bytes already count.
    EXPECT_EQ(file.GetSize(), 11u);
    EXPECT_EQ(file.Tell(), 11u);
    EXPECT_TRUE(file.SetSize(5));
    EXPECT_TRUE(file.Commit());
    file.Close();
    EXPECT_EQ(common_test::ReadFile(Path("data.bin")), "hello");

    IOFile reader{Path("data.bin"), FileAccessMode::ReadWrite, FileType::Text};
    ASSERT_TRUE(reader.IsOpen());
    EXPECT_TRUE(reader.Seek(-2, SeekOrigin::End));
    EXPECT_EQ(reader.ReadString(100), "lo");
    EXPECT_TRUE(reader.Seek(1, SeekOrigin::Begin));
    EXPECT_TRUE(reader.Seek(1, SeekOrigin::Current));
    EXPECT_EQ(reader.ReadString(1), "l");
    // An unknown origin seeks from the beginning.
    EXPECT_TRUE(reader.Seek(4, static_cast<SeekOrigin>(7)));
    EXPECT_EQ(reader.ReadString(1), "o");
    EXPECT_FALSE(reader.Seek(-100, SeekOrigin::Begin));
    EXPECT_NE(common_test::LogText().find(":Seek: Failed to seek the file at path=" +
                                          Path("data.bin").string() +
                                          ", offset=-100, origin=0, ec_message=Invalid argument\n"),
              std::string::npos);
    EXPECT_EQ(reader.GetPath(), Path("data.bin"));
    EXPECT_EQ(reader.GetAccessMode(), FileAccessMode::ReadWrite);
    EXPECT_EQ(reader.GetType(), FileType::Text);
}

TEST_F(IOFileTest, AppendModesAndTextIsUnchangedHere) {
    common_test::WriteFile(Path("a.txt"), "one\n");
    {
        IOFile file{Path("a.txt"), FileAccessMode::Append, FileType::Text};
        file.WriteString("two\n");
    }
    {
        IOFile file{Path("a.txt"), FileAccessMode::ReadAppend, FileType::Binary};
        EXPECT_EQ(file.ReadString(4), "one\n");
        file.WriteString("three\n");
    }
    EXPECT_EQ(common_test::ReadFile(Path("a.txt")), "one\ntwo\nthree\n");
}

TEST_F(IOFileTest, DenyWriteKeepsOtherWritersOutWithoutTruncating) {
    IOFile holder{Path("shared.txt"), FileAccessMode::Write, FileType::Text,
                  FileShareMode::DenyWrite};
    ASSERT_TRUE(holder.IsOpen());
    holder.WriteString("kept");
    holder.Flush();

    IOFile writer{Path("shared.txt"), FileAccessMode::Write, FileType::Binary,
                  FileShareMode::DenyNone};
    EXPECT_FALSE(writer.IsOpen());
    IOFile appender{Path("shared.txt"), FileAccessMode::Append, FileType::Binary,
                    FileShareMode::DenyWrite};
    EXPECT_FALSE(appender.IsOpen());
    IOFile reader{Path("shared.txt"), FileAccessMode::Read, FileType::Binary,
                  FileShareMode::DenyNone};
    EXPECT_TRUE(reader.IsOpen());
    EXPECT_EQ(reader.ReadString(10), "kept");
    EXPECT_NE(common_test::LogText().find("Failed to open the file at path=" +
                                          Path("shared.txt").string() +
                                          ", ec_message=Permission denied\n"),
              std::string::npos);

    holder.Close();
    IOFile after{Path("shared.txt"), FileAccessMode::Write, FileType::Binary,
                 FileShareMode::DenyNone};
    EXPECT_TRUE(after.IsOpen());
}

// The secure default: a writer respects another handle's deny-write and then
// shares nothing itself; a reader denies writing while it is open.
TEST_F(IOFileTest, SecureDefaultSharing) {
    IOFile holder{Path("held.txt"), FileAccessMode::Write, FileType::Binary,
                  FileShareMode::DenyWrite};
    ASSERT_TRUE(holder.IsOpen());
    holder.WriteString("kept");
    holder.Flush();
    for (const auto mode : {FileAccessMode::Write, FileAccessMode::Append, FileAccessMode::ReadWrite}) {
        IOFile writer{Path("held.txt"), mode, FileType::Binary, FileShareMode::SecureDefault};
        EXPECT_FALSE(writer.IsOpen()) << static_cast<int>(mode);
    }
    EXPECT_EQ(common_test::ReadFile(Path("held.txt")), "kept");
    IOFile reader{Path("held.txt"), FileAccessMode::Read, FileType::Binary,
                  FileShareMode::SecureDefault};
    EXPECT_TRUE(reader.IsOpen());
    holder.Close();
    // The reader still denies writing.
    IOFile blocked{Path("held.txt"), FileAccessMode::Write, FileType::Binary,
                   FileShareMode::DenyNone};
    EXPECT_FALSE(blocked.IsOpen());
    reader.Close();

    IOFile secure{Path("held.txt"), FileAccessMode::Write, FileType::Binary,
                  FileShareMode::SecureDefault};
    ASSERT_TRUE(secure.IsOpen());
    secure.WriteString("new");
    secure.Flush();
    IOFile denying_reader{Path("held.txt"), FileAccessMode::Read, FileType::Binary,
                          FileShareMode::DenyWrite};
    EXPECT_FALSE(denying_reader.IsOpen());
    IOFile second{Path("held.txt"), FileAccessMode::Write, FileType::Binary,
                  FileShareMode::SecureDefault};
    EXPECT_FALSE(second.IsOpen());
    secure.Close();
    EXPECT_EQ(common_test::ReadFile(Path("held.txt")), "new");
}

TEST_F(IOFileTest, MoveAssignmentSwapsFiles) {
    IOFile a{Path("a.bin"), FileAccessMode::Write};
    IOFile b{Path("b.bin"), FileAccessMode::Write};
    a.WriteString("A");
    b.WriteString("B");
    a = std::move(b);
    EXPECT_EQ(a.GetPath(), Path("b.bin"));
    EXPECT_EQ(b.GetPath(), Path("a.bin"));
    a.WriteString("2");
    {
        IOFile moved_from = std::move(b);
        EXPECT_FALSE(b.IsOpen());
        EXPECT_TRUE(moved_from.IsOpen());
    } // closes a.bin
    EXPECT_EQ(common_test::ReadFile(Path("a.bin")), "A");
    a.Close();
    EXPECT_EQ(common_test::ReadFile(Path("b.bin")), "B2");
}

TEST_F(IOFileTest, FailingFlushIsReported) {
    IOFile full{"/dev/full", FileAccessMode::Write, FileType::Binary, FileShareMode::DenyNone};
    ASSERT_TRUE(full.IsOpen());
    full.WriteString("x");
    EXPECT_FALSE(full.Flush());
    EXPECT_NE(common_test::LogText().find(
                  ":Flush: Failed to flush the file at path=/dev/full, ec_message=No space left on "
                  "device\n"),
              std::string::npos);
}

} // namespace
