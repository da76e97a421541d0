// Reading the release service's answer: versions, the newest release and its
// package file.
#include <cctype>

#include "text/json_text.h"
#include "text/text.h"
#include "update/self_update.h"

namespace tsr_launcher::update {

using Json = nlohmann::ordered_json;

namespace {

// Release lists are shallow; anything deeper is not one.
constexpr std::size_t kMaxReleaseDepth = 16;

std::string text_of(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string strip_v(std::string s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == 'v' || s[i] == 'V')) ++i;
  return s.substr(i);
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

Json read_release(const Json& r, const std::string& repo) {
  const std::string tag = text_of(r, "tag_name");
  const std::string title = text_of(r, "name");
  std::string notes = text_of(r, "body");
  for (std::size_t at; (at = notes.find("\r\n")) != std::string::npos;) notes.replace(at, 2, "\n");
  const std::string repo_name = repo.substr(repo.find_last_of('/') == std::string::npos ? 0 : repo.find_last_of('/') + 1);

  Json release;
  release["version"] = strip_v(tag);
  release["name"] = title.empty() ? tag : title;
  release["notes"] = notes;
  release["page"] = text_of(r, "html_url");
  std::string asset_name, asset_url, sha;
  std::uint64_t size = 0;
  auto assets = r.find("assets");
  if (assets != r.end() && assets->is_array()) {
    for (const Json& a : *assets) {
      const std::string name = text_of(a, "name");
      if (!a.is_object() || !a.contains("name") || !a["name"].is_string()) continue;
      const bool zip = name.size() >= 4 && name.compare(name.size() - 4, 4, ".zip") == 0;
      if (!zip || name.find("-src") != std::string::npos) continue;
      if (!starts_with(name, repo_name + "-") && !starts_with(name, "ZM4-package-dist-")) continue;
      asset_name = name;
      asset_url = text_of(a, "browser_download_url");
      if (a.contains("size") && a["size"].is_number_unsigned()) size = a["size"].get<std::uint64_t>();
      const std::string digest = text_of(a, "digest");
      if (digest.size() >= 7 && starts_with(digest, "sha256:")) {
        sha = digest.substr(7);
        for (char& c : sha) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
      break;
    }
  }
  release["asset_name"] = asset_name;
  release["asset_url"] = asset_url;
  release["size"] = size;
  release["sha256"] = sha;
  return release;
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  std::string s(text::trim(text));
  s = strip_v(s);
  std::uint64_t parts[3] = {0, 0, 0};
  bool valid[3] = {false, false, false};
  std::size_t start = 0;
  for (int i = 0; i < 3 && start <= s.size(); ++i) {
    std::size_t end = s.find('.', start);
    if (end == std::string::npos) end = s.size();
    const std::string piece = s.substr(start, end - start);
    std::size_t digits = 0;
    while (digits < piece.size() && std::isdigit(static_cast<unsigned char>(piece[digits]))) ++digits;
    if (digits > 0) {
      std::uint64_t v = 0;
      bool fits = true;
      for (std::size_t k = 0; k < digits; ++k) {
        const std::uint64_t d = static_cast<std::uint64_t>(piece[k] - '0');
        if (v > (UINT64_MAX - d) / 10) {
          fits = false;
          break;
        }
        v = v * 10 + d;
      }
      if (fits) {
        parts[i] = v;
        valid[i] = true;
      }
    }
    if (end == s.size()) break;
    start = end + 1;
  }
  if (!valid[0]) return std::nullopt;
  return Version{parts[0], valid[1] ? parts[1] : 0, valid[2] ? parts[2] : 0};
}

bool usable_asset_name(std::string_view name) {
  if (name.size() <= 4 || name.substr(name.size() - 4) != ".zip") return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

std::variant<Json, std::string> releases_from_answer(const std::string& answer, const std::string& repo,
                                                      const std::string& current) {
  const text::ParsedJson parsed = text::parse_json(answer, kMaxReleaseDepth);
  if (!parsed.ok) return "GitHub sent an unexpected answer: " + parsed.error;
  const Json& list = parsed.value;
  Json chosen;
  bool have = false;
  if (list.is_array()) {
    for (const Json& element : list) {
      if (element.is_object() && element.contains("draft") && element["draft"].is_boolean() && element["draft"].get<bool>())
        continue;
      Json r = read_release(element, repo);
      const std::string v = r["version"].get<std::string>();
      if (v.empty()) continue;
      if (!have) {
        chosen = std::move(r);
        have = true;
        continue;
      }
      const auto candidate = parse_version(v);
      const auto best = parse_version(chosen["version"].get<std::string>());
      if (!candidate || (best && *best >= *candidate)) continue;
      chosen = std::move(r);
    }
    if (!have) return std::string("GitHub has no published releases yet.");
  } else if (list.is_object() && list.contains("tag_name") && list["tag_name"].is_string()) {
    chosen = read_release(list, repo);
  } else {
    return std::string("GitHub sent an unexpected release list.");
  }
  const auto mine = parse_version(current);
  const auto theirs = parse_version(chosen["version"].get<std::string>());
  Json record;
  record["current"] = current;
  record["latest"] = chosen;
  record["newer"] = mine && theirs && *theirs > *mine;
  return record;
}

}  // namespace tsr_launcher::update
