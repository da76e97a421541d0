#include "app/app.h"

#include <cstdlib>
#include <system_error>

#include "paths/paths.h"
#include "process/process.h"
#include "text/text.h"

namespace tsr_launcher {

namespace fs = std::filesystem;

namespace setup {
nlohmann::ordered_json to_json(const SetupProgress& p) {
  nlohmann::ordered_json j;
  j["state"] = p.state;
  j["step"] = p.step;
  j["done"] = p.done;
  j["total"] = p.total;
  j["message"] = p.message;
  return j;
}
}  // namespace setup

namespace update {
nlohmann::ordered_json to_json(const UpdateStatus& s) {
  nlohmann::ordered_json j;
  j["state"] = s.state;
  j["phase"] = s.phase;
  j["done"] = s.done;
  j["total"] = s.total;
  j["message"] = s.message;
  j["version"] = s.version;
  if (s.rebuild)
    j["rebuild"] = *s.rebuild;
  else
    j["rebuild"] = nullptr;
  j["rebuild_reason"] = s.rebuild_reason;
  return j;
}
}  // namespace update

nlohmann::ordered_json to_json(const DownloadStatus& s) {
  nlohmann::ordered_json j;
  j["state"] = s.state;
  j["phase"] = s.phase;
  j["done"] = s.done;
  j["total"] = s.total;
  j["message"] = s.message;
  return j;
}

fs::path default_config_base() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg && fs::path(xdg).is_absolute()) return xdg;
  const char* home = std::getenv("HOME");
  if (home && *home) return fs::path(home) / ".config";
  return {};
}

App::App()
    : setup(std::make_shared<setup::Shared>()),
      update(std::make_shared<update::Shared>()),
      streamline(std::make_shared<streamline::Shared>()),
      fsr(std::make_shared<fsr::Shared>()),
      install(paths::install_dir()),
      config_base(default_config_base()) {}

namespace {

// Cancels a download worker and waits for it: it must not outlive the
// application whose state it writes.
template <class Shared>
void end_worker(Shared& shared) {
  shared.cancel.store(true);
  std::thread worker;
  {
    std::lock_guard lock(shared.worker_mutex);
    worker = std::move(shared.worker);
  }
  if (worker.joinable()) worker.join();
}

}  // namespace

App::~App() {
  // A build must not outlive the application whose events it sends.
  on_window_destroyed();
  std::thread worker;
  {
    std::lock_guard lock(setup->worker_mutex);
    worker = std::move(setup->worker);
  }
  if (worker.joinable()) worker.join();
  end_worker(*update);
  end_worker(*streamline);
  end_worker(*fsr);
}

void App::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  std::lock_guard lock(shell_mutex_);
  if (events_) events_->emit(event, payload);
}

void App::main_window(std::string_view op) {
  std::lock_guard lock(shell_mutex_);
  if (events_) events_->main_window(op);
}

void App::attach_shell(EventSink* events, std::shared_ptr<Dialogs> dialogs, std::function<void(int)> exit) {
  std::lock_guard lock(shell_mutex_);
  events_ = events;
  dialogs_ = std::move(dialogs);
  exit_ = std::move(exit);
}

void App::detach_shell() {
  std::lock_guard lock(shell_mutex_);
  events_ = nullptr;
  dialogs_ = nullptr;
  exit_ = nullptr;
}

std::shared_ptr<Dialogs> App::dialogs() {
  std::lock_guard lock(shell_mutex_);
  return dialogs_;
}

void App::request_exit(int code) {
  std::function<void(int)> exit;
  {
    std::lock_guard lock(shell_mutex_);
    exit = exit_;
  }
  if (exit) exit(code);
}

void App::on_window_destroyed() {
  setup->cancel.exchange(true);
  process::kill_setup_tree(setup->engine);
}

std::optional<std::string> busy_guard(App& app) {
  {
    std::lock_guard lock(app.play.mutex);
    if (app.play.value.state == "running") return std::string("Close the game first.");
  }
  {
    std::lock_guard lock(app.setup->status_mutex);
    if (app.setup->status.state == "running") return std::string("Wait until the build has finished.");
  }
  return std::nullopt;
}

std::string start_page() {
  const char* v = std::getenv("TSR_LAUNCHER_PAGE");
  if (!v || !text::is_valid_utf8(v)) return "";
  return v;
}

std::optional<std::string> restart_launcher(App& app) {
  const fs::path exe = app.install / kLauncherExecutable;
  if (auto err = process::spawn_detached({exe.string()}, app.install))
    return "cannot start " + paths::forward_slashes(exe) + ": " + *err;
  app.request_exit(0);
  return std::nullopt;
}

void clean_update_leftovers(const fs::path& install, bool packaged) {
  if (!packaged) return;
  const fs::path update = install / "update";
  std::error_code ec;
  if (!fs::is_directory(update, ec)) return;
  // The backup of an installation that never finished (and was not rolled
  // back) is all that is left of the old files: it stays.
  if (fs::is_regular_file(update / "old" / ".done", ec)) fs::remove_all(update / "old", ec);
  fs::remove_all(update / "stage", ec);
  for (fs::directory_iterator it(update, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (it->path().extension() == ".part") fs::remove_all(it->path(), e2);
  }
  fs::remove(update, ec);  // only succeeds when nothing else is left
}

}  // namespace tsr_launcher
