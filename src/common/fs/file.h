#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace Common::FS {

enum class FileAccessMode : std::uint32_t {
    Read = 1,
    Write = 2,
    ReadWrite = 3,
    Append = 4,
    ReadAppend = 5,
};

enum class FileType : std::uint32_t {
    Binary = 0,
    Text = 1,
};

// What other openers may do while the file is open. On this host the sharing
// is advisory: it binds every opener that goes through IOFile.
enum class FileShareMode : std::uint32_t {
    SecureDefault = 0,
    DenyWrite = 1,
    DenyRead = 2,
    DenyNone = 3,
};

enum class SeekOrigin : std::uint32_t {
    Begin = 0,
    Current = 1,
    End = 2,
};

// Owning handle of one open stream; failures are logged with the path and the error text.
class IOFile final {
public:
    IOFile();
    explicit IOFile(const std::string& path, FileAccessMode mode,
                    FileType type = FileType::Binary,
                    FileShareMode flag = FileShareMode::DenyWrite);
    explicit IOFile(std::string_view path, FileAccessMode mode, FileType type = FileType::Binary,
                    FileShareMode flag = FileShareMode::DenyWrite);
    explicit IOFile(const char* path, FileAccessMode mode, FileType type = FileType::Binary,
                    FileShareMode flag = FileShareMode::DenyWrite);
    explicit IOFile(const std::filesystem::path& path, FileAccessMode mode,
                    FileType type = FileType::Binary,
                    FileShareMode flag = FileShareMode::DenyWrite);
    ~IOFile();

    IOFile(const IOFile&) = delete;
    IOFile& operator=(const IOFile&) = delete;
    IOFile(IOFile&& other) noexcept;
    IOFile& operator=(IOFile&& other) noexcept;

    std::filesystem::path GetPath() const {
        return file_path;
    }
    FileAccessMode GetAccessMode() const {
        return file_access_mode;
    }
    FileType GetType() const {
        return file_type;
    }

    void Open(const std::filesystem::path& path, FileAccessMode mode,
              FileType type = FileType::Binary, FileShareMode flag = FileShareMode::DenyWrite);
    void Close();
    bool IsOpen() const {
        return file != nullptr;
    }

    bool Flush() const;
    bool Commit() const;
    bool SetSize(std::uint64_t size) const;
    std::uint64_t GetSize() const;
    bool Seek(std::int64_t offset, SeekOrigin origin = SeekOrigin::Begin) const;
    std::uint64_t Tell() const;

    std::string ReadString(std::size_t length) const;
    std::size_t WriteString(std::string_view string) const;

private:
    std::filesystem::path file_path;
    FileAccessMode file_access_mode{};
    FileType file_type{};
    std::FILE* file = nullptr;
};

// Whole-file helpers.
std::string ReadWholeFile(const std::filesystem::path& path, FileType type);
std::size_t WriteWholeFile(const std::filesystem::path& path, FileType type,
                           std::string_view data);
std::size_t WriteWholeFile(const std::string& path, FileType type, std::string_view data);
std::size_t AppendToFile(const std::filesystem::path& path, FileType type, std::string_view data);
std::size_t AppendToFile(const std::string& path, FileType type, std::string_view data);

} // namespace Common::FS
