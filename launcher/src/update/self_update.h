// The launcher's self-update from its release list.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace tsr_launcher {
class App;
}

namespace tsr_launcher::update {

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const Version&) const = default;
};
std::optional<Version> parse_version(std::string_view text);

// The running launcher's version text (QUIB_LAUNCHER_PRETEND_VERSION when it
// parses).
std::string current_version();

// The update check record ({current, latest, newer, package}) from the text
// of a release list, or the failure text. `repo` is owner/name.
std::variant<nlohmann::ordered_json, std::string> releases_from_answer(const std::string& answer, const std::string& repo,
                                                                         const std::string& current);

// Starts the worker that downloads, verifies and installs `release` (the
// launcher's own record of it); the game folder is where tsr.exe is built.
void launch_update_worker(App& app, const std::filesystem::path& game, const nlohmann::ordered_json& release);

// The asset file name a package may have.
bool usable_asset_name(std::string_view name);

}  // namespace tsr_launcher::update
