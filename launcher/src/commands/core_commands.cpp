#include "commands/core_commands.h"

#include <limits>
#include <system_error>

#include "app/app.h"
#include "ini/ini_document.h"
#include "paths/paths.h"
#include "play/play.h"
#include "saves/backups.h"
#include "settings/launcher_settings.h"
#include "text/text.h"

namespace tsr_launcher::commands {

namespace fs = std::filesystem;

namespace {

Outcome from(std::variant<Json, std::string> r) {
  if (auto* err = std::get_if<std::string>(&r)) return Outcome::failure(*err);
  return Outcome::answer(std::move(std::get<Json>(r)));
}

struct RunFolders {
  Config config;
  fs::path repo;
  fs::path run;
};

std::variant<RunFolders, std::string> run_folders(App& app) {
  RunFolders f;
  f.config = settings::load_launcher_settings(app);
  auto repo = paths::repo_root_or_error(f.config.repo_dir, app.install);
  if (auto* err = std::get_if<std::string>(&repo)) return *err;
  f.repo = std::get<fs::path>(repo);
  f.run = paths::work_dir(f.config.game_dir, f.repo, app.install);
  return f;
}

std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

Outcome open_folder(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Outcome::failure(ec.message());
  if (auto err = paths::open_in_explorer(dir)) return Outcome::failure(*err);
  return Outcome::answer(nullptr);
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> window_size_for_resolution(std::string_view value) {
  const auto sep = value.find_first_of("xX");
  if (sep == std::string_view::npos) return {0, 0};
  auto w = parse_u32(text::trim(value.substr(0, sep)));
  auto h = parse_u32(text::trim(value.substr(sep + 1)));
  if (!w || !h || *w < 320 || *h < 240) return {0, 0};
  return {*w, *h};
}

Outcome get_config(App& app, const Args&) { return Outcome::answer(to_json(settings::load_launcher_settings(app))); }

Outcome save_config(App& app, const Args& args) {
  Config config = args.config("config");
  if (auto err = settings::save_launcher_settings(app, config)) return Outcome::failure(*err);
  return Outcome::answer(nullptr);
}

Outcome get_overview(App& app, const Args&) {
  const Config config = settings::load_launcher_settings(app);
  Json j;
  auto repo = paths::find_repo_root(config.repo_dir, app.install);
  if (!repo) {
    j["repo_dir"] = config.repo_dir;
    j["repo_ok"] = false;
    j["game_dir"] = "";
    j["exe"] = "";
    j["exe_exists"] = false;
    return Outcome::answer(j);
  }
  const fs::path run = paths::work_dir(config.game_dir, *repo, app.install);
  const fs::path exe = paths::game_exe(config.game_dir, *repo, app.install);
  std::error_code ec;
  j["repo_dir"] = paths::forward_slashes(*repo);
  j["repo_ok"] = true;
  j["game_dir"] = paths::forward_slashes(run);
  j["exe"] = paths::forward_slashes(exe);
  j["exe_exists"] = fs::is_regular_file(exe, ec);
  return Outcome::answer(j);
}

Outcome get_folders(App& app, const Args&) { return from(paths::folders_report(app)); }

Outcome set_folder(App& app, const Args& args) {
  const std::string which = args.text("which");
  const std::string path = args.text("path");
  return from(paths::set_folder(app, which, path));
}

Outcome start_page(App&, const Args&) { return Outcome::answer(tsr_launcher::start_page()); }

Outcome restart_launcher(App& app, const Args&) {
  if (auto err = tsr_launcher::restart_launcher(app)) return Outcome::failure(*err);
  return Outcome::answer(nullptr);
}

Outcome pick_folder(App& app, const Args& args) {
  const std::string title = args.text("title");
  auto start = args.optional_text("start");
  std::error_code ec;
  if (start && !fs::is_directory(*start, ec)) start.reset();
  auto dialogs = app.dialogs();
  if (!dialogs) return Outcome::answer(nullptr);
  auto chosen = dialogs->pick_folder(title, start);
  if (!chosen || chosen->empty()) return Outcome::answer(nullptr);
  return Outcome::answer(paths::forward_slashes(*chosen));
}

Outcome pick_nup(App& app, const Args& args) {
  auto start = args.optional_text("start");
  std::error_code ec;
  if (start && !fs::is_directory(*start, ec)) start.reset();
  auto dialogs = app.dialogs();
  if (!dialogs) return Outcome::answer(nullptr);
  auto chosen = dialogs->pick_file("Choose your .nup package", "NUP package", "nup", start);
  if (!chosen || chosen->empty()) return Outcome::answer(nullptr);
  return Outcome::answer(paths::forward_slashes(*chosen));
}

Outcome read_settings(App& app, const Args&) {
  auto folders = run_folders(app);
  if (auto* err = std::get_if<std::string>(&folders)) return Outcome::failure(*err);
  const fs::path& run = std::get<RunFolders>(folders).run;
  const auto game = ini::IniDocument::load(run / "vexa.ini");
  const auto controls = ini::IniDocument::load(run / "controls.ini");
  Json j = Json::object();
  j["game_dir"] = paths::forward_slashes(run);
  j["game_exists"] = game.has_value();
  j["controls_exists"] = controls.has_value();
  j["game"] = ini::read_ini_values(game);
  j["controls"] = ini::read_ini_values(controls);
  return Outcome::answer(j);
}

Outcome write_settings(App& app, const Args& args) {
  const auto edits = args.edits("edits");
  auto folders = run_folders(app);
  if (auto* err = std::get_if<std::string>(&folders)) return Outcome::failure(*err);
  const fs::path& run = std::get<RunFolders>(folders).run;

  for (const char* file : {"game", "controls"}) {
    std::vector<const Edit*> mine;
    for (const auto& e : edits)
      if (e.file == file) mine.push_back(&e);
    if (mine.empty()) continue;
    const bool game = std::string_view(file) == "game";
    const fs::path target = run / (game ? "vexa.ini" : "controls.ini");
    auto loaded = ini::load_existing(target);
    // An existing vexa.ini that cannot be read is never replaced by a new one.
    if (loaded.error && game) return Outcome::failure(*loaded.error);
    auto& doc = loaded.doc;
    if (!doc) {
      if (!game) return Outcome::failure("controls.ini: does not exist yet. Start the game once so it creates it.");
      doc = ini::IniDocument{};  // CR LF, ending with a line ending
    }
    for (const Edit* e : mine) {
      if (auto err = doc->set(e->section, e->key, e->value)) return Outcome::failure(*err);
      if (game && e->section == "am" && e->key == "resolution") {
        auto [w, h] = window_size_for_resolution(e->value);
        doc->set("gfx", "window_width", std::to_string(w));
        doc->set("gfx", "window_height", std::to_string(h));
      }
    }
    if (auto err = write_file(target, doc->render())) return Outcome::failure(*err);
  }
  return Outcome::answer(nullptr);
}

Outcome play(App& app, const Args&) {
  if (auto err = play::play(app)) return Outcome::failure(*err);
  return Outcome::answer(nullptr);
}

Outcome game_status(App& app, const Args&) { return Outcome::answer(play::to_json(play::game_status(app))); }

Outcome open_game_file(App& app, const Args& args) {
  if (auto err = play::open_game_file(app, args.text("name"))) return Outcome::failure(*err);
  return Outcome::answer(nullptr);
}

Outcome open_game_dir(App& app, const Args&) {
  auto folders = run_folders(app);
  if (auto* err = std::get_if<std::string>(&folders)) return Outcome::failure(*err);
  return open_folder(std::get<RunFolders>(folders).run);
}

Outcome open_backups_dir(App& app, const Args&) {
  auto folders = run_folders(app);
  if (auto* err = std::get_if<std::string>(&folders)) return Outcome::failure(*err);
  return open_folder(std::get<RunFolders>(folders).run / "save-backups");
}

Outcome steam_status(App&, const Args&) {
  Json j;
  j["available"] = false;
  j["running"] = false;
  j["added"] = false;
  return Outcome::answer(j);
}

Outcome backup_saves(App& app, const Args&) {
  if (auto busy = busy_guard(app)) return Outcome::failure(*busy);
  auto folders = run_folders(app);
  if (auto* err = std::get_if<std::string>(&folders)) return Outcome::failure(*err);
  const auto& f = std::get<RunFolders>(folders);
  auto r = saves::create_save_backup(paths::save_dir(f.config.game_dir, f.repo, app.install), f.run, true, false);
  if (r.index() == 1) return Outcome::failure(std::get<1>(r));
  return Outcome::answer(std::get<0>(r));
}

Outcome delete_save_backup(App& app, const Args& args) {
  const std::string id = args.text("id");
  if (auto busy = busy_guard(app)) return Outcome::failure(*busy);
  auto folders = run_folders(app);
  if (auto* err = std::get_if<std::string>(&folders)) return Outcome::failure(*err);
  auto dir = saves::backup_folder_for_id(std::get<RunFolders>(folders).run, id);
  if (auto* err = std::get_if<std::string>(&dir)) return Outcome::failure(*err);
  const fs::path& d = std::get<fs::path>(dir);
  std::error_code ec;
  fs::remove_all(d, ec);
  if (ec) return Outcome::failure("cannot delete " + paths::forward_slashes(d) + ": " + ec.message());
  return Outcome::answer(nullptr);
}

}  // namespace tsr_launcher::commands
