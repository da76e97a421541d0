#include "common/fs/fs.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fs/path_util.h"
#include "common/logging/log.h"
#include "common/string_util.h"

namespace Common::FS {
namespace fs = std::filesystem;

namespace {

std::string ErrnoMessage(int error) {
    return std::generic_category().message(error);
}

bool ParentExists(const fs::path& path) {
    const fs::path parent = path.parent_path();
    if (parent.empty()) {
        return false;
    }
    std::error_code ec;
    return fs::exists(parent, ec);
}

bool IsSymlink(const fs::path& path) {
    std::error_code ec;
    return fs::is_symlink(fs::symlink_status(path, ec));
}

// Moves old onto new only when new does not exist; never replaces a target.
int RenameNoReplace(const fs::path& old_path, const fs::path& new_path) {
    if (::renameat2(AT_FDCWD, old_path.c_str(), AT_FDCWD, new_path.c_str(), RENAME_NOREPLACE) ==
        0) {
        return 0;
    }
    const int error = errno;
    if (error != EINVAL && error != ENOSYS) {
        return error;
    }
    // File systems without the no-replace flag: a hard link also refuses an existing target.
    if (::link(old_path.c_str(), new_path.c_str()) != 0) {
        return errno;
    }
    if (::unlink(old_path.c_str()) != 0) {
        const int unlink_error = errno;
        ::unlink(new_path.c_str());
        return unlink_error;
    }
    return 0;
}

struct RemoveFailure {
    fs::path path;
    int error = 0;
    bool enumeration = false;
};

// Removes everything inside the open folder. Entries are examined without
// following links, so a link is removed itself and its target stays untouched.
bool RemoveContentsAt(int dir_fd, const fs::path& dir_path, RemoveFailure& failure) {
    const int iter_fd = ::dup(dir_fd);
    DIR* dir = iter_fd >= 0 ? ::fdopendir(iter_fd) : nullptr;
    if (dir == nullptr) {
        failure = {dir_path, errno, true};
        if (iter_fd >= 0) {
            ::close(iter_fd);
        }
        return false;
    }
    bool ok = true;
    while (ok) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            if (errno != 0) {
                failure = {dir_path, errno, true};
                ok = false;
            }
            break;
        }
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
            continue;
        }
        const fs::path entry_path = dir_path / name;
        struct stat st {};
        if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) {
                continue;
            }
            failure = {entry_path, errno, false};
            ok = false;
            break;
        }
        if (S_ISDIR(st.st_mode)) {
            const int child_fd =
                ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child_fd < 0) {
                failure = {entry_path, errno, true};
                ok = false;
                break;
            }
            ok = RemoveContentsAt(child_fd, entry_path, failure);
            ::close(child_fd);
            if (ok && ::unlinkat(dir_fd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
                failure = {entry_path, errno, false};
                ok = false;
            }
        } else if (::unlinkat(dir_fd, name, 0) != 0 && errno != ENOENT) {
            failure = {entry_path, errno, false};
            ok = false;
        }
    }
    ::closedir(dir);
    return ok;
}

bool RemoveContents(const fs::path& path, RemoveFailure& failure) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        failure = {path, errno, true};
        return false;
    }
    const bool ok = RemoveContentsAt(fd, path, failure);
    ::close(fd);
    return ok;
}

bool Offered(const fs::directory_entry& entry, EntryKindFilter filter) {
    std::error_code ec;
    const auto type = entry.status(ec).type();
    const auto bits = static_cast<std::uint32_t>(filter);
    if ((bits & 1) != 0 && type == fs::file_type::regular) {
        return true;
    }
    return (bits & 2) != 0 && type == fs::file_type::directory;
}

bool CheckWalkRoot(const fs::path& path, const char* function) {
    if (!ValidatePath(path)) {
        ::Common::Log::FormatLogMessage(::Common::Log::Class::Common_Filesystem,
                                        ::Common::Log::Level::Error, __FILE__, __LINE__, function,
                                        "Input path is not valid, path={}", PathToUtf8(path));
        return false;
    }
    if (!PathExists(path)) {
        ::Common::Log::FormatLogMessage(::Common::Log::Class::Common_Filesystem,
                                        ::Common::Log::Level::Error, __FILE__, __LINE__, function,
                                        "Filesystem object at path={} does not exist",
                                        PathToUtf8(path));
        return false;
    }
    if (!IsDirectoryPath(path)) {
        ::Common::Log::FormatLogMessage(::Common::Log::Class::Common_Filesystem,
                                        ::Common::Log::Level::Error, __FILE__, __LINE__, function,
                                        "Filesystem object at path={} is not a directory",
                                        PathToUtf8(path));
        return false;
    }
    return true;
}

void ReportWalk(const fs::path& path, const std::error_code& ec, bool callback_error,
                const char* function) {
    if (ec || callback_error) {
        ::Common::Log::FormatLogMessage(
            ::Common::Log::Class::Common_Filesystem, ::Common::Log::Level::Error, __FILE__,
            __LINE__, function,
            "Failed to visit all the directory entries of path={}, ec_message={}, "
            "callback_error={}",
            PathToUtf8(path), ec.message(), callback_error);
    } else {
        ::Common::Log::FormatLogMessage(::Common::Log::Class::Common_Filesystem,
                                        ::Common::Log::Level::Debug, __FILE__, __LINE__, function,
                                        "Visited all the directory entries of path={}",
                                        PathToUtf8(path));
    }
}

} // namespace

bool NewFile(const fs::path& path, std::uint64_t size) {
    if (!ValidatePath(path)) {
        LOG_ERROR(Common_Filesystem, "Input path is not valid, path={}", PathToUtf8(path));
        return false;
    }
    if (!ParentExists(path)) {
        LOG_ERROR(Common_Filesystem, "Parent directory of path={} does not exist",
                  PathToUtf8(path));
        return false;
    }
    if (PathExists(path) || IsSymlink(path)) {
        LOG_ERROR(Common_Filesystem, "Filesystem object at path={} exists", PathToUtf8(path));
        return false;
    }
    IOFile io_file{path, FileAccessMode::Write, FileType::Binary, FileShareMode::DenyWrite};
    if (!io_file.IsOpen()) {
        LOG_ERROR(Common_Filesystem, "Failed to create a file at path={}", PathToUtf8(path));
        return false;
    }
    if (!io_file.SetSize(size)) {
        LOG_ERROR(Common_Filesystem, "Failed to resize the file at path={} to size={}",
                  PathToUtf8(path), size);
        return false;
    }
    io_file.Close();
    LOG_DEBUG(Common_Filesystem, "Successfully created a file at path={} with size={}",
              PathToUtf8(path), size);
    return true;
}

bool RemoveFile(const fs::path& path) {
    if (!ValidatePath(path)) {
        LOG_ERROR(Common_Filesystem, "Input path is not valid, path={}", PathToUtf8(path));
        return false;
    }
    if (!PathExists(path) && !IsSymlink(path)) {
        LOG_DEBUG(Common_Filesystem, "Filesystem object at path={} does not exist",
                  PathToUtf8(path));
        return true;
    }
    if (!IsFilePath(path)) {
        LOG_ERROR(Common_Filesystem, "Filesystem object at path={} is not a file",
                  PathToUtf8(path));
        return false;
    }
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) {
        LOG_ERROR(Common_Filesystem, "Failed to remove the file at path={}, ec_message={}",
                  PathToUtf8(path), ec.message());
        return false;
    }
    LOG_DEBUG(Common_Filesystem, "Successfully removed the file at path={}", PathToUtf8(path));
    return true;
}

bool RenameFile(const fs::path& old_path, const fs::path& new_path) {
    if (!ValidatePath(old_path) || !ValidatePath(new_path)) {
        LOG_ERROR(Common_Filesystem,
                  "One or both input path(s) is not valid, old_path={}, new_path={}",
                  PathToUtf8(old_path), PathToUtf8(new_path));
        return false;
    }
    if (!PathExists(old_path)) {
        LOG_ERROR(Common_Filesystem, "Filesystem object at old_path={} does not exist",
                  PathToUtf8(old_path));
        return false;
    }
    if (!IsFilePath(old_path)) {
        LOG_ERROR(Common_Filesystem, "Filesystem object at old_path={} is not a file",
                  PathToUtf8(old_path));
        return false;
    }
    if (PathExists(new_path) || IsSymlink(new_path)) {
        LOG_ERROR(Common_Filesystem, "Filesystem object at new_path={} exists",
                  PathToUtf8(new_path));
        return false;
    }
    if (const int error = RenameNoReplace(old_path, new_path); error != 0) {
        LOG_ERROR(Common_Filesystem,
                  "Failed to rename the file from old_path={} to new_path={}, ec_message={}",
                  PathToUtf8(old_path), PathToUtf8(new_path), ErrnoMessage(error));
        return false;
    }
    LOG_DEBUG(Common_Filesystem, "Successfully renamed the file from old_path={} to new_path={}",
              PathToUtf8(old_path), PathToUtf8(new_path));
    return true;
}

std::shared_ptr<IOFile> FileOpen(const fs::path& path, FileAccessMode mode, FileType type,
                                 FileShareMode flag) {
    if (!ValidatePath(path)) {
        LOG_ERROR(Common_Filesystem, "Input path is not valid, path={}", PathToUtf8(path));
        return nullptr;
    }
    if (PathExists(path) && !IsFilePath(path)) {
        LOG_ERROR(Common_Filesystem,
                  "Filesystem object at path={} exists and is not a regular file",
                  PathToUtf8(path));
        return nullptr;
    }
    auto io_file = std::make_shared<IOFile>(path, mode, type, flag);
    if (!io_file->IsOpen()) {
        LOG_ERROR(Common_Filesystem,
                  "Failed to open the file at path={} with mode={}, type={}, flag={}",
                  PathToUtf8(path), static_cast<std::uint32_t>(mode),
                  static_cast<std::uint32_t>(type), static_cast<std::uint32_t>(flag));
        return nullptr;
    }
    LOG_DEBUG(Common_Filesystem,
              "Successfully opened the file at path={} with mode={}, type={}, flag={}",
              PathToUtf8(path), static_cast<std::uint32_t>(mode),
              static_cast<std::uint32_t>(type), static_cast<std::uint32_t>(flag));
    return io_file;
}

bool CreateDir(const fs::path& path) {
    if (!ValidatePath(path)) {
        LOG_ERROR(Common_Filesystem, "Input path is not valid, path={}", PathToUtf8(path));
        return false;
    }
    if (!ParentExists(path)) {
        LOG_ERROR(Common_Filesystem, "Parent directory of path={} does not exist",
                  PathToUtf8(path));
        return false;
    }
    if (IsDirectoryPath(path)) {
        LOG_DEBUG(Common_Filesystem, "Filesystem object at path={} exists and is a directory",
                  PathToUtf8(path));
        return true;
    }
    if (::mkdir(path.c_str(), 0777) != 0) {
        const int error = errno;
        LOG_ERROR(Common_Filesystem, "Failed to create the directory at path={}, ec_message={}",
                  PathToUtf8(path), ErrnoMessage(error));
        return false;
    }
    LOG_DEBUG(Common_Filesystem, "Successfully created the directory at path={}",
              PathToUtf8(path));
    return true;
}

bool CreateDirs(const fs::path& path) {
    if (!ValidatePath(path)) {
        LOG_ERROR(Common_Filesystem, "Input path is not valid, path={}", PathToUtf8(path));
        return false;
    }
    if (IsDirectoryPath(path)) {
        LOG_DEBUG(Common_Filesystem, "Filesystem object at path={} exists and is a directory",
                  PathToUtf8(path));
        return true;
    }
    std::error_code ec;
    const bool created = fs::create_directories(path, ec);
    if (ec || (!created && !fs::is_directory(path, ec))) {
        if (!ec) {
            ec = std::make_error_code(std::errc::file_exists);
        }
        LOG_ERROR(Common_Filesystem,
                  "Failed to create the directories at path={}, ec_message={}", PathToUtf8(path),
                  ec.message());
        return false;
    }
    LOG_DEBUG(Common_Filesystem, "Successfully created the directories at path={}",
              PathToUtf8(path));
    return true;
}

bool CreateParentFolder(const fs::path& path) {
    return CreateDir(path.parent_path());
}

bool CreateParentFolders(const fs::path& path) {
    return CreateDirs(path.parent_path());
}

namespace {

// The checks that the three remove-folder operations share; nullopt means go on.
std::optional<bool> CheckRemoveDir(const fs::path& path, const char* function) {
    using ::Common::Log::Class;
    using ::Common::Log::Level;
    if (!ValidatePath(path)) {
        ::Common::Log::FormatLogMessage(Class::Common_Filesystem, Level::Error, __FILE__,
                                        __LINE__, function, "Input path is not valid, path={}",
                                        PathToUtf8(path));
        return false;
    }
    if (!PathExists(path) && !IsSymlink(path)) {
        ::Common::Log::FormatLogMessage(Class::Common_Filesystem, Level::Debug, __FILE__,
                                        __LINE__, function,
                                        "Filesystem object at path={} does not exist",
                                        PathToUtf8(path));
        return true;
    }
    if (!IsDirectoryPath(path)) {
        ::Common::Log::FormatLogMessage(Class::Common_Filesystem, Level::Error, __FILE__,
                                        __LINE__, function,
                                        "Filesystem object at path={} is not a directory",
                                        PathToUtf8(path));
        return false;
    }
    return std::nullopt;
}

} // namespace

bool RemoveDir(const fs::path& path) {
    if (const auto early = CheckRemoveDir(path, __func__)) {
        return *early;
    }
    if (::rmdir(path.c_str()) != 0) {
        const int error = errno;
        LOG_ERROR(Common_Filesystem, "Failed to remove the directory at path={}, ec_message={}",
                  PathToUtf8(path), ErrnoMessage(error));
        return false;
    }
    LOG_DEBUG(Common_Filesystem, "Successfully removed the directory at path={}",
              PathToUtf8(path));
    return true;
}

bool RemoveDirRecursively(const fs::path& path) {
    if (const auto early = CheckRemoveDir(path, __func__)) {
        return *early;
    }
    RemoveFailure failure;
    if (!RemoveContents(path, failure) || ::rmdir(path.c_str()) != 0) {
        const int error = failure.error != 0 ? failure.error : errno;
        LOG_ERROR(Common_Filesystem,
                  "Failed to remove the directory and its contents at path={}, ec_message={}",
                  PathToUtf8(path), ErrnoMessage(error));
        return false;
    }
    LOG_DEBUG(Common_Filesystem, "Successfully removed the directory and its contents at path={}",
              PathToUtf8(path));
    return true;
}

bool RemoveDirContentsRecursively(const fs::path& path) {
    if (const auto early = CheckRemoveDir(path, __func__)) {
        return *early;
    }
    RemoveFailure failure;
    if (!RemoveContents(path, failure)) {
        if (failure.enumeration) {
            LOG_ERROR(Common_Filesystem,
                      "Failed to completely enumerate the directory at path={}, ec_message={}",
                      PathToUtf8(failure.path), ErrnoMessage(failure.error));
        } else {
            LOG_ERROR(Common_Filesystem,
                      "Failed to remove the filesystem object at path={}, ec_message={}",
                      PathToUtf8(failure.path), ErrnoMessage(failure.error));
        }
        LOG_ERROR(Common_Filesystem,
                  "Failed to remove all the contents of the directory at path={}, ec_message={}",
                  PathToUtf8(path), ErrnoMessage(failure.error));
        return false;
    }
    LOG_DEBUG(Common_Filesystem,
              "Successfully removed all the contents of the directory at path={}",
              PathToUtf8(path));
    return true;
}

bool RenameDir(const fs::path& old_path, const fs::path& new_path) {
    if (!ValidatePath(old_path) || !ValidatePath(new_path)) {
        LOG_ERROR(Common_Filesystem,
                  "One or both input path(s) is not valid, old_path={}, new_path={}",
                  PathToUtf8(old_path), PathToUtf8(new_path));
        return false;
    }
    if (!PathExists(old_path)) {
        LOG_ERROR(Common_Filesystem, "Filesystem object at old_path={} does not exist",
                  PathToUtf8(old_path));
        return false;
    }
    if (!IsDirectoryPath(old_path)) {
        LOG_ERROR(Common_Filesystem, "Filesystem object at old_path={} is not a directory",
                  PathToUtf8(old_path));
        return false;
    }
    if (PathExists(new_path) || IsSymlink(new_path)) {
        LOG_ERROR(Common_Filesystem, "Filesystem object at new_path={} exists",
                  PathToUtf8(new_path));
        return false;
    }
    // Folders cannot be hard-linked, so there is no fallback here.
    if (::renameat2(AT_FDCWD, old_path.c_str(), AT_FDCWD, new_path.c_str(), RENAME_NOREPLACE) !=
        0) {
        const int error = errno;
        LOG_ERROR(Common_Filesystem,
                  "Failed to rename the file from old_path={} to new_path={}, ec_message={}",
                  PathToUtf8(old_path), PathToUtf8(new_path), ErrnoMessage(error));
        return false;
    }
    LOG_DEBUG(Common_Filesystem, "Successfully renamed the file from old_path={} to new_path={}",
              PathToUtf8(old_path), PathToUtf8(new_path));
    return true;
}

void IterateDirEntries(const fs::path& path, const EntryVisitor& callback,
                       EntryKindFilter filter) {
    if (!CheckWalkRoot(path, __func__)) {
        return;
    }
    std::error_code ec;
    bool callback_error = false;
    fs::directory_iterator it{path, ec};
    // Advancing reports its errors through the code too, so nothing raises out of the walk.
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        if (Offered(*it, filter) && !callback(*it)) {
            callback_error = true;
        }
    }
    ReportWalk(path, ec, callback_error, __func__);
}

void IterateDirEntriesRecursively(const fs::path& path, const EntryVisitor& callback,
                                  EntryKindFilter filter) {
    if (!CheckWalkRoot(path, __func__)) {
        return;
    }
    std::error_code ec;
    bool callback_error = false;
    fs::recursive_directory_iterator it{path, fs::directory_options::none, ec};
    for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
        if (Offered(*it, filter) && !callback(*it)) {
            callback_error = true;
        }
    }
    ReportWalk(path, ec, callback_error, __func__);
}

fs::path GetCurrentDir() {
    std::error_code ec;
    auto current = fs::current_path(ec);
    if (ec) {
        LOG_ERROR(Common_Filesystem, "Failed to get the current path, ec_message={}",
                  ec.message());
        return {};
    }
    return current;
}

bool SetCurrentDir(const fs::path& path) {
    std::error_code ec;
    fs::current_path(path, ec);
    if (ec) {
        LOG_ERROR(Common_Filesystem, "Failed to set the current path to path={}, ec_message={}",
                  PathToUtf8(path), ec.message());
        return false;
    }
    return true;
}

fs::file_type GetEntryType(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (!ec && status.type() == fs::file_type::not_found) {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
    }
    if (ec) {
        LOG_ERROR(Common_Filesystem, "Failed to retrieve the entry type of path={}, ec_message={}",
                  PathToUtf8(path), ec.message());
        return fs::file_type::not_found;
    }
    return status.type();
}

std::uint64_t GetSize(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) {
        LOG_ERROR(Common_Filesystem, "Failed to retrieve the file size of path={}, ec_message={}",
                  PathToUtf8(path), ec.message());
        return 0;
    }
    return size;
}

std::uint64_t GetFreeSpaceSize(const fs::path& path) {
    std::error_code ec;
    const auto info = fs::space(path, ec);
    if (ec) {
        LOG_ERROR(Common_Filesystem,
                  "Failed to retrieve the available free space of path={}, ec_message={}",
                  PathToUtf8(path), ec.message());
        return 0;
    }
    return info.free;
}

std::uint64_t GetTotalSpaceSize(const fs::path& path) {
    std::error_code ec;
    const auto info = fs::space(path, ec);
    if (ec) {
        LOG_ERROR(Common_Filesystem,
                  "Failed to retrieve the total capacity of path={}, ec_message={}",
                  PathToUtf8(path), ec.message());
        return 0;
    }
    return info.capacity;
}

bool PathExists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::status(path, ec));
}

bool IsFilePath(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    return !ec && fs::exists(status) && !fs::is_directory(status) && !IsSymlink(path);
}

bool IsDirectoryPath(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    return !ec && fs::is_directory(status) && !IsSymlink(path);
}

} // namespace Common::FS
