#include "update/self_update.h"

#include <cctype>
#include <cstdlib>
#include <thread>

#include "app/app.h"
#include "commands/update_commands.h"
#include "paths/paths.h"
#include "settings/launcher_settings.h"
#include "text/json_text.h"
#include "text/text.h"
#include "update/downloads.h"
#include "update/endpoints.h"
#include "update/install.h"

namespace tsr_launcher::update {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

void set_update_progress(App& app, Shared& shared, const std::string& phase, std::uint64_t done, std::uint64_t total,
                         const std::string& message) {
  UpdateStatus copy;
  {
    std::lock_guard lock(shared.mutex);
    downloads::set_running(shared.status, phase, done, total, message);
    copy = shared.status;
  }
  app.emit("update-status", to_json(copy));
}

struct WorkerContext {
  App* app;
  fs::path install;
  fs::path game;
  Json release;
  std::shared_ptr<Shared> shared;
};

void update_worker(WorkerContext c) {
  Shared& shared = *c.shared;
  const std::string version = c.release["version"].get<std::string>();
  auto run = [&]() -> std::variant<RebuildDecision, std::string> {
    const std::string sha = c.release["sha256"].get<std::string>();
    const std::string asset_name = c.release["asset_name"].get<std::string>();
    if (!downloads::is_sha256_text(sha))
      return std::string(
          "GitHub lists no checksum for this download, so it cannot be verified. Download the package from the release "
          "page instead.");
    if (!usable_asset_name(asset_name)) return std::string("The release's file name is not usable.");
    const fs::path folder = c.install / "update";
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return "cannot create " + folder.string() + ": " + ec.message();
    const fs::path file = folder / asset_name;
    const std::uint64_t size = c.release["size"].get<std::uint64_t>();
    bool reuse = false;
    if (fs::is_regular_file(file, ec) && fs::file_size(file, ec) == size && !ec) {
      auto digest = downloads::sha256_file(file);
      if (digest.index() == 1) return std::get<1>(digest);
      reuse = std::get<0>(digest) == sha;
    }
    if (!reuse) {
      fs::remove(file, ec);
      fs::remove(downloads::part_path(file), ec);
      const std::string url = c.release["asset_url"].get<std::string>();
      downloads::Download d;
      d.kind = downloads::Kind::self_update;
      d.curl = downloads::system_tool(c.app->tool_dir, "curl");
      d.scheme = allowed_scheme(endpoints().release_api);
      d.url = url;
      d.final_path = file;
      d.expected_size = size;
      d.expected_digest = sha;
      d.cancel = &shared.cancel;
      d.label = asset_name;
      d.progress = [&](std::uint64_t done, std::uint64_t total, const std::string& message) {
        set_update_progress(*c.app, shared, "download", done, total, message);
      };
      d.before_verify = [&] { set_update_progress(*c.app, shared, "verify", 0, 0, "Checking the download"); };
      if (d.scheme.empty()) return "The release address " + endpoints().release_api + " is not an https address.";
      if (auto e = downloads::download_file(d)) return *e;
    }
    if (auto e = downloads::update_cancelled(shared)) return *e;
    auto root = unpack_zip(downloads::system_tool(c.app->tool_dir, "bsdtar"), file, folder / "stage",
                           [&] { set_update_progress(*c.app, shared, "unpack", 0, 0, "Unpacking"); });
    if (auto* e = std::get_if<std::string>(&root)) return *e;
    if (auto e = downloads::update_cancelled(shared)) return *e;
    set_update_progress(*c.app, shared, "install", 0, 0, "Installing");
    if (auto e = install_package(c.install, std::get<fs::path>(root), folder / "old")) return *e;
    fs::remove(file, ec);
    fs::remove_all(folder / "stage", ec);
    set_update_progress(*c.app, shared, "check", 0, 0, "Checking whether the game has to be built again");
    return needs_rebuild(c.install, c.game);
  };
  const auto outcome = run();
  UpdateStatus final;
  final.version = version;
  if (auto* d = std::get_if<RebuildDecision>(&outcome)) {
    final.state = "done";
    final.phase = "done";
    final.message = "Version " + version + " is installed. Restart the launcher to use it.";
    final.rebuild = d->rebuild;
    final.rebuild_reason = d->reason;
  } else {
    final.state = "error";
    final.message = std::get<std::string>(outcome);
  }
  {
    std::lock_guard lock(shared.mutex);
    shared.status = final;
  }
  c.app->emit("update-status", to_json(final));
}

}  // namespace

void launch_update_worker(App& app, const fs::path& game, const Json& release) {
  app.update->cancel.store(false);
  std::lock_guard lock(app.update->worker_mutex);
  if (app.update->worker.joinable()) app.update->worker.join();
  app.update->worker = std::thread(update_worker, WorkerContext{&app, app.install, game, release, app.update});
}

std::string current_version() {
  const char* pretend = std::getenv("QUIB_LAUNCHER_PRETEND_VERSION");
  if (pretend && text::is_valid_utf8(pretend) && parse_version(pretend)) return pretend;
  return kVersion;
}

}  // namespace tsr_launcher::update

namespace tsr_launcher::commands {

using update::Json;
namespace fs = std::filesystem;

Outcome check_update(App& app, const Args&) {
  const std::string current = update::current_version();
  const update::Endpoints where = update::endpoints();
  const std::string scheme = update::allowed_scheme(where.release_api);
  if (scheme.empty()) return Outcome::failure("The release address " + where.release_api + " is not an https address.");
  std::vector<std::string> argv = {downloads::system_tool(app.tool_dir, "curl")};
  for (auto& a : downloads::curl_args()) argv.push_back(a);
  for (const char* a : {"--retry", "2", "--retry-all-errors", "--max-time", "30", "--header",
                        "Accept: application/vnd.github+json"})
    argv.emplace_back(a);
  for (auto& a : downloads::url_args(scheme, where.release_api + "/repos/" + where.release_repo + "/releases?per_page=20"))
    argv.push_back(a);
  auto ran = process::run_captured(argv[0], argv);
  if (auto* e = std::get_if<std::string>(&ran)) return Outcome::failure("cannot run curl: " + *e);
  const process::Captured& c = std::get<process::Captured>(ran);
  if (!(WIFEXITED(c.status) && WEXITSTATUS(c.status) == 0))
    return Outcome::failure("Could not reach GitHub: " + downloads::trimmed_output(c.err));
  auto record = update::releases_from_answer(c.out, where.release_repo, current);
  if (auto* e = std::get_if<std::string>(&record)) return Outcome::failure(*e);
  Json answer = std::get<Json>(record);
  answer["package"] = paths::packaged_root(app.install).has_value();
  {
    std::lock_guard lock(app.update->mutex);
    app.update->checked = {answer["latest"]};
  }
  return Outcome::answer(answer);
}

Outcome start_update(App& app, const Args& args) {
  const Json asked = args.release("release");
  if (!paths::packaged_root(app.install))
    return Outcome::failure("Updates are for the release package. In a checkout, use git.");
  // The page names the release; its address and digest come from the
  // launcher's own last check, never from the page.
  Json release;
  {
    std::lock_guard lock(app.update->mutex);
    for (const Json& r : app.update->checked)
      if (r["version"] == asked["version"]) release = r;
  }
  if (release.is_null()) return Outcome::failure("Check for updates again first.");
  if (release["asset_url"].get<std::string>().empty())
    return Outcome::failure("Release " + release["version"].get<std::string>() + " has no package for this system yet.");
  {
    std::lock_guard lock(app.setup->status_mutex);
    if (app.setup->status.state == "running") return Outcome::failure("Setup is running. Wait for it or pause it first.");
  }
  {
    std::lock_guard lock(app.play.mutex);
    if (app.play.value.state == "running") return Outcome::failure("The game is running. Close it first.");
  }
  {
    std::lock_guard lock(app.update->mutex);
    if (app.update->status.state == "running") return Outcome::failure("An update is already running.");
    app.update->status = update::UpdateStatus{"running", "download", 0, 0, "Starting",
                                              release["version"].get<std::string>(), std::nullopt, ""};
  }
  const Config config = settings::load_launcher_settings(app);
  fs::path game = app.install;
  if (auto repo = paths::find_repo_root(config.repo_dir, app.install)) {
    const fs::path work = paths::work_dir(config.game_dir, *repo, app.install);
    if (!work.empty()) game = work;
  }
  update::launch_update_worker(app, game, release);
  return Outcome::answer(nullptr);
}

Outcome update_status(App& app, const Args&) {
  update::UpdateStatus copy;
  {
    std::lock_guard lock(app.update->mutex);
    copy = app.update->status;
  }
  if (copy.state.empty()) copy.state = "idle";
  return Outcome::answer(update::to_json(copy));
}

Outcome cancel_update(App& app, const Args&) {
  app.update->cancel.store(true);
  return Outcome::answer(nullptr);
}

}  // namespace tsr_launcher::commands
