#include "common/fs/file.h"

#include <cerrno>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fs/fs.h"
#include "common/logging/log.h"
#include "common/string_util.h"

namespace Common::FS {
namespace {

std::string ErrnoMessage(int error) {
    return std::generic_category().message(error);
}

const char* StreamMode(FileAccessMode mode, FileType type) {
    const bool binary = type == FileType::Binary;
    if (type != FileType::Binary && type != FileType::Text) {
        return "";
    }
    switch (mode) {
    case FileAccessMode::Read:
        return binary ? "rb" : "r";
    case FileAccessMode::Write:
        return binary ? "wb" : "w";
    case FileAccessMode::ReadWrite:
        return binary ? "r+b" : "r+";
    case FileAccessMode::Append:
        return binary ? "ab" : "a";
    case FileAccessMode::ReadAppend:
        return binary ? "a+b" : "a+";
    }
    return "";
}

int OpenFlags(FileAccessMode mode) {
    switch (mode) {
    case FileAccessMode::Read:
        return O_RDONLY;
    case FileAccessMode::Write:
        // Truncated only once the sharing check has passed.
        return O_WRONLY | O_CREAT;
    case FileAccessMode::ReadWrite:
        return O_RDWR;
    case FileAccessMode::Append:
        return O_WRONLY | O_CREAT | O_APPEND;
    case FileAccessMode::ReadAppend:
        return O_RDWR | O_CREAT | O_APPEND;
    }
    return O_RDONLY;
}

enum class Hold { None, Shared, Exclusive };

// What an opener keeps while the file is open. The secure default denies
// writing to others for a reader and everything for a writer; denying reading
// alone cannot be expressed with these locks and is not enforced.
Hold HoldFor(FileAccessMode mode, FileShareMode flag) {
    switch (flag) {
    case FileShareMode::SecureDefault:
        return mode == FileAccessMode::Read ? Hold::Shared : Hold::Exclusive;
    case FileShareMode::DenyWrite:
        return Hold::Shared;
    case FileShareMode::DenyRead:
    case FileShareMode::DenyNone:
        return Hold::None;
    }
    return Hold::Exclusive;
}

// Sharing through advisory locks: an opener that denies writing holds a shared
// lock for as long as the file is open, one that denies everything an
// exclusive one, and every writer, whatever its own sharing, must be able to
// take the exclusive lock for a moment. Returns 0 or an errno value.
int ApplySharing(int fd, FileAccessMode mode, FileShareMode flag) {
    const Hold hold = HoldFor(mode, flag);
    if (mode != FileAccessMode::Read) {
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            return EACCES;
        }
        if (hold == Hold::Shared) {
            ::flock(fd, LOCK_SH);
        } else if (hold == Hold::None) {
            ::flock(fd, LOCK_UN);
        }
        return 0;
    }
    if (hold == Hold::Shared && ::flock(fd, LOCK_SH | LOCK_NB) != 0) {
        return EACCES;
    }
    if (hold == Hold::Exclusive && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        return EACCES;
    }
    return 0;
}

std::FILE* OpenStream(const std::filesystem::path& path, FileAccessMode mode, FileType type,
                      FileShareMode flag) {
    const char* stream_mode = StreamMode(mode, type);
    if (*stream_mode == '\0') {
        errno = EINVAL;
        return nullptr;
    }
    const int fd = ::open(path.c_str(), OpenFlags(mode) | O_CLOEXEC, 0666);
    if (fd < 0) {
        return nullptr;
    }
    if (const int error = ApplySharing(fd, mode, flag); error != 0) {
        ::close(fd);
        errno = error;
        return nullptr;
    }
    // Devices such as /dev/null cannot be truncated; only regular files need it.
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (mode == FileAccessMode::Write && regular && ::ftruncate(fd, 0) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return nullptr;
    }
    std::FILE* stream = ::fdopen(fd, stream_mode);
    if (stream == nullptr) {
        const int error = errno;
        ::close(fd);
        errno = error;
    }
    return stream;
}

} // namespace

IOFile::IOFile() = default;

IOFile::IOFile(const std::string& path, FileAccessMode mode, FileType type, FileShareMode flag)
    : IOFile(std::filesystem::path{path}, mode, type, flag) {}

IOFile::IOFile(std::string_view path, FileAccessMode mode, FileType type, FileShareMode flag)
    : IOFile(std::filesystem::path{path}, mode, type, flag) {}

IOFile::IOFile(const char* path, FileAccessMode mode, FileType type, FileShareMode flag)
    : IOFile(std::filesystem::path{path}, mode, type, flag) {}

IOFile::IOFile(const std::filesystem::path& path, FileAccessMode mode, FileType type,
               FileShareMode flag) {
    Open(path, mode, type, flag);
}

IOFile::~IOFile() {
    Close();
}

IOFile::IOFile(IOFile&& other) noexcept {
    std::swap(file_path, other.file_path);
    std::swap(file_access_mode, other.file_access_mode);
    std::swap(file_type, other.file_type);
    std::swap(file, other.file);
}

IOFile& IOFile::operator=(IOFile&& other) noexcept {
    std::swap(file_path, other.file_path);
    std::swap(file_access_mode, other.file_access_mode);
    std::swap(file_type, other.file_type);
    std::swap(file, other.file);
    return *this;
}

void IOFile::Open(const std::filesystem::path& path, FileAccessMode mode, FileType type,
                  FileShareMode flag) {
    Close();
    file_path = path;
    file_access_mode = mode;
    file_type = type;
    errno = 0;
    file = OpenStream(path, mode, type, flag);
    if (!IsOpen()) {
        const int error = errno;
        LOG_ERROR(Common_Filesystem, "Failed to open the file at path={}, ec_message={}",
                  PathToUtf8(file_path), ErrnoMessage(error));
    }
}

void IOFile::Close() {
    if (!IsOpen()) {
        return;
    }
    errno = 0;
    const bool closed = std::fclose(file) == 0;
    file = nullptr;
    if (!closed) {
        const int error = errno;
        LOG_ERROR(Common_Filesystem, "Failed to close the file at path={}, ec_message={}",
                  PathToUtf8(file_path), ErrnoMessage(error));
    }
}

bool IOFile::Flush() const {
    if (!IsOpen()) {
        return false;
    }
    errno = 0;
    if (std::fflush(file) != 0) {
        const int error = errno;
        LOG_ERROR(Common_Filesystem, "Failed to flush the file at path={}, ec_message={}",
                  PathToUtf8(file_path), ErrnoMessage(error));
        return false;
    }
    return true;
}

bool IOFile::Commit() const {
    if (!IsOpen()) {
        return false;
    }
    errno = 0;
    if (std::fflush(file) != 0 || ::fsync(::fileno(file)) != 0) {
        const int error = errno;
        LOG_ERROR(Common_Filesystem, "Failed to commit the file at path={}, ec_message={}",
                  PathToUtf8(file_path), ErrnoMessage(error));
        return false;
    }
    return true;
}

bool IOFile::SetSize(std::uint64_t size) const {
    if (!IsOpen()) {
        return false;
    }
    errno = 0;
    if (::ftruncate(::fileno(file), static_cast<off_t>(size)) != 0) {
        const int error = errno;
        LOG_ERROR(Common_Filesystem,
                  "Failed to resize the file at path={}, size={}, ec_message={}",
                  PathToUtf8(file_path), size, ErrnoMessage(error));
        return false;
    }
    return true;
}

std::uint64_t IOFile::GetSize() const {
    if (!IsOpen()) {
        return 0;
    }
    // Buffered bytes count too.
    std::fflush(file);
    std::error_code ec;
    const auto size = std::filesystem::file_size(file_path, ec);
    if (ec) {
        LOG_ERROR(Common_Filesystem, "Failed to retrieve the file size of path={}, ec_message={}",
                  PathToUtf8(file_path), ec.message());
        return 0;
    }
    return size;
}

bool IOFile::Seek(std::int64_t offset, SeekOrigin origin) const {
    if (!IsOpen()) {
        return false;
    }
    int whence = SEEK_SET;
    if (origin == SeekOrigin::Current) {
        whence = SEEK_CUR;
    } else if (origin == SeekOrigin::End) {
        whence = SEEK_END;
    }
    errno = 0;
    if (::fseeko(file, static_cast<off_t>(offset), whence) != 0) {
        const int error = errno;
        LOG_ERROR(Common_Filesystem,
                  "Failed to seek the file at path={}, offset={}, origin={}, ec_message={}",
                  PathToUtf8(file_path), offset, static_cast<std::uint32_t>(origin),
                  ErrnoMessage(error));
        return false;
    }
    return true;
}

std::uint64_t IOFile::Tell() const {
    if (!IsOpen()) {
        return 0;
    }
    const off_t position = ::ftello(file);
    return position < 0 ? 0 : static_cast<std::uint64_t>(position);
}

std::string IOFile::ReadString(std::size_t length) const {
    if (!IsOpen()) {
        return {};
    }
    std::string out(length, '\0');
    const std::size_t read = std::fread(out.data(), 1, length, file);
    out.resize(read);
    return out;
}

std::size_t IOFile::WriteString(std::string_view string) const {
    if (!IsOpen()) {
        return 0;
    }
    return std::fwrite(string.data(), 1, string.size(), file);
}

std::string ReadWholeFile(const std::filesystem::path& path, FileType type) {
    if (!IsFilePath(path)) {
        return {};
    }
    IOFile io_file{path, FileAccessMode::Read, type, FileShareMode::DenyWrite};
    std::string text = io_file.ReadString(io_file.GetSize());
    io_file.Close();
    return text;
}

namespace {

std::size_t WriteWith(const std::filesystem::path& path, FileType type, std::string_view data,
                      FileAccessMode mode) {
    if (PathExists(path) && !IsFilePath(path)) {
        return 0;
    }
    IOFile io_file{path, mode, type, FileShareMode::DenyWrite};
    const std::size_t written = io_file.WriteString(data);
    io_file.Close();
    return written;
}

} // namespace

std::size_t WriteWholeFile(const std::filesystem::path& path, FileType type,
                           std::string_view data) {
    return WriteWith(path, type, data, FileAccessMode::Write);
}

std::size_t WriteWholeFile(const std::string& path, FileType type, std::string_view data) {
    return WriteWholeFile(std::filesystem::path{path}, type, data);
}

std::size_t AppendToFile(const std::filesystem::path& path, FileType type, std::string_view data) {
    return WriteWith(path, type, data, FileAccessMode::Append);
}

std::size_t AppendToFile(const std::string& path, FileType type, std::string_view data) {
    return AppendToFile(std::filesystem::path{path}, type, data);
}

} // namespace Common::FS
