#include <algorithm>

#include "app/app.h"
#include "gamefiles/dump_check.h"
#include "settings/launcher_settings.h"

namespace tsr_launcher::dump {

std::variant<std::pair<Config, fs::path>, std::string> settings_and_repo(App& app) {
  Config config = settings::load_launcher_settings(app);
  auto repo = paths::repo_root_or_error(config.repo_dir, app.install);
  if (auto* err = std::get_if<std::string>(&repo)) return *err;
  return std::pair{std::move(config), std::get<fs::path>(std::move(repo))};
}

std::variant<GameFileFolders, std::string> game_file_folders(App& app) {
  auto found = settings_and_repo(app);
  if (auto* err = std::get_if<std::string>(&found)) return *err;
  const auto& [config, r] = std::get<0>(found);
  GameFileFolders g;
  g.work = paths::work_dir(config.game_dir, r, app.install);
  g.unpack = paths::unpack_dir(config, r, app.install);
  if (!paths::packaged_root(app.install)) g.build = r / "tsr" / "build" / "133";
  std::vector<fs::path> raw = {g.work / "romfs", g.work / "dlc", g.work / "exefs"};
  if (g.build) {
    raw.push_back(*g.build / "game" / "romfs");
    raw.push_back(*g.build / "game" / "dlc");
  }
  auto state = game_files_state(config, app.install);
  if (auto* s = std::get_if<GameFilesState>(&state)) {
    raw.push_back(s->romfs);
    raw.push_back(s->exefs);
    if (s->dlc) raw.push_back(*s->dlc);
  }
  for (const auto& p : raw) {
    std::error_code ec;
    fs::path c = fs::canonical(p, ec);
    if (!ec) g.keep.push_back(std::move(c));
  }
  g.keep.insert(g.keep.end(), raw.begin(), raw.end());
  return g;
}

}  // namespace tsr_launcher::dump

namespace tsr_launcher::mods {

std::variant<ModuleBuildIds, std::string> module_build_ids(App& app, setup::Shared& setup) {
  namespace fs = std::filesystem;
  auto found = dump::settings_and_repo(app);
  if (auto* err = std::get_if<std::string>(&found)) return *err;
  const auto& [config, r] = std::get<0>(found);
  ModuleBuildIds ids;
  ids.work = paths::work_dir(config.game_dir, r, app.install);
  std::optional<fs::path> exefs =
      paths::packaged_root(app.install) ? ids.work / "exefs" : r / "game" / "dump" / "exefs";
  std::error_code ec;
  if (!fs::is_regular_file(*exefs / "main", ec)) {
    auto state = dump::game_files_state(config, app.install);
    if (auto* s = std::get_if<dump::GameFilesState>(&state))
      exefs = s->exefs;
    else
      exefs.reset();
  }
  if (exefs) {
    for (const char* m : {"main", "sdk", "subsdk0", "subsdk1", "rtld"}) {
      unsigned char head[96];
      if (!dump::read_head(*exefs / m, head, sizeof head) || !std::equal(head, head + 4, "NSO0")) continue;
      std::string id;
      for (int i = 0; i < 32; ++i) {
        id += "0123456789abcdef"[head[0x40 + i] >> 4];
        id += "0123456789abcdef"[head[0x40 + i] & 15];
      }
      ids.modules[m] = id;
      if (std::string_view(m) == "main") {
        const auto u32 = [&](int at) {
          return static_cast<std::uint32_t>(head[at]) | static_cast<std::uint32_t>(head[at + 1]) << 8 |
                 static_cast<std::uint32_t>(head[at + 2]) << 16 | static_cast<std::uint32_t>(head[at + 3]) << 24;
        };
        ids.main_text_end = static_cast<std::uint64_t>(u32(0x14)) + u32(0x18);
      }
    }
  }
  if (!ids.modules.count("main")) {
    const auto builds = dump::load_supported_builds(r);
    if (!builds.empty()) {
      std::string id = builds.front().build_id;
      for (char& c : id)
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
      id.resize(64, '0');
      ids.modules["main"] = id;
    }
  }
  std::lock_guard lock(setup.status_mutex);
  ids.setup_running = setup.status.state == "running";
  return ids;
}

}  // namespace tsr_launcher::mods
