#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "common/fs/file.h"

// File and folder operations. Ordinary failures never raise: the result says
// what happened and one Common.Filesystem line says why.
namespace Common::FS {

enum class EntryKindFilter : std::uint32_t {
    File = 1,
    Directory = 2,
    All = 3,
};

using EntryVisitor = std::function<bool(const std::filesystem::directory_entry& entry)>;

bool NewFile(const std::filesystem::path& path, std::uint64_t size = 0);
bool RemoveFile(const std::filesystem::path& path);
bool RenameFile(const std::filesystem::path& old_path, const std::filesystem::path& new_path);
std::shared_ptr<IOFile> FileOpen(const std::filesystem::path& path, FileAccessMode mode,
                                 FileType type = FileType::Binary,
                                 FileShareMode flag = FileShareMode::DenyWrite);

bool CreateDir(const std::filesystem::path& path);
bool CreateDirs(const std::filesystem::path& path);
bool CreateParentFolder(const std::filesystem::path& path);
bool CreateParentFolders(const std::filesystem::path& path);
bool RemoveDir(const std::filesystem::path& path);
// Symbolic links below the folder are removed themselves, never followed.
bool RemoveDirRecursively(const std::filesystem::path& path);
bool RemoveDirContentsRecursively(const std::filesystem::path& path);
bool RenameDir(const std::filesystem::path& old_path, const std::filesystem::path& new_path);

void IterateDirEntries(const std::filesystem::path& path, const EntryVisitor& callback,
                       EntryKindFilter filter = EntryKindFilter::All);
void IterateDirEntriesRecursively(const std::filesystem::path& path, const EntryVisitor& callback,
                                  EntryKindFilter filter = EntryKindFilter::All);

std::filesystem::path GetCurrentDir();
bool SetCurrentDir(const std::filesystem::path& path);
std::filesystem::file_type GetEntryType(const std::filesystem::path& path);
std::uint64_t GetSize(const std::filesystem::path& path);
std::uint64_t GetFreeSpaceSize(const std::filesystem::path& path);
std::uint64_t GetTotalSpaceSize(const std::filesystem::path& path);

bool PathExists(const std::filesystem::path& path);
bool IsFilePath(const std::filesystem::path& path);
bool IsDirectoryPath(const std::filesystem::path& path);

} // namespace Common::FS
