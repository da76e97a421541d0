// Save backups under the run folder's "save-backups".
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

namespace tsr_launcher::saves {

// Copies the save folder into a new backup named from the current UTC time;
// the backup's name, or an error text. `before_restore` marks the backup
// taken ahead of a restore.
std::variant<std::string, std::string> create_save_backup(const std::filesystem::path& save_dir,
                                                          const std::filesystem::path& run_dir, bool plain,
                                                          bool before_restore);

// The folder of an existing backup named exactly `id`, or the refusal text.
std::variant<std::filesystem::path, std::string> backup_folder_for_id(const std::filesystem::path& run_dir,
                                                                      std::string_view id);

}  // namespace tsr_launcher::saves
