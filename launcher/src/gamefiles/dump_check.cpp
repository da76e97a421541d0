#include "gamefiles/dump_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "text/text.h"

namespace tsr_launcher::dump {
namespace {

constexpr const char* kModules[] = {"main", "sdk", "subsdk0", "subsdk1", "rtld"};
constexpr std::size_t kMaxBuildsFile = 1 << 20;

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool all_of(std::string_view s, bool (*pred)(char)) { return !s.empty() && std::all_of(s.begin(), s.end(), pred); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string hex(const unsigned char* p, std::size_t n, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string slashes(const fs::path& p) { return paths::forward_slashes(p); }

}  // namespace

bool read_head(const fs::path& file, unsigned char* out, std::size_t n) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, out + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  ::close(fd);
  return got == n;
}

std::vector<SupportedBuild> parse_supported_builds(std::string_view text) {
  std::vector<SupportedBuild> builds;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    line = line.substr(0, line.find('#'));
    std::vector<std::string_view> tokens;
    for (std::size_t i = 0; i < line.size() && tokens.size() < 2;) {
      while (i < line.size() && is_space(line[i])) ++i;
      std::size_t j = i;
      while (j < line.size() && !is_space(line[j])) ++j;
      if (j > i) tokens.push_back(line.substr(i, j - i));
      i = j;
    }
    if (tokens.empty() || tokens[0].size() != 40 || !all_of(tokens[0], is_hex)) continue;
    builds.push_back({upper(std::string(tokens[0])), tokens.size() > 1 ? std::string(tokens[1]) : std::string()});
  }
  return builds;
}

std::vector<SupportedBuild> load_supported_builds(const fs::path& repo) {
  auto bytes = read_regular_file(repo / "tsr" / "supported_builds.txt", kMaxBuildsFile);
  if (!bytes || !text::is_valid_utf8(*bytes)) return {};
  return parse_supported_builds(*bytes);
}

Candidate check_exefs(std::string kind, std::string version, const fs::path& folder,
                      const std::vector<SupportedBuild>& builds) {
  Candidate c;
  c.kind = std::move(kind);
  c.version = std::move(version);
  c.path = slashes(folder);
  c.exefs = slashes(folder / "exefs");
  c.romfs = slashes(folder / "romfs");
  for (const char* m : kModules) c.checks.push_back({std::string("exefs/") + m, is_file(folder / "exefs" / m)});
  c.checks.push_back({"romfs/", is_dir(folder / "romfs")});
  const fs::path main = folder / "exefs" / "main";
  if (is_file(main)) {
    unsigned char head[84];
    const bool ok = read_head(main, head, sizeof head) && std::equal(head, head + 4, "NSO0");
    c.checks.push_back({"exefs/main is decrypted", ok});
    if (ok && !builds.empty()) {
      const std::string id = hex(head + 0x40, 20, true);
      std::string versions;
      bool match = false;
      for (const auto& b : builds) {
        if (&b != &builds.front()) versions += " or ";
        versions += b.version;
        match = match || b.build_id == id;
      }
      c.checks.push_back({"supported version (" + versions + ")", match});
    }
  }
  c.ok = std::all_of(c.checks.begin(), c.checks.end(), [](const Check& k) { return k.ok; });
  return c;
}

void sort_update_names(std::vector<std::string>& names) {
  const auto number = [](const std::string& s) -> std::optional<std::uint64_t> {
    std::string_view v = s;
    if (!v.empty() && v[0] == '+') v.remove_prefix(1);
    if (!all_of(v, is_digit)) return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    return n;
  };
  std::stable_sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
    const auto na = number(a), nb = number(b);
    if (na && nb) return *na > *nb;
    if (na || nb) return na.has_value();
    return a > b;
  });
}

CheckRecord check_game_files(std::string_view path, const std::vector<SupportedBuild>& builds) {
  CheckRecord r;
  const fs::path p(std::string(text::trim(path)));
  r.path = slashes(p);
  r.exists = !p.empty() && is_dir(p);
  if (p.empty()) {
    r.errors = {"No folder chosen yet."};
    return r;
  }
  if (!r.exists) {
    r.errors = {"That folder does not exist or cannot be read."};
    return r;
  }
  if (is_dir(p / "exefs")) r.candidates.push_back(check_exefs("folder", "", p, builds));
  if (is_dir(p / "updates")) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(p / "updates", ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code dec;
      if (it->is_directory(dec)) names.push_back(it->path().filename().string());
    }
    sort_update_names(names);
    for (const auto& n : names)
      r.candidates.push_back(check_exefs("update", text::utf8_lossy(n), p / "updates" / n, builds));
  }
  if (is_dir(p / "base")) r.candidates.push_back(check_exefs("base", "", p / "base", builds));
  if (r.candidates.empty()) {
    r.errors = {
        "This folder has no exefs/ folder, and no base/ or updates/ folder holding one. Pick the folder of your dump "
        "that contains exefs/ and romfs/."};
    return r;
  }
  for (const auto& c : r.candidates)
    if (c.ok) {
      r.chosen = c;
      break;
    }

  std::error_code ec;
  for (fs::directory_iterator it(p / "dlc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code dec;
    if (name.size() != 16 || !all_of(name, is_hex) || !it->is_directory(dec)) continue;
    bool content = is_dir(it->path() / "romfs");
    std::error_code sec;
    for (fs::directory_iterator sub(it->path(), sec), send; !content && !sec && sub != send; sub.increment(sec)) {
      const std::string s = sub->path().filename().string();
      content = all_of(s, is_digit) && is_dir(sub->path() / "romfs");
    }
    if (content) r.dlc.push_back(upper(name));
  }
  std::sort(r.dlc.begin(), r.dlc.end());
  if (!r.dlc.empty()) r.dlc_dir = slashes(p / "dlc");

  if (!r.chosen) {
    bool version_failed = false;
    for (const auto& c : r.candidates)
      for (const auto& k : c.checks) version_failed = version_failed || (!k.ok && k.label.rfind("supported version", 0) == 0);
    r.errors = {version_failed ? "These game files are a different version from the one this recomp supports. Dump the "
                                 "supported update."
                               : "No usable game files found. The folder needs exefs/ (main, sdk, subsdk0, subsdk1, "
                                 "rtld, decrypted) and romfs/."};
  }
  return r;
}

namespace {
nlohmann::ordered_json candidate_json(const Candidate& c) {
  nlohmann::ordered_json j;
  j["kind"] = c.kind;
  j["version"] = c.version;
  j["path"] = c.path;
  j["exefs"] = c.exefs;
  j["romfs"] = c.romfs;
  j["ok"] = c.ok;
  j["checks"] = nlohmann::ordered_json::array();
  for (const auto& k : c.checks) {
    nlohmann::ordered_json cj;
    cj["label"] = k.label;
    cj["ok"] = k.ok;
    j["checks"].push_back(std::move(cj));
  }
  return j;
}
}  // namespace

nlohmann::ordered_json to_json(const CheckRecord& r) {
  nlohmann::ordered_json j;
  j["path"] = r.path;
  j["exists"] = r.exists;
  j["errors"] = r.errors;
  j["candidates"] = nlohmann::ordered_json::array();
  for (const auto& c : r.candidates) j["candidates"].push_back(candidate_json(c));
  j["chosen"] = r.chosen ? candidate_json(*r.chosen) : nlohmann::ordered_json(nullptr);
  j["dlc_dir"] = r.dlc_dir ? nlohmann::ordered_json(*r.dlc_dir) : nlohmann::ordered_json(nullptr);
  j["dlc"] = r.dlc;
  return j;
}

std::variant<GameFilesState, std::string> game_files_state(const Config& config, const fs::path& install) {
  auto repo = paths::repo_root_or_error(config.repo_dir, install);
  if (auto* err = std::get_if<std::string>(&repo)) return *err;
  const fs::path& r = std::get<fs::path>(repo);
  const CheckRecord record = check_game_files(config.dump_dir, load_supported_builds(r));
  if (!record.chosen) {
    if (!paths::setting_path(config.dump_dir)) return std::string("Choose your game files first.");
    std::string errors;
    for (const auto& e : record.errors) errors += (errors.empty() ? "" : " ") + e;
    return "The game files at " + config.dump_dir + " are not usable: " + errors;
  }
  GameFilesState s;
  s.repository = r;
  s.exefs = fs::path(record.chosen->exefs);
  s.romfs = fs::path(record.chosen->romfs);
  s.work = paths::work_dir(config.game_dir, r, install);
  if (record.dlc_dir) s.dlc = fs::path(*record.dlc_dir);
  s.tools = paths::packaged_root(install);
  s.no_streamline = config.no_streamline;
  return s;
}

}  // namespace tsr_launcher::dump
