// Build leftovers: the groups of files that Set up, updates, downloads and
// the game leave behind, measured and removed without following links.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "gamefiles/dump_check.h"

namespace tsr_launcher {
class App;
}

namespace tsr_launcher::paths {

// True for a symbolic link (never followed); false when the path cannot be read.
bool is_link(const std::filesystem::path& path);

}  // namespace tsr_launcher::paths

namespace tsr_launcher::cleanup {

struct CleanupTarget {
  std::string id;
  std::vector<std::filesystem::path> paths;  // existing, in order
  std::uint64_t bytes = 0;
  std::optional<std::string> blocked;
};
nlohmann::ordered_json to_json(const CleanupTarget& target);

// The bytes below a path; a link counts 0 and is not followed.
std::uint64_t dir_size(const std::filesystem::path& path);

std::vector<CleanupTarget> scan_leftovers(const dump::GameFileFolders& folders);

// The commands: the groups as JSON, or the freed bytes; else the error text.
std::variant<nlohmann::ordered_json, std::string> clean_scan(App& app);
std::variant<std::uint64_t, std::string> clean_run(App& app, const std::vector<std::string>& ids);

}  // namespace tsr_launcher::cleanup
