// launcher.json in the per-user configuration folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "settings/config.h"

namespace tsr_launcher {
class App;
}

namespace tsr_launcher::settings {

// The path of launcher.json, creating its folder and copying a file over from
// the earlier configuration folder; or an error text.
std::variant<std::filesystem::path, std::string> launcher_json_path(App& app);

// Never fails: any problem with the file gives the defaults.
Config load_launcher_settings(App& app);

std::optional<std::string> save_launcher_settings(App& app, Config config);

// The file's text for a record: pretty-printed, keys in record order, no
// line break after the closing brace.
std::string serialize(const Config& config);

// The record in a file's text, or nothing when the text is not exactly one
// well-formed record (bad syntax or types, duplicated keys, a byte-order
// mark, trailing text).
std::optional<Config> parse(std::string_view text);

}  // namespace tsr_launcher::settings
