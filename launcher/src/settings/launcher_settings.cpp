#include "settings/launcher_settings.h"

#include <system_error>

#include "app/app.h"
#include "paths/paths.h"

namespace tsr_launcher::settings {

namespace fs = std::filesystem;

namespace {
// A settings record is a few hundred bytes; a larger file is not one.
constexpr std::size_t kMaxFileBytes = 1 << 20;
}  // namespace

std::variant<fs::path, std::string> launcher_json_path(App& app) {
  if (app.config_base.empty())
    return std::string("cannot find the configuration folder: neither XDG_CONFIG_HOME nor HOME is set");
  const fs::path dir = app.config_base / kAppIdentifier;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return "cannot create " + paths::forward_slashes(dir) + ": " + ec.message();
  const fs::path file = dir / "launcher.json";
  // Anything at the name, a dangling link too, stops the migration: the copy
  // must never create a file where a link points.
  if (fs::symlink_status(file, ec).type() == fs::file_type::not_found) {
    const fs::path earlier = app.config_base / (std::string(kAppIdentifier) + ".none") / "launcher.json";
    if (auto text = read_regular_file(earlier, kMaxFileBytes)) write_file(file, *text);  // a failed copy is ignored
  }
  return file;
}

Config load_launcher_settings(App& app) {
  auto path = launcher_json_path(app);
  if (std::holds_alternative<std::string>(path)) return {};
  auto text = read_regular_file(std::get<fs::path>(path), kMaxFileBytes);
  if (!text) return {};
  return parse(*text).value_or(Config{});
}

std::optional<std::string> save_launcher_settings(App& app, Config config) {
  const std::string body = serialize(config);
  auto path = launcher_json_path(app);
  if (auto* err = std::get_if<std::string>(&path)) return *err;
  if (auto err = write_file(std::get<fs::path>(path), body)) return "cannot save launcher settings: " + *err;
  return std::nullopt;
}

}  // namespace tsr_launcher::settings
