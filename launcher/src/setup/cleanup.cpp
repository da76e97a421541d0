#include "setup/cleanup.h"

#include <algorithm>
#include <system_error>

#include "app/app.h"
#include "paths/paths.h"

namespace tsr_launcher::paths {

bool is_link(const std::filesystem::path& path) {
  std::error_code ec;
  const auto st = std::filesystem::symlink_status(path, ec);
  return !ec && std::filesystem::is_symlink(st);
}

}  // namespace tsr_launcher::paths

namespace tsr_launcher::cleanup {

namespace fs = std::filesystem;

namespace {

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool starts(const std::string& s, std::string_view p) { return s.compare(0, p.size(), p) == 0; }
bool ends(const std::string& s, std::string_view p) {
  return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}

// The entries directly inside a folder that pass `keep`, by name; none when
// it cannot be listed.
template <class Pred>
std::vector<fs::path> entries(const fs::path& folder, Pred keep) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path p = it->path();
    if (keep(p.filename().string())) out.push_back(p);
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool has_metadata(const fs::path& p) {
  std::error_code ec;
  (void)fs::symlink_status(p, ec);
  return !ec;
}

std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& c : p.lexically_normal())
    if (!c.empty()) out.push_back(c);
  return out;
}

// `inner` is `outer` or lies below it, compared component by component.
bool inside(const fs::path& inner, const fs::path& outer) {
  const auto in = components(inner), out = components(outer);
  if (out.empty() || in.size() < out.size()) return false;
  return std::equal(out.begin(), out.end(), in.begin());
}

}  // namespace

nlohmann::ordered_json to_json(const CleanupTarget& t) {
  nlohmann::ordered_json j;
  j["id"] = t.id;
  std::string joined;
  for (const auto& p : t.paths) joined += (joined.empty() ? "" : "\n") + paths::forward_slashes(p);
  j["path"] = joined;
  j["bytes"] = t.bytes;
  if (t.blocked)
    j["blocked"] = *t.blocked;
  else
    j["blocked"] = nullptr;
  return j;
}

std::uint64_t dir_size(const fs::path& path) {
  // An explicit stack: a deep tree cannot exhaust the thread's stack.
  std::uint64_t total = 0;
  std::vector<fs::path> todo{path};
  while (!todo.empty()) {
    const fs::path p = std::move(todo.back());
    todo.pop_back();
    std::error_code ec;
    const auto st = fs::symlink_status(p, ec);
    if (ec || fs::is_symlink(st)) continue;
    if (fs::is_directory(st)) {
      for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) todo.push_back(it->path());
    } else if (fs::is_regular_file(st)) {
      const auto n = fs::file_size(p, ec);
      if (!ec) total += n;
    }
  }
  return total;
}

std::vector<CleanupTarget> scan_leftovers(const dump::GameFileFolders& f) {
  const fs::path& w = f.work;
  std::vector<CleanupTarget> groups;
  const auto add = [&](std::string id, std::vector<fs::path> candidates, std::optional<std::string> blocked) {
    CleanupTarget t;
    t.id = std::move(id);
    for (auto& c : candidates)
      if (has_metadata(c)) t.paths.push_back(std::move(c));
    if (t.paths.empty()) return;
    for (const auto& p : t.paths) t.bytes += dir_size(p);
    t.blocked = std::move(blocked);
    groups.push_back(std::move(t));
  };

  std::vector<fs::path> build = {w / "build" / "lift", w / "build" / "obj-zig", w / "build" / "obj"};
  if (f.build) {
    build.push_back(*f.build / "lift");
    build.push_back(*f.build / "obj");
  }
  add("build", build, std::nullopt);

  std::error_code ec;
  fs::path unpack_real = fs::canonical(f.unpack, ec);
  if (ec) unpack_real = f.unpack;
  bool game_data_inside = false;
  for (const auto& k : f.keep) game_data_inside = game_data_inside || inside(k, f.unpack) || inside(k, unpack_real);
  add("nup", {f.unpack},
      game_data_inside ? std::optional<std::string>("the game's data is read from this folder") : std::nullopt);

  std::vector<fs::path> logs = {w / "work" / "logs", w / "user" / "log", w / "reports"};
  for (auto& p : entries(w / "setup", [](const std::string& n) { return fs::path(n).extension() == ".log"; }))
    logs.push_back(std::move(p));
  for (auto& p : entries(w, [](const std::string& n) {
         const std::string l = lower(n);
         return ends(l, ".dmp") || l == "tsr_fatal.txt" || starts(l, "crash");
       }))
    logs.push_back(std::move(p));
  add("logs", logs, std::nullopt);

  std::vector<fs::path> downloads = {w / "update" / "old", w / "work" / ".kestrin-download"};
  const auto is_download = [](const std::string& n) {
    const std::string l = lower(n);
    return ends(l, ".part") || (ends(l, ".zip") && (starts(l, "zig-") || starts(l, "streamline-sdk")));
  };
  for (const fs::path& folder : {w / "upscalers", w / "tools" / "build", w})
    for (auto& p : entries(folder, is_download)) downloads.push_back(std::move(p));
  add("downloads", downloads, std::nullopt);

  add("leftovers",
      entries(w / "save" / "account", [](const std::string& n) { return n.find(".work.") != std::string::npos; }),
      std::nullopt);

  add("shaders", {w / "user" / "cache", w / "shader_cache"}, std::nullopt);
  return groups;
}

std::variant<nlohmann::ordered_json, std::string> clean_scan(App& app) {
  auto folders = dump::game_file_folders(app);
  if (auto* e = std::get_if<std::string>(&folders)) return *e;
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& t : scan_leftovers(std::get<dump::GameFileFolders>(folders))) out.push_back(to_json(t));
  return out;
}

std::variant<std::uint64_t, std::string> clean_run(App& app, const std::vector<std::string>& ids) {
  if (auto busy = busy_guard(app)) return *busy;
  auto folders = dump::game_file_folders(app);
  if (auto* e = std::get_if<std::string>(&folders)) return *e;
  std::vector<std::string> errors;
  std::uint64_t freed = 0;
  for (const auto& t : scan_leftovers(std::get<dump::GameFileFolders>(folders))) {
    if (std::find(ids.begin(), ids.end(), t.id) == ids.end()) continue;
    if (t.blocked) {
      errors.push_back(t.id + ": " + *t.blocked);
      continue;
    }
    for (const auto& p : t.paths) {
      const std::uint64_t size = dir_size(p);
      std::error_code ec;
      const auto st = fs::symlink_status(p, ec);
      if (ec) {
        errors.push_back(ec.message());
        continue;
      }
      // A link goes by itself; its target is never touched.
      if (fs::is_directory(st) && !fs::is_symlink(st))
        fs::remove_all(p, ec);
      else
        fs::remove(p, ec);
      if (ec)
        errors.push_back("cannot remove " + paths::forward_slashes(p) + ": " + ec.message());
      else
        freed += size;
    }
  }
  if (!errors.empty()) {
    std::string joined;
    for (const auto& e : errors) joined += (joined.empty() ? "" : "\n") + e;
    return joined;
  }
  return freed;
}

}  // namespace tsr_launcher::cleanup
