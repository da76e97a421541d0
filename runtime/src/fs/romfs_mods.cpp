// Mod set-up: which mods apply and in which order, and the merge of their
// RomFS trees and option layers into the game's tree.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "config/log.h"
#include "config/settings.h"
#include "fs/romfs_mods.h"

namespace vexa::services::fs {

namespace {

namespace stdfs = std::filesystem;

bool is_dir_following(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file_following(const std::string& path, std::uint64_t* size = nullptr) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (size) *size = static_cast<std::uint64_t>(st.st_size);
  return true;
}

// Names on this host are bytes; a name that is not UTF-8 cannot be stored.
bool utf8_name(const std::string& name) {
  std::size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(name.data());
  while (i < name.size()) {
    const unsigned char c = p[i];
    std::size_t len = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3
                                    : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    if (len == 0 || name.size() - i < len) return false;
    for (std::size_t k = 1; k < len; ++k)
      if ((p[i + k] & 0xC0) != 0x80) return false;
    if (len == 3 && c == 0xED && p[i + 1] > 0x9F) return false;  // surrogates
    if (len == 3 && c == 0xE0 && p[i + 1] < 0xA0) return false;
    if (len == 4 && c == 0xF0 && p[i + 1] < 0x90) return false;
    if (len == 4 && c == 0xF4 && p[i + 1] > 0x8F) return false;
    i += len;
  }
  return true;
}

std::string program_id_text() {
  std::int64_t id = 0;
  if (config::has("process", "program_id"))
    id = config::get_int("process", "program_id", 0);
  else
    id = config::get_int("title", "program_id", 0);
  if (id == 0) return {};
  char buf[20];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(id));
  return buf;
}

const char* shown(const RomfsNode& node) { return node.path.empty() ? "/" : node.path.c_str(); }

// Records below one .ard folder; links to folders are not entered. Returns
// the number of keys that were new.
std::size_t collect_records(const std::string& ard, std::map<std::string, std::string>& records) {
  std::size_t added = 0;
  std::error_code ec;
  stdfs::recursive_directory_iterator it(ard, stdfs::directory_options::none, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const stdfs::path& p = it->path();
    if (!is_file_following(p.string())) continue;
    const std::string key = RecordKey(p.lexically_relative(ard).string());
    if (key.empty()) continue;
    if (records.insert_or_assign(key, ToLongPath(p.string())).second) ++added;
  }
  return added;
}

// A safe layer path stays inside its mod folder.
bool layer_path_safe(const std::string& path) {
  if (path.empty() || path[0] == '/' || path[0] == '\\') return false;
  if (path.find(':') != std::string::npos || path.find('\0') != std::string::npos) return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t sep = path.find_first_of("/\\", start);
    const bool last = sep == std::string::npos;
    if (last) sep = path.size();
    const std::string part = path.substr(start, sep - start);
    if (part.empty()) return last && start == path.size() && start > 0;  // one trailing separator
    if (part == "." || part == "..") return false;
    if (last) return true;
    start = sep + 1;
  }
  return true;
}

// The layer folder, each component examined without following links: a
// linked folder anywhere along the path leaves the mod folder.
bool layer_folder_ok(const std::string& mod_folder, const std::string& layer, std::string* folder) {
  std::string at = mod_folder;
  std::size_t start = 0;
  while (start < layer.size()) {
    std::size_t sep = layer.find_first_of("/\\", start);
    if (sep == std::string::npos) sep = layer.size();
    at += "/" + layer.substr(start, sep - start);
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    start = sep + 1;
  }
  *folder = at;
  return true;
}

}  // namespace

std::string RecordKey(const std::string& relative_path) {
  if (relative_path.size() <= 4 || relative_path.compare(relative_path.size() - 4, 4, ".rec") != 0) return {};
  if (!utf8_name(relative_path)) return {};
  std::string key = relative_path.substr(0, relative_path.size() - 4);
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // "x/.rec": a file named only ".rec" in a sub-folder gives no key either.
  const std::size_t slash = relative_path.rfind('/');
  if (slash != std::string::npos && relative_path.size() - slash - 1 <= 4) return {};
  return key;
}

std::vector<std::string> ReadModList(const char* key) {
  std::vector<std::string> out;
  const std::string text = config::get_string("mods", key, "");
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    std::size_t a = start, b = comma;
    while (a < b && (text[a] == ' ' || text[a] == '\t')) ++a;
    while (b > a && (text[b - 1] == ' ' || text[b - 1] == '\t')) --b;
    if (b > a) out.push_back(text.substr(a, b - a));
    start = comma + 1;
  }
  return out;
}

std::map<std::string, std::vector<std::string>> ReadOptionLayers(const std::string& mods_folder) {
  std::map<std::string, std::vector<std::string>> out;
  const std::string file = ToLongPath(mods_folder + "/.mod_layers.tsv");
  if (!is_file_following(file)) return out;
  std::ifstream in(file, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#' || line[0] == '\t') continue;
    const std::size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const std::string mod = line.substr(0, tab), path = line.substr(tab + 1);
    if (!layer_path_safe(path)) {
      log::message(log::kWarn, "mods", "mods: ignoring unsafe option layer path %s for %s", path.c_str(), mod.c_str());
      continue;
    }
    out[mod].push_back(path);
  }
  return out;
}

bool ApplyOptionLayers(const std::map<std::string, std::vector<std::string>>& layers, const std::string& mod,
                       const std::string& mod_folder, RomfsNode& root, ModStats& stats,
                       std::map<std::string, std::string>& records) {
  const auto it = layers.find(mod);
  if (it == layers.end()) return false;
  for (const std::string& layer : it->second) {
    std::string folder;
    if (!layer_folder_ok(mod_folder, layer, &folder)) {
      log::message(log::kWarn, "mods", "mods: %s: option layer %s missing or invalid: skipped", mod.c_str(),
                   layer.c_str());
      continue;
    }
    const std::string romfs = folder + "/romfs";
    MergeModFolder(root, is_dir_following(romfs) ? romfs : folder, stats);
    if (is_dir_following(folder + "/.ard")) collect_records(folder + "/.ard", records);
  }
  return true;
}

void MergeModFolder(RomfsNode& folder, const std::string& host_folder, ModStats& stats) {
  const char* mod = stats.mod.c_str();
  DIR* dir = ::opendir(host_folder.c_str());
  if (!dir) {
    log::message(log::kWarn, "mods", "mod %s: cannot read %s", mod, host_folder.c_str());
    return;
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : names) {
    // Names and paths a RomFS cannot hold are refused like unusable names;
    // the path limit also bounds the depth of the merge.
    if (name.empty() || name.size() > 255 || folder.path.size() + 1 + name.size() > 0x300 || !utf8_name(name)) {
      log::message(log::kWarn, "mods", "mod %s: cannot use a file name under %s", mod, shown(folder));
      continue;
    }
    const std::string path = folder.path + "/" + name;
    const std::string host = host_folder + "/" + name;
    struct stat st {};
    if (::lstat(host.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) {
      log::message(log::kWarn, "mods", "mod %s: skipping %s (a symbolic link or unreadable)", mod, path.c_str());
      continue;
    }
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) continue;
    auto child = std::find_if(folder.children.begin(), folder.children.end(),
                              [&](const RomfsNode& n) { return n.name == name; });
    if (S_ISREG(st.st_mode)) {
      if (child != folder.children.end() && child->is_dir) {
        log::message(log::kWarn, "mods", "mod %s: %s is a folder in the game and a file in the mod: skipped", mod,
                     path.c_str());
        continue;
      }
      const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
      if (child != folder.children.end()) {
        child->host_path = ToLongPath(host);
        child->size = size;
        child->source_offset = 0;
        child->from_memory = 0;
        ++stats.replaced;
      } else {
        RomfsNode node;
        node.name = name;
        node.path = path;
        node.host_path = ToLongPath(host);
        node.size = size;
        folder.children.push_back(std::move(node));
        ++stats.added;
      }
      ++stats.files;
    } else if (child == folder.children.end()) {
      RomfsNode node;
      node.name = name;
      node.path = path;
      node.host_path = ToLongPath(host);
      node.is_dir = 1;
      folder.children.push_back(std::move(node));
      MergeModFolder(folder.children.back(), host, stats);
    } else if (!child->is_dir) {
      log::message(log::kWarn, "mods", "mod %s: %s is a file in the game and a folder in the mod: skipped", mod,
                   path.c_str());
    } else {
      MergeModFolder(*child, host, stats);
    }
  }
}

void SetUpMods(ModSet& out, RomfsNode& root, const std::string& host_folder) {
  out = ModSet{};
  // Mods apply to the game's own RomFS only, never to add-on content.
  std::error_code ec;
  const stdfs::path romfs = stdfs::absolute(config::get_string("fs", "romfs", "game/romfs"), ec);
  if (ec) return;
  struct stat a {}, b {};
  if (::stat(romfs.c_str(), &a) != 0 || ::stat(host_folder.c_str(), &b) != 0 || a.st_dev != b.st_dev ||
      a.st_ino != b.st_ino)
    return;
  const std::string mods = config::get_string("fs", "mods", "mods");
  if (mods.empty()) return;
  if (!is_dir_following(mods)) {
    log::message(log::kInfo, "mods", "mods: no folder at %s", mods.c_str());
    return;
  }
  std::vector<std::string> found;
  if (DIR* dir = ::opendir(mods.c_str())) {
    while (const dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      if (name.empty() || name[0] == '.' || !utf8_name(name)) continue;
      struct stat st {};
      if (::lstat((mods + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) found.push_back(name);
    }
    ::closedir(dir);
  }
  if (found.empty()) {
    log::message(log::kInfo, "mods", "mods: %s is empty", mods.c_str());
    return;
  }
  std::sort(found.begin(), found.end());
  const std::vector<std::string> order = ReadModList("order");
  const std::vector<std::string> disabled = ReadModList("disabled");
  const std::vector<std::string> pending = ReadModList("pending_rebuild");
  const auto layers = ReadOptionLayers(mods);
  auto has = [](const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
  };
  std::vector<std::string> priority;
  for (const std::string& name : order)
    if (has(found, name) && !has(priority, name)) priority.push_back(name);
  for (const std::string& name : found)
    if (!has(priority, name)) priority.push_back(name);

  const std::string program_id = program_id_text();
  unsigned enabled = 0, off = 0;
  for (auto it = priority.rbegin(); it != priority.rend(); ++it) {
    const std::string& name = *it;
    if (has(disabled, name)) {
      log::message(log::kInfo, "mods", "mods: %s: disabled", name.c_str());
      ++off;
      continue;
    }
    if (has(pending, name)) {
      log::message(log::kWarn, "mods", "mods: %s held off until Set up rebuilds code patches", name.c_str());
      ++off;
      continue;
    }
    const std::string mod_folder = mods + "/" + name;
    std::string tree;
    std::vector<std::string> places = {mod_folder + "/romfs"};
    if (!program_id.empty()) {
      places.push_back(mod_folder + "/atmosphere/contents/" + program_id + "/romfs");
      places.push_back(mod_folder + "/contents/" + program_id + "/romfs");
      places.push_back(mod_folder + "/" + program_id + "/romfs");
    }
    for (const std::string& place : places)
      if (is_dir_following(place)) {
        tree = place;
        break;
      }
    ModStats stats{name, 0, 0, 0};
    if (!tree.empty()) MergeModFolder(root, tree, stats);
    const bool layered = ApplyOptionLayers(layers, name, mod_folder, root, stats, out.records);
    if (tree.empty() && !layered) {
      log::message(log::kWarn, "mods", "mods: %s has no romfs folder: skipped", name.c_str());
      continue;
    }
    const std::string ard = mod_folder + "/.ard";
    bool has_slice = false;
    std::uint64_t tail_base = 0;
    if (is_dir_following(ard)) {
      const std::size_t added = collect_records(ard, out.records);
      log::message(log::kInfo, "mods", "mods: %s: %zu archive record(s)", name.c_str(), added);
      std::uint64_t size = 0;
      if (is_file_following(ard + "/append.bin", &size) && size > 0) {
        tail_base = out.appended_bytes;
        has_slice = true;
        out.tail_slices.push_back({ToLongPath(ard + "/append.bin"), tail_base, size, name});
        out.appended_bytes += size;
        log::message(log::kInfo, "mods", "mods: %s: %llu byte(s) appended after the archive (+0x%llx)", name.c_str(),
                     static_cast<unsigned long long>(size), static_cast<unsigned long long>(tail_base));
      }
    }
    if (!tree.empty() && is_file_following(tree + "/tq6.arh"))
      out.header_candidates.push_back({ToLongPath(tree + "/tq6.arh"), tail_base, has_slice, name});
    log::message(log::kInfo, "mods", "mods: %s: %u file(s), %u replaced, %u added", name.c_str(), stats.files,
                 stats.replaced, stats.added);
    ++enabled;
  }
  log::message(log::kInfo, "mods", "mods: %u enabled, %u disabled, %u named in [mods] order", enabled, off,
               static_cast<unsigned>(order.size()));
  if (!out.records.empty())
    log::message(log::kInfo, "mods", "mods: %zu archive record(s) from .ard folders", out.records.size());
}

}  // namespace vexa::services::fs
