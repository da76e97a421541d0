// Whether a folder is a usable dump of the game, and the game files that the
// launcher's settings point at.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "paths/paths.h"
#include "settings/config.h"

namespace tsr_launcher {
class App;
namespace setup {
struct Shared;
}
}  // namespace tsr_launcher

namespace tsr_launcher::dump {

namespace fs = std::filesystem;

struct SupportedBuild {
  std::string build_id;  // 40 upper-case hexadecimal digits
  std::string version;
};

struct Check {
  std::string label;
  bool ok = false;
};

struct Candidate {
  std::string kind;  // "folder", "update" or "base"
  std::string version;
  std::string path, exefs, romfs;
  std::vector<Check> checks;
  bool ok = false;
};

struct CheckRecord {
  std::string path;
  bool exists = false;
  std::vector<std::string> errors;
  std::vector<Candidate> candidates;
  std::optional<Candidate> chosen;
  std::optional<std::string> dlc_dir;
  std::vector<std::string> dlc;
};

nlohmann::ordered_json to_json(const CheckRecord& record);

struct GameFilesState {
  fs::path repository;
  fs::path exefs;
  fs::path romfs;
  fs::path work;
  std::optional<fs::path> dlc;
  std::optional<fs::path> tools;
  bool no_streamline = false;
};

// The builds listed in <folder>/tsr/supported_builds.txt; nothing when the
// file is missing, unreadable or not UTF-8.
std::vector<SupportedBuild> load_supported_builds(const fs::path& repo);
std::vector<SupportedBuild> parse_supported_builds(std::string_view text);

Candidate check_exefs(std::string kind, std::string version, const fs::path& folder,
                      const std::vector<SupportedBuild>& builds);

CheckRecord check_game_files(std::string_view path, const std::vector<SupportedBuild>& builds);

// The chosen game files of the settings, or why there are none.
std::variant<GameFilesState, std::string> game_files_state(const Config& config,
                                                           const fs::path& install = paths::install_dir());

// Update folder names in the order they are tried: numbers first, largest
// first, then the rest in descending byte order; equal numbers keep their
// order.
void sort_update_names(std::vector<std::string>& names);

// The first n bytes of a module file; a FIFO in its place is not waited on.
bool read_head(const fs::path& file, unsigned char* out, std::size_t n);

struct GameFileFolders {
  fs::path work;
  fs::path unpack;
  std::optional<fs::path> build;
  std::vector<fs::path> keep;  // canonical forms first, then the raw list
};

std::variant<GameFileFolders, std::string> game_file_folders(App& app);

// The launcher settings and the repository or install folder they lead to,
// or the lookup's message.
std::variant<std::pair<Config, fs::path>, std::string> settings_and_repo(App& app);

}  // namespace tsr_launcher::dump

namespace tsr_launcher::mods {

struct ModuleBuildIds {
  std::filesystem::path work;
  std::map<std::string, std::string> modules;  // name -> 64 lower-case hex digits
  std::uint64_t main_text_end = 0;
  bool setup_running = false;
};

std::variant<ModuleBuildIds, std::string> module_build_ids(App& app, setup::Shared& setup);

}  // namespace tsr_launcher::mods
