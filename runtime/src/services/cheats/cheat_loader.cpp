// Runtime cheats: which cheats of the enabled mods load for this build, and
// their lifecycle across play sessions and presented frames.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>

#include "config/log.h"
#include "config/settings.h"
#include "hid/input_source.h"
#include "kernel/address_space.h"
#include "loader/module_events.h"
#include "services/cheats/cheats.h"
#include "title/title_config.h"

namespace vexa::cheats {
namespace {

namespace fs = std::filesystem;

std::string program_id_hex_text() {
  char buf[20];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(title::program_id()));
  return buf;
}

struct CheatState {
  std::mutex mutex;
  std::string build_id;
  std::uint64_t text_end = 0;
  std::uint64_t base = 0;
  bool pending = false;
  bool loaded = false;
  std::vector<CheatEntry> entries;
  CheatContext context;
};

CheatState& state() {
  static CheatState* s = new CheatState;  // lives until the process exits
  return *s;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool all_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// A plain file or folder, never a link.
bool is_plain(const fs::path& p, fs::file_type type) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(p, ec);
  return !ec && st.type() == type;
}

std::map<std::string, std::vector<std::string>> read_enabled(const fs::path& mods) {
  std::map<std::string, std::vector<std::string>> out;
  const fs::path file = mods / ".cheats_enabled.tsv";
  if (!is_plain(file, fs::file_type::regular)) return out;
  std::ifstream in(file, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#' || line[0] == '\t') continue;
    const std::size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const std::string_view mod = trim(std::string_view(line).substr(0, tab));
    const std::string_view name = trim(std::string_view(line).substr(tab + 1));
    if (mod.empty() || name.empty()) continue;
    out[std::string(mod)].emplace_back(name);
  }
  return out;
}

// Build id and text end from the header of the ExeFS "main"; empty/0 when
// it cannot be read.
void read_exefs_main(std::string* build_id, std::uint64_t* text_end) {
  build_id->clear();
  *text_end = 0;
  const std::string exefs = config::get_string("fs", "exefs", "");
  if (exefs.empty()) return;
  const fs::path main = fs::path(exefs) / "main";
  if (!is_plain(main, fs::file_type::regular)) return;
  std::ifstream in(main, std::ios::binary);
  unsigned char h[96];
  if (!in.read(reinterpret_cast<char*>(h), sizeof h) || std::memcmp(h, "NSO0", 4) != 0) return;
  static const char* digits = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) {
    build_id->push_back(digits[h[0x40 + i] >> 4]);
    build_id->push_back(digits[h[0x40 + i] & 15]);
  }
  auto u32 = [&](int at) {
    return std::uint64_t{h[at]} | std::uint64_t{h[at + 1]} << 8 | std::uint64_t{h[at + 2]} << 16 |
           std::uint64_t{h[at + 3]} << 24;
  };
  *text_end = u32(0x14) + u32(0x18);
}

bool stem_matches(const fs::path& file, const std::string& build_id) {
  const std::string stem = lower(trim(file.stem().string()));
  if (stem.size() < 16 || !all_hex(stem)) return false;
  if (build_id.empty()) return true;
  const std::string id = lower(trim(build_id));
  return id.size() == 64 && id.compare(0, stem.size(), stem) == 0 && stem.size() <= 64;
}

std::vector<fs::path> cheat_files(const fs::path& folder, const std::string& build_id) {
  std::vector<fs::path> files;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  // A listing that fails part-way keeps what it has read so far.
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (!is_plain(p, fs::file_type::regular)) continue;
    const std::string name = p.filename().string();
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || lower(name.substr(dot)) != ".txt") continue;
    if (stem_matches(p, build_id)) files.push_back(p);
  }
  std::sort(files.begin(), files.end());
  return files;
}

void load(CheatState& s, std::uint64_t base) {
  const std::string mods_setting = config::get_string("fs", "mods", "");
  if (mods_setting.empty()) return;
  std::string build_id;
  std::uint64_t text_end = 0;
  read_exefs_main(&build_id, &text_end);
  if (build_id.empty()) build_id = s.build_id;
  if (text_end == 0) text_end = s.text_end;
  const std::uint64_t alias = mem::alias_base();
  const std::vector<std::string> disabled = split_list(config::get_string("mods", "disabled", ""));
  const std::vector<std::string> pending = split_list(config::get_string("mods", "pending_rebuild", ""));
  s.context = {base ? base : 0x7100000000ull, 0x7800000000ull, alias};
  s.entries.clear();
  s.pending = false;
  s.loaded = true;

  const fs::path mods(mods_setting);
  std::error_code ec;
  if (!fs::is_directory(mods, ec)) return;
  auto listed = [](const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
  };
  for (const auto& [mod, names] : read_enabled(mods)) {
    if (listed(disabled, mod)) continue;
    if (listed(pending, mod)) {
      log::message(log::kWarn, "cheats", "cheats: %s held off until Set up rebuilds code patches", mod.c_str());
      continue;
    }
    const fs::path folder = mods / mod;
    if (!fs::is_directory(folder, ec)) continue;
    std::set<fs::path> seen;
    const std::string program_id = program_id_hex_text();
    const fs::path candidates[] = {folder / "cheats", folder / "atmosphere" / "contents" / program_id / "cheats",
                                   folder / "contents" / program_id / "cheats", folder / program_id / "cheats"};
    for (const fs::path& dir : candidates) {
      if (!fs::is_directory(dir, ec)) continue;
      for (const fs::path& file : cheat_files(dir, build_id)) {
        const fs::path canonical = fs::weakly_canonical(file, ec);
        if (ec || !seen.insert(canonical).second) continue;
        std::ifstream in(file, std::ios::binary);
        if (!in) continue;
        std::ostringstream text;
        text << in.rdbuf();
        for (CheatEntry& e : parse_cheat_text(text.str(), mod, names, text_end)) s.entries.push_back(std::move(e));
      }
    }
  }
  if (!s.entries.empty())
    log::message(log::kInfo, "cheats", "loaded %zu active runtime cheat(s) from %s (text_end=0x%llx)",
                 s.entries.size(), mods_setting.c_str(), static_cast<unsigned long long>(text_end));
}

}  // namespace

void note_main_module(const std::string& build_id_hex, std::uint64_t text_end) {
  CheatState& s = state();
  std::lock_guard lock(s.mutex);
  s.build_id = lower(build_id_hex);
  s.text_end = text_end;
}

void on_play_start(std::uint64_t base) {
  CheatState& s = state();
  std::lock_guard lock(s.mutex);
  s.base = base;
  s.pending = true;
  s.loaded = false;
  s.entries.clear();
  if (!s.build_id.empty() && s.text_end != 0) load(s, base);
}

void on_present() {
  {
    CheatState& s = state();
    std::lock_guard lock(s.mutex);
    if (s.pending && !s.loaded) load(s, s.base);
  }
  std::uint64_t keys = 0;
  if (std::shared_ptr<hid::InputSource> source = hid::active_input_source()) {
    auto frame = std::make_unique<hid::InputFrame>();
    source->poll(*frame);
    for (const hid::PadState& pad : frame->pads)
      if (pad.connected) keys |= pad.buttons;
  }
  run_all(keys);
}

void run_all(std::uint64_t keys) {
  CheatState& s = state();
  std::lock_guard lock(s.mutex);
  for (const CheatEntry& e : s.entries) run_cheat(e, s.context, keys);
}

void unload() {
  CheatState& s = state();
  std::lock_guard lock(s.mutex);
  s.entries.clear();
  s.loaded = false;
}

void install() { loader::set_main_module_listener(&note_main_module); }

std::vector<CheatEntry> loaded_entries() {
  CheatState& s = state();
  std::lock_guard lock(s.mutex);
  return s.entries;
}

}  // namespace vexa::cheats
