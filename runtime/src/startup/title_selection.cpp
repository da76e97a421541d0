#include "startup/title_selection.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/log.h"
#include "config/settings.h"
#include "startup/frame_rate.h"
#include "startup/game_profile.h"
#include "startup/render_plan.h"
#include "startup/title_config.h"
#include "startup/title_standins.h"

extern char** environ;

namespace vexa::title {
namespace {

Selection g_selection;
std::atomic<bool> g_this_game{false};

constexpr std::uint32_t kSplashPalette[7] = {0x0D1020, 0x2A3060, 0x0A0C19, 0xF3EEE2,
                                             0xB8B2C6, 0x9DEBFF, 0x318CAC};

constexpr const char* kBuildStamp = "kestrin-0.5.1-4-g48d8cef-dirty";

// The launcher sets these on every start; they say nothing about the run.
constexpr const char* kLauncherVariables[] = {
    "VEXA_INI",           "VEXA_AOC_DIR",          "VEXA_FS_ROMFS",
    "VEXA_FS_SAVE_DIR",   "VEXA_DLSS_HOT_FILE",    "VEXA_NVN_SHADER_CACHE",
    "VEXA_NVN_DUMP_MISSING", "VEXA_NVN_SKIP_FS_FILE", "VEXA_NVN_HOT_STATE_FILE",
};

bool equals(const char* a, const char* b) { return a && std::strcmp(a, b) == 0; }

// Sets the variable only when the environment has none of that name yet.
void env_default(const char* name, const char* value) {
  if (!std::getenv(name)) setenv(name, value, 0);
}

void set_when_unset(const char* section, const char* key, const std::string& value) {
  if (!config::has(section, key)) config::set(section, key, value.c_str());
}

std::uint64_t running_program_id(const Selection& s) {
  if (s.this_game) return kThisGameProgramId;
  if (s.second_title) return kSecondTitleProgramId;
  return game_profile().program_id;
}

void this_game_defaults() {
  set_when_unset("title", "name", kThisGameName);
  set_when_unset("title", "display_version", "1.3.3");
  set_when_unset("title", "save_owner_id", program_id_text(kThisGameProgramId));
  reload_config();
  plan_render_output();
  env_default("VEXA_RENDER_SCALE_CARD", "1");
  env_default("VEXA_FPS_CARD", "1");
  hid::set_multiplayer_title(1);
  apply_frame_rate();
  if (target_frame_rate() > 60 && config::get_bool("tsr", "fps_overlap", false)) {
    // The guest address of the frame's CPU/GPU sync point.
    const char* t = "710937da28";
    env_default("VELM_RI2_SYNC_LAG", t);
    env_default("VELM_RI2_NVN_UBO_SNAPSHOT", "1");
    env_default("VELM_RI2_EMBED_WRITE_WATCH", "1");
    env_default("VEXA_MEMORY_VAMM_WW_RUNS", "1");
    const char* timed = std::getenv("VELM_RI2_SYNC_LAG_TIMED");
    log::message(log::kWarn, "tsr",
                 "frame rate above 60 at start: one frame of CPU/GPU overlap (sync lag %s, timed waits %s, "
                 "uniform snapshot, write watch)",
                 t, timed && timed[0] == '1' ? "lagged" : "unlagged");
  }
  const RenderPlan& plan = render_plan();
  env_default("VEXA_NATIVE_OUTPUT", plan.native_output ? "1" : "0");
  env_default("VEXA_KESTRIN_SETTINGS",
              plan.native_output ? "resolution_setup=Res1X" : "resolution_setup=Res3_2X");
  env_default("VELM_RI2_RESCALE_AFTER_UPSCALE", plan.native_output ? "0" : "1");
  env_default("VELM_RI2_RESCALE_BLIT_NEAREST", "1");
  setenv("VELM_RI2_RESCALE_OUTPUT", plan.output_height >= 2160 ? "1" : "0", 1);
}

void second_title_defaults() {
  set_when_unset("title", "name", kSecondTitleName);
  set_when_unset("title", "display_version", "2.0.0");
  set_when_unset("title", "save_owner_id", program_id_text(kSecondTitleProgramId));
  set_when_unset("title", "account_save_size", "0xC14000");
  set_when_unset("title", "account_save_journal", "0xC14000");
  set_when_unset("title", "device_save_size", "0");
  set_when_unset("title", "device_save_journal", "0");
  reload_config();
}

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
    play::set_title_names(kThisGameName, nullptr);
  } else {
    if (s.second_title) play::set_title_names(kSecondTitleName, kSecondTitleAlternativeName);
    s.title_id = s.second_title ? kSecondTitleProgramId : game_profile().program_id;
    kestrin::set_splash_palette(kSplashPalette);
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

void apply_title_defaults() {
  const Selection& s = g_selection;
  config::set("process", "program_id", program_id_text(running_program_id(s)).c_str());
  if (s.this_game) this_game_defaults();
  if (s.second_title) second_title_defaults();
  if (!s.this_game) config::set("nvn", "gob_switch1", "1");
  set_when_unset("nvn", "present_interval_hz", s.this_game ? "60" : "30");
  config::set("system", "language", "AmericanEnglish");
  if (!s.this_game)
    setenv("VEXA_TITLE_SUPPORTED_LANGUAGES",
           "Japanese,BritishEnglish,French,German,Italian,Spanish,Chinese,Taiwanese,Korean,SimplifiedChinese,"
           "TraditionalChinese",
           1);
  config::set("system", "region", "USA");
  const char* dump = std::getenv("VEXA_NVN_TRACE_DUMP_TEX");
  if (!dump)
    config::set("nvn", "trace_dump_tex", "texdump_f11");
  else if (!*dump || equals(dump, "off") || equals(dump, "-"))
    config::set("nvn", "trace_dump_tex", "");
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
    if (launcher_own) continue;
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
