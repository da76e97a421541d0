#include "settings/launcher_settings.h"

#include <fstream>
#include <iterator>
#include <set>
#include <system_error>

#include "app/app.h"
#include "paths/paths.h"
#include "text/text.h"

namespace tsr_launcher::settings {

namespace fs = std::filesystem;

std::variant<fs::path, std::string> launcher_json_path(App& app) {
  if (app.config_base.empty())
    return std::string("cannot find the configuration folder: neither XDG_CONFIG_HOME nor HOME is set");
  const fs::path dir = app.config_base / kAppIdentifier;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return "cannot create " + paths::forward_slashes(dir) + ": " + ec.message();
  const fs::path file = dir / "launcher.json";
  if (!fs::is_regular_file(file, ec)) {
    const fs::path earlier = app.config_base / (std::string(kAppIdentifier) + ".none") / "launcher.json";
    if (fs::is_regular_file(earlier, ec)) fs::copy_file(earlier, file, fs::copy_options::skip_existing, ec);
  }
  return file;
}

std::string serialize(const Config& config) {
  const auto j = to_json(config);
  std::string out = "{\n";
  bool first = true;
  for (const auto& [key, value] : j.items()) {
    if (!first) out += ",\n";
    first = false;
    out += "  " + nlohmann::ordered_json(key).dump() + ": " + value.dump();
  }
  out += "\n}";
  return out;
}

std::optional<Config> parse(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  if (!text::is_valid_utf8(text)) return std::nullopt;
  // The reader keeps the last of two equal keys; a duplicated key of the
  // record must reject the whole file. Values of unknown keys are skipped
  // unread, as the record's reader does.
  std::set<std::string> keys;
  bool duplicate = false;
  auto on_event = [&](int depth, nlohmann::ordered_json::parse_event_t event, nlohmann::ordered_json& parsed) {
    if (event == nlohmann::ordered_json::parse_event_t::key && depth == 1 &&
        !keys.insert(parsed.get<std::string>()).second)
      duplicate = true;
    return true;
  };
  nlohmann::ordered_json j =
      nlohmann::ordered_json::parse(text.begin(), text.end(), on_event, /*allow_exceptions=*/false);
  if (j.is_discarded() || duplicate || !j.is_object()) return std::nullopt;
  try {
    return config_from_json(j);
  } catch (const json_record::Error&) {
    return std::nullopt;
  }
}

Config load_launcher_settings(App& app) {
  auto path = launcher_json_path(app);
  if (std::holds_alternative<std::string>(path)) return {};
  std::ifstream in(std::get<fs::path>(path), std::ios::binary);
  if (!in) return {};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return {};
  return parse(text).value_or(Config{});
}

std::optional<std::string> save_launcher_settings(App& app, Config config) {
  const std::string body = serialize(config);
  auto path = launcher_json_path(app);
  if (auto* err = std::get_if<std::string>(&path)) return *err;
  if (auto err = write_file(std::get<fs::path>(path), body)) return "cannot save launcher settings: " + *err;
  return std::nullopt;
}

}  // namespace tsr_launcher::settings
