#include "commands/gamefile_commands.h"

#include "app/app.h"
#include "gamefiles/dump_check.h"
#include "gamefiles/nup_import.h"
#include "paths/paths.h"
#include "settings/launcher_settings.h"

namespace tsr_launcher::commands {
namespace {

std::variant<std::pair<Config, dump::CheckRecord>, std::string> check(App& app, const std::string& path) {
  auto found = dump::settings_and_repo(app);
  if (auto* err = std::get_if<std::string>(&found)) return *err;
  auto& [config, repo] = std::get<0>(found);
  auto record = dump::check_game_files(path, dump::load_supported_builds(repo));
  return std::pair{std::move(config), std::move(record)};
}

}  // namespace

Outcome validate_dump(App& app, const Args& args) {
  auto result = check(app, args.text("path"));
  if (auto* err = std::get_if<std::string>(&result)) return Outcome::failure(*err);
  return Outcome::answer(dump::to_json(std::get<0>(result).second));
}

Outcome save_dump(App& app, const Args& args) {
  auto result = check(app, args.text("path"));
  if (auto* err = std::get_if<std::string>(&result)) return Outcome::failure(*err);
  auto& [config, record] = std::get<0>(result);
  if (!record.chosen) {
    std::string joined;
    for (const auto& e : record.errors) joined += (joined.empty() ? "" : " ") + e;
    return Outcome::failure(joined);
  }
  config.dump_dir = record.path;
  if (auto err = settings::save_launcher_settings(app, config)) return Outcome::failure(*err);
  return Outcome::answer(dump::to_json(record));
}

Outcome import_nup(App& app, const Args& args) {
  auto result = nup::import_nup(app, args.text("path"));
  if (auto* err = std::get_if<std::string>(&result)) return Outcome::failure(*err);
  return Outcome::answer(paths::forward_slashes(std::get<std::filesystem::path>(result)));
}

}  // namespace tsr_launcher::commands
