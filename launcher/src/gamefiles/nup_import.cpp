#include "gamefiles/nup_import.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "app/app.h"
#include "gamefiles/dump_check.h"
#include "gamefiles/unique_fd.h"
#include "paths/paths.h"
#include "text/text.h"

namespace tsr_launcher::nup {
namespace {

constexpr std::uint64_t kMinNeed = 0x40000000ull;


}  // namespace

void emit_nup_progress(App& app, ProgressThrottle& throttle, std::uint64_t done, std::uint64_t total,
                       const std::string& file) {
  if (!should_emit_progress(throttle, done, total)) return;
  nlohmann::ordered_json j;
  j["done"] = done;
  j["total"] = total;
  j["file"] = file;
  app.emit("nup-progress", j);
}

std::variant<fs::path, std::string> unpack_nup_task(App& app, const fs::path& package, const fs::path& unpack) {
  UniqueFd fd(::open(package.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.fd < 0) return "cannot open " + package.string() + ": " + sys_error(errno);
  auto read = read_nup_index(fd.fd);
  if (auto* err = std::get_if<std::string>(&read)) return *err;
  const Index& index = std::get<Index>(read);
  auto listed = list_nup_content(index, unpack);
  if (auto* err = std::get_if<std::string>(&listed)) return *err;
  const Content& content = std::get<Content>(listed);

  if (auto marker = read_regular_file(unpack / ".nup_done", 4096);
      marker && text::trim(*marker) == content.fingerprint)
    return unpack;

  std::error_code ec;
  const auto status = fs::symlink_status(unpack, ec);
  if (fs::exists(status)) {
    if (!fs::is_directory(status)) return "cannot clear " + unpack.string() + ": " + sys_error(ENOTDIR);
    fs::remove_all(unpack, ec);
    if (ec) return "cannot clear " + unpack.string() + ": " + ec.message();
  }
  fs::create_directories(unpack, ec);
  if (ec) return "cannot create " + unpack.string() + ": " + ec.message();

  UnpackContext ctx;
  std::vector<bool> counted;
  for (const auto& e : content.entries) ctx.total += nup_folder_size(index, e.folder, 0, counted);
  ProgressThrottle throttle;
  ctx.progress = [&](std::uint64_t done, std::uint64_t total, const std::string& file) {
    emit_nup_progress(app, throttle, done, total, file);
  };
  ctx.cancel = [] { return false; };
  ctx.index = &index;
  ctx.fd = fd.fd;
  ctx.buffer.resize(kBufferSize);
  for (const auto& e : content.entries)
    if (auto err = extract_nup_files(ctx, e.folder, e.destination, 0)) return *err;
  ctx.progress(ctx.total, ctx.total, "");
  if (auto err = write_file(unpack / ".nup_done", content.fingerprint)) return *err;
  return unpack;
}

std::uint64_t space_needed(const fs::path& package) {
  constexpr std::uint64_t kUnknown = paths::kUnpackNeedBytes;
  UniqueFd fd(::open(package.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.fd < 0) return kUnknown;
  auto read = read_nup_index(fd.fd);
  if (read.index() != 0) return kUnknown;
  const Index& index = std::get<Index>(read);
  auto listed = list_nup_content(index, fs::path());
  if (listed.index() != 0) return kUnknown;
  std::uint64_t total = 0;
  std::vector<bool> counted;
  for (const auto& e : std::get<Content>(listed).entries) {
    const std::uint64_t s = nup_folder_size(index, e.folder, 0, counted);
    total = s > UINT64_MAX - total ? UINT64_MAX : total + s;
  }
  const std::uint64_t hundredths = total / 100;
  const std::uint64_t need = hundredths > UINT64_MAX / 105 ? UINT64_MAX : hundredths * 105;
  return std::max(need, kMinNeed);
}

std::variant<fs::path, std::string> import_nup(App& app, const std::string& path) {
  {
    // Unpacking replaces the folder the running game reads.
    std::lock_guard lock(app.play.mutex);
    if (app.play.value.state == "running") return std::string("Close the game first.");
  }
  {
    std::lock_guard lock(app.setup->status_mutex);
    if (app.setup->status.state == "running") return std::string("Setup is running. Pause it first.");
  }
  auto found = dump::settings_and_repo(app);
  if (auto* err = std::get_if<std::string>(&found)) return *err;
  const auto& [config, repo] = std::get<0>(found);
  const fs::path unpack = paths::unpack_dir(config, repo, app.install);
  const fs::path package(std::string(text::trim(path)));
  std::error_code ec;
  if (!fs::is_regular_file(unpack / ".nup_done", ec)) {
    const paths::FreeSpaceProbe probe = app.free_space_probe ? app.free_space_probe : paths::FreeSpaceProbe(paths::free_space);
    if (auto err = paths::ensure_free_space(unpack, space_needed(package), "unpacking the .nup", probe)) return *err;
  }
  return unpack_nup_task(app, package, unpack);
}

}  // namespace tsr_launcher::nup
