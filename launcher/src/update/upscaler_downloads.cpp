// The vendor files for DLSS (NVIDIA Streamline) and FSR 3.1 (AMD FidelityFX):
// what will be fetched, the two download workers, and where usable files are.
#include <algorithm>
#include <thread>

#include "app/app.h"
#include "commands/update_commands.h"
#include "paths/paths.h"
#include "settings/launcher_settings.h"
#include "text/text.h"
#include "update/downloads.h"
#include "update/endpoints.h"
#include "update/upscaler_manifest.h"

namespace tsr_launcher::update {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

fs::path streamline_dir(const fs::path& exe_dir) { return exe_dir / "upscalers" / "streamline"; }
fs::path fsr_dir(const fs::path& exe_dir) { return exe_dir / "upscalers" / "fsr3"; }

struct KindInfo {
  const char* kind;
  const SdkManifest& manifest;
  std::string host;  // where the files are
  fs::path dest;
};

Json manifest_json(const char* kind, const SdkManifest& m, const std::string& host, const fs::path& dest) {
  Json j;
  j["kind"] = kind;
  j["version"] = m.version;
  j["repo_url"] = endpoints().sdk_site + m.repo_path;
  j["total_bytes"] = m.total;
  j["license"] = m.license;
  Json assets = Json::array();
  for (const SdkFile& f : m.files) {
    Json a;
    a["name"] = f.name;
    a["url"] = host + f.path;
    a["size"] = f.size;
    a["sha256"] = f.sha256;
    assets.push_back(std::move(a));
  }
  j["assets"] = std::move(assets);
  j["dest"] = paths::forward_slashes(dest);
  return j;
}

template <class Shared>
void set_download_progress(Shared& shared, const std::string& phase, std::uint64_t done, std::uint64_t total,
                           const std::string& message) {
  std::lock_guard lock(shared.mutex);
  downloads::set_running(shared.status, phase, done, total, message);
}

template <class Shared>
void finish(Shared& shared, const fs::path& work, const std::variant<DownloadStatus, std::string>& outcome) {
  std::error_code ec;
  fs::remove_all(work, ec);
  DownloadStatus final;
  if (auto* done = std::get_if<DownloadStatus>(&outcome)) {
    final = *done;
  } else {
    final.state = "error";
    final.message = std::get<std::string>(outcome);
  }
  std::lock_guard lock(shared.mutex);
  shared.status = final;
}

// Copies into the destination through a fresh temporary name and a rename,
// so a link planted at the target name is replaced, never written through.
downloads::Failure install_copy(const fs::path& from, const fs::path& to) {
  fs::path temporary = to;
  temporary += ".download-tmp";
  std::error_code ec;
  fs::remove(temporary, ec);
  fs::copy_file(from, temporary, fs::copy_options::none, ec);
  if (!ec) {
    if (auto e = downloads::rename_with_retry(temporary, to)) ec = *e;
  }
  if (ec) {
    std::error_code e2;
    fs::remove(temporary, e2);
    return "cannot copy " + from.string() + " to " + to.string() + ": " + ec.message();
  }
  return std::nullopt;
}

downloads::Download sdk_download(App& app, downloads::Kind kind, const std::string& scheme, const std::string& url,
                                 const fs::path& target, const SdkFile& file, const std::atomic<bool>& cancel) {
  downloads::Download d;
  d.kind = kind;
  d.curl = downloads::system_tool(app.tool_dir, "curl");
  d.scheme = scheme;
  d.url = url;
  d.final_path = target;
  d.expected_size = file.size;
  d.expected_digest = file.sha256;
  d.cancel = &cancel;
  return d;
}

void streamline_download_worker(App* app, fs::path dest, std::shared_ptr<streamline::Shared> shared) {
  const SdkManifest& m = dlss_manifest();
  const fs::path work = dest / ".download";
  auto run = [&]() -> std::variant<DownloadStatus, std::string> {
    std::error_code ec;
    fs::create_directories(work, ec);
    if (ec) return "cannot create " + work.string() + ": " + ec.message();
    const std::string site = endpoints().sdk_site;
    const std::string scheme = allowed_scheme(site);
    if (scheme.empty()) return "The download address " + site + " is not an https address.";
    const SdkFile& archive_file = m.files.at(0);
    const fs::path archive = work / archive_file.name;
    downloads::Download d =
        sdk_download(*app, downloads::Kind::streamline, scheme, site + archive_file.path, archive, archive_file, shared->cancel);
    d.label = m.version;
    d.total = m.total;
    d.progress = [&](std::uint64_t done, std::uint64_t total, const std::string& message) {
      set_download_progress(*shared, "download", done, total, message);
    };
    if (auto e = downloads::download_file(d)) return *e;
    set_download_progress(*shared, "verify", m.total, m.total, "Checking the download");
    if (auto e = downloads::download_cancelled(*shared)) return *e;
    set_download_progress(*shared, "unpack", 0, 0, "Unpacking");
    const fs::path stage = work / "stage";
    fs::create_directories(stage, ec);
    if (ec) return "cannot create " + stage.string() + ": " + ec.message();
    auto ran = downloads::run_tar(downloads::system_tool(app->tool_dir, "bsdtar"), archive, stage, m.members);
    if (auto* e = std::get_if<std::string>(&ran)) return "cannot unpack (bsdtar): " + *e;
    const std::string err = downloads::trimmed_output(std::get<process::Captured>(ran).err);
    for (const std::string& member : m.members) {
      const auto status = fs::symlink_status(stage / member, ec);
      if (ec || !fs::is_regular_file(status)) return "Unpacking failed (" + member + " is missing): " + err;
    }
    if (auto odd = downloads::first_non_regular(stage))
      return "Unpacking failed: the package contains a link (" + paths::forward_slashes(*odd) + ").";
    if (auto e = downloads::download_cancelled(*shared)) return *e;
    set_download_progress(*shared, "install", 0, 0, "Installing");
    fs::create_directories(dest, ec);
    for (const std::string& member : m.members) {
      if (auto e = install_copy(stage / member, dest / fs::path(member).filename())) return *e;
    }
    return DownloadStatus{"done", "done", 0, 0, "NVIDIA Streamline " + m.version + " is installed in " + dest.string() + "."};
  };
  finish(*shared, work, run());
}

void fsr_download_worker(App* app, fs::path dest, std::shared_ptr<fsr::Shared> shared) {
  const SdkManifest& m = fsr_manifest();
  const fs::path work = dest / ".download";
  auto run = [&]() -> std::variant<DownloadStatus, std::string> {
    std::error_code ec;
    fs::create_directories(work, ec);
    if (ec) return "cannot create " + work.string() + ": " + ec.message();
    const std::string raw = endpoints().sdk_raw;
    const std::string scheme = allowed_scheme(raw);
    if (scheme.empty()) return "The download address " + raw + " is not an https address.";
    std::uint64_t before = 0;
    for (std::size_t i = 0; i < m.files.size(); ++i) {
      if (auto e = downloads::download_cancelled(*shared)) return *e;
      const SdkFile& f = m.files[i];
      downloads::Download d =
          sdk_download(*app, downloads::Kind::fsr, scheme, raw + f.path, work / f.name, f, shared->cancel);
      d.file_number = i + 1;
      d.file_count = m.files.size();
      d.done_before = before;
      d.total = m.total;
      d.progress = [&](std::uint64_t done, std::uint64_t, const std::string& message) {
        set_download_progress(*shared, "download", done, m.total, message);
      };
      if (auto e = downloads::download_file(d)) return *e;
      before += f.size;
    }
    if (auto e = downloads::download_cancelled(*shared)) return *e;
    set_download_progress(*shared, "install", m.total, m.total, "Installing");
    fs::create_directories(dest, ec);
    for (const SdkFile& f : m.files)
      if (auto e = install_copy(work / f.name, dest / f.name)) return *e;
    return DownloadStatus{"done", "done", m.total, m.total, "AMD FidelityFX v2.4.0 / v1.1.4 installed in " + dest.string() + "."};
  };
  finish(*shared, work, run());
}

std::optional<std::string> missing_digest(const SdkManifest& m) {
  for (const SdkFile& f : m.files)
    if (!downloads::is_sha256_text(f.sha256)) return "No checksum is built in for " + f.name + ", so it cannot be verified.";
  return std::nullopt;
}

template <class Shared, class Worker>
Outcome start_download(App& app, const Args& args, const std::shared_ptr<Shared>& shared, const SdkManifest& m,
                       const char* files_word, const char* name, fs::path (*dir_of)(const fs::path&), Worker worker) {
  if (!args.boolean("confirmed")) return Outcome::failure("Download requires explicit user confirmation.");
  {
    std::lock_guard lock(app.play.mutex);
    if (app.play.value.state == "running")
      return Outcome::failure(std::string("The game is running. Close it first: it keeps the ") + files_word +
                              " files open.");
  }
  auto exe_dir = paths::game_exe_dir(app);
  if (auto* e = std::get_if<std::string>(&exe_dir)) return Outcome::failure(*e);
  const fs::path dest = dir_of(std::get<fs::path>(exe_dir));
  const std::string already = std::string("The ") + files_word + " download is already running.";
  {
    std::lock_guard lock(shared->mutex);
    if (shared->status.state == "running") return Outcome::failure(already);
  }
  if (auto e = missing_digest(m)) return Outcome::failure(*e);
  // The page's flag alone is not the player's consent: ask in a native dialog.
  auto dialogs = app.dialogs();
  const std::string question = std::string("Download ") + name + " " + m.version + " (" + downloads::mib0(m.total) +
                               " MiB, " + m.license + ") into " + paths::forward_slashes(dest) + "?";
  if (!dialogs || !dialogs->confirm(question)) return Outcome::failure("Download requires explicit user confirmation.");
  {
    std::lock_guard lock(shared->mutex);
    if (shared->status.state == "running") return Outcome::failure(already);
    shared->status = DownloadStatus{"running", "download", 0, 0, "Starting"};
  }
  shared->cancel.store(false);
  std::lock_guard lock(shared->worker_mutex);
  if (shared->worker.joinable()) shared->worker.join();
  shared->worker = std::thread(worker, &app, dest, shared);
  return Outcome::answer(nullptr);
}

template <class Shared>
Outcome download_status(Shared& shared) {
  DownloadStatus copy;
  {
    std::lock_guard lock(shared.mutex);
    copy = shared.status;
  }
  if (copy.state.empty()) copy.state = "idle";
  return Outcome::answer(to_json(copy));
}

Json find_upscaler_files(const std::vector<fs::path>& folders, const std::vector<std::vector<std::string>>& sets,
                         const std::string& label) {
  auto is_file = [](const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
  };
  Json j;
  for (const fs::path& folder : folders)
    for (const auto& set : sets)
      if (std::all_of(set.begin(), set.end(), [&](const std::string& f) { return is_file(folder / f); })) {
        j["found"] = true;
        j["detail"] = paths::forward_slashes(folder);
        return j;
      }
  for (const fs::path& folder : folders) {
    const auto& first = sets.front();
    if (std::none_of(first.begin(), first.end(), [&](const std::string& f) { return is_file(folder / f); })) continue;
    std::string missing;
    for (const std::string& f : first)
      if (!is_file(folder / f)) missing += (missing.empty() ? "" : ", ") + f;
    j["found"] = false;
    j["detail"] = paths::forward_slashes(folder) + " lacks " + missing;
    return j;
  }
  std::string all;
  for (const fs::path& folder : folders) all += (all.empty() ? "" : ", ") + paths::forward_slashes(folder);
  j["found"] = false;
  j["detail"] = label + " not found in " + all;
  return j;
}

}  // namespace

}  // namespace tsr_launcher::update

namespace tsr_launcher::commands {

namespace fs = std::filesystem;
using update::Json;

Outcome upscaler_download_manifest(App& app, const Args& args) {
  const std::string kind = args.text("kind");
  auto exe_dir = paths::game_exe_dir(app);
  if (auto* e = std::get_if<std::string>(&exe_dir)) return Outcome::failure(*e);
  const fs::path dir = std::get<fs::path>(exe_dir);
  const update::Endpoints where = update::endpoints();
  if (kind == "fsr") return Outcome::answer(update::manifest_json("fsr", update::fsr_manifest(), where.sdk_raw, update::fsr_dir(dir)));
  if (kind == "dlss")
    return Outcome::answer(update::manifest_json("dlss", update::dlss_manifest(), where.sdk_site, update::streamline_dir(dir)));
  return Outcome::failure("unknown upscaler download kind: " + kind);
}

Outcome start_dlss_download(App& app, const Args& args) {
  return update::start_download(app, args, app.streamline, update::dlss_manifest(), "DLSS", "NVIDIA Streamline",
                                &update::streamline_dir, &update::streamline_download_worker);
}

Outcome start_fsr_download(App& app, const Args& args) {
  return update::start_download(app, args, app.fsr, update::fsr_manifest(), "FSR", "AMD FidelityFX", &update::fsr_dir,
                                &update::fsr_download_worker);
}

Outcome dlss_download_status(App& app, const Args&) { return update::download_status(*app.streamline); }
Outcome fsr_download_status(App& app, const Args&) { return update::download_status(*app.fsr); }

Outcome cancel_dlss_download(App& app, const Args&) {
  app.streamline->cancel.store(true);
  return Outcome::answer(nullptr);
}

Outcome cancel_fsr_download(App& app, const Args&) {
  app.fsr->cancel.store(true);
  return Outcome::answer(nullptr);
}

Outcome upscaler_files(App& app, const Args& args) {
  const std::string fsr_setting = args.text("fsrDir");
  const std::string dlss_setting = args.text("dlssDir");
  const Config config = settings::load_launcher_settings(app);
  auto repo = paths::repo_root_or_error(config.repo_dir, app.install);
  if (auto* e = std::get_if<std::string>(&repo)) return Outcome::failure(*e);
  const fs::path& r = std::get<fs::path>(repo);
  const fs::path work = paths::work_dir(config.game_dir, r, app.install);
  const fs::path exe = paths::packaged_root(app.install) ? work / "tsr.exe" : paths::built_game_exe(r);

  std::vector<fs::path> fsr = paths::upscaler_dirs(fsr_setting, "fsr3", work, exe, app.install);
  for (const fs::path& d : paths::upscaler_dirs(fsr_setting, "fsr", work, exe, app.install))
    if (std::find(fsr.begin(), fsr.end(), d) == fsr.end()) fsr.push_back(d);

  std::vector<fs::path> dlss = paths::upscaler_dirs(dlss_setting, "streamline", work, exe, app.install);
  if (!text::trim(dlss_setting).empty()) {
    dlss.resize(std::min<std::size_t>(dlss.size(), 1));
  } else {
    const fs::path user = exe.parent_path() / "user" / "streamline";
    if (std::find(dlss.begin(), dlss.end(), user) == dlss.end()) dlss.insert(dlss.begin(), user);
    for (const fs::path& d : dlss) {
      std::error_code ec;
      if (fs::is_regular_file(d / "sl.interposer.dll", ec)) {
        dlss = {d};
        break;
      }
    }
  }
  Json report;
  report["fsr_upscaling"] = update::find_upscaler_files(
      fsr, {{"amd_fidelityfx_upscaler_vk.dll"}, {"amd_fidelityfx_vk.dll"}}, "amd_fidelityfx_upscaler_vk.dll");
  report["dlss"] = update::find_upscaler_files(
      dlss, {{"sl.interposer.dll", "sl.common.dll", "sl.dlss.dll", "nvngx_dlss.dll"}}, "the Streamline files");
  return Outcome::answer(report);
}

}  // namespace tsr_launcher::commands
