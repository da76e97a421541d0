// Putting a downloaded release package in place: unpacking and finding its
// root, installing with a journal and a full rollback, and whether the game
// must be built again.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "update/downloads.h"

namespace tsr_launcher::update {

struct Shared;

namespace fs = std::filesystem;

// The names below a package root that the install records, so that the next
// update prunes only files a package brought.
inline constexpr const char* kPackageFilesList = ".package-files";
// Written into the backup folder once an installation finished or was rolled
// back completely; only then may the next start remove the backup.
inline constexpr const char* kBackupDoneMark = ".done";

// Unpacks into `dest` (cleared first) and answers the package root, or the
// failure text. `progress` reports the unpack phase.
std::variant<fs::path, std::string> unpack_zip(const std::string& tar, const fs::path& archive, const fs::path& dest,
                                               const std::function<void()>& progress);

// Moves the package's files into the install; the failure text otherwise
// (ending in " Nothing was changed." once files were touched).
downloads::Failure install_package(const fs::path& install, const fs::path& root, const fs::path& backup);

struct RebuildDecision {
  std::optional<bool> rebuild;
  std::string reason;
};
RebuildDecision needs_rebuild(const fs::path& install, const fs::path& game);

}  // namespace tsr_launcher::update
