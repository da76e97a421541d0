#include "startup/title_defaults.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "config/log.h"
#include "config/settings.h"
#include "hid/players.h"
#include "kestrin/kestrin.h"
#include "patches/frame_rate.h"
#include "patches/render_plan.h"
#include "play/play.h"
#include "title/game_profile.h"
#include "title/runtime_environment.h"
#include "title/title_config.h"

namespace vexa::title {
namespace {

constexpr std::uint32_t kSplashPalette[7] = {0x0D1020, 0x2A3060, 0x0A0C19, 0xF3EEE2,
                                             0xB8B2C6, 0x9DEBFF, 0x318CAC};

bool equals(const char* a, const char* b) { return a && std::strcmp(a, b) == 0; }

// Sets the variable only when the environment has none of that name yet.
void env_default(const char* name, const char* value) { default_runtime_env(name, value); }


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
  hid::set_players_enabled(true);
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
  set_runtime_env("VELM_RI2_RESCALE_OUTPUT", plan.output_height >= 2160 ? "1" : "0");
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

void announce_selection(const Selection& s) {
  if (s.this_game) {
    play::set_title_names(kThisGameName, nullptr);
    return;
  }
  if (s.second_title) play::set_title_names(kSecondTitleName, kSecondTitleAlternativeName);
  kestrin::set_splash_palette(kSplashPalette);
}

void apply_title_defaults() {
  const Selection& s = selection();
  config::set("process", "program_id", program_id_text(running_program_id(s)).c_str());
  if (s.this_game) this_game_defaults();
  if (s.second_title) second_title_defaults();
  if (!s.this_game) config::set("nvn", "gob_switch1", "1");
  set_when_unset("nvn", "present_interval_hz", s.this_game ? "60" : "30");
  config::set("system", "language", "AmericanEnglish");
  if (!s.this_game)
    set_runtime_env("VEXA_TITLE_SUPPORTED_LANGUAGES",
                    "Japanese,BritishEnglish,French,German,Italian,Spanish,Chinese,Taiwanese,Korean,"
                    "SimplifiedChinese,TraditionalChinese");
  config::set("system", "region", "USA");
  const char* dump = std::getenv("VEXA_NVN_TRACE_DUMP_TEX");
  if (!dump)
    config::set("nvn", "trace_dump_tex", "texdump_f11");
  else if (!*dump || equals(dump, "off") || equals(dump, "-"))
    config::set("nvn", "trace_dump_tex", "");
}

}  // namespace vexa::title
