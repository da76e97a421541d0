#include "title/title_selection.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/log.h"
#include "config/settings.h"
#include "title/game_profile.h"
#include "title/runtime_environment.h"

extern char** environ;

namespace vexa::title {
namespace {

Selection g_selection;
std::atomic<bool> g_this_game{false};

constexpr const char* kBuildStamp = "kestrin-0.5.1-4-g48d8cef-dirty";

// The launcher sets these on every start; they say nothing about the run.
constexpr const char* kLauncherVariables[] = {
    "VEXA_INI",           "VEXA_AOC_DIR",          "VEXA_FS_ROMFS",
    "VEXA_FS_SAVE_DIR",   "VEXA_DLSS_HOT_FILE",    "VEXA_NVN_SHADER_CACHE",
    "VEXA_NVN_DUMP_MISSING", "VEXA_NVN_SKIP_FS_FILE", "VEXA_NVN_HOT_STATE_FILE",
};

bool equals(const char* a, const char* b) { return a && std::strcmp(a, b) == 0; }


}  // namespace

Selection select_title(int argc, char** argv) {
  Selection s;
  for (int i = 1; i + 1 < argc; ++i) {
    if (!equals(argv[i], "--game")) continue;
    if (equals(argv[i + 1], kSecondTitleKey)) s.second_title = true;
    if (equals(argv[i + 1], kThisGameKey)) s.this_game = true;
  }
  const char* env = std::getenv("ZM4_GAME");
  if (equals(env, kSecondTitleKey)) s.second_title = true;
  if (equals(env, kThisGameKey)) s.this_game = true;

  if (s.second_title) s.window_title = kSecondTitleName;
  if (s.this_game) {
    s.window_title = kThisGameName;
    s.second_title = false;
    s.title_id = kThisGameProgramId;
  } else {
    s.title_id = s.second_title ? kSecondTitleProgramId : game_profile().program_id;
  }
  g_selection = s;
  g_this_game.store(s.this_game);
  return s;
}

const Selection& selection() { return g_selection; }

bool is_this_game() { return g_this_game.load(std::memory_order_relaxed); }

const char* profile_display_title() {
  const char* t = profile_or_fallback().display_title;
  return t ? t : "";
}

std::string program_id_text(std::uint64_t id) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%016llX", static_cast<unsigned long long>(id));
  return buf;
}

void set_when_unset(const char* section, const char* key, const std::string& value) {
  if (!config::has(section, key)) config::set(section, key, value.c_str());
}

std::string launch_switches() {
  std::string out;
  for (char** e = environ; e && *e; ++e) {
    const char* entry = *e;
    if (std::strncmp(entry, "VEXA_", 5) != 0) continue;
    const char* eq = std::strchr(entry, '=');
    if (!eq) continue;
    const std::string name(entry, eq);
    bool launcher_own = false;
    for (const char* own : kLauncherVariables) launcher_own = launcher_own || name == own;
    // Values the runtime set for itself are no switch of the player's.
    if (launcher_own || is_runtime_env(name)) continue;
    if (!out.empty()) out.push_back(' ');
    out += entry;
  }
  return out;
}

std::int64_t apply_default_title_extras() {
  const std::int64_t fps = config::get_int("zm4", "fps", 0);
  log::message(log::kInfo, "zm4",
               "build stamp: %s media (end of stream is a separate output; the placeholder track ends with the "
               "picture)",
               kBuildStamp);
  const std::string switches = launch_switches();
  log::message(log::kInfo, "zm4", "launch switches: %s", switches.empty() ? "(none)" : switches.c_str());
  set_when_unset("nvn", "mirror_capture", "auto");
  set_when_unset("nvn", "snapshot_instances", "auto");
  set_when_unset("nvn", "present_ahead", "auto");
  set_when_unset("nvn", "mirror_gfx_storage_writeback", "0");
  log::message(log::kInfo, "zm4",
               "present_ahead = %s (auto = 1 while [nvn] mirror_capture is on, else 0; [nvn] present_ahead "
               "overrides this default)",
               config::get_string("nvn", "present_ahead", "").c_str());
  return fps;
}

}  // namespace vexa::title
