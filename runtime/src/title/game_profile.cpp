#include "title/game_profile.h"

#include <atomic>

#include "title/controls_defaults.h"
#include "title/title_config.h"

namespace vexa {
namespace {

constexpr GameProfile make_builtin() {
  GameProfile p;
  p.key = "zm4ns2";
  p.display_title = "Zephyr Marches";
  p.long_title = "Zephyr Marches: Northern Sky";
  p.short_title = "Zephyr Marches";
  p.program_id = 0x0100A7F01C4E2000ull;
  p.display_version = "0";
  p.game_base = 0x7100000000ull;
  p.supported_languages = 0x1F0BF;
  p.console_model = 1;
  p.nvn_api_minor = 30;
  p.host_movies = 1;
  p.frame_gen_hudless_default = 0;
  p.present_interval_hz = 0;
  p.executable_name = "zm4ns2.exe";
  p.setup_program_name = "zm4ns2_setup.exe";
  p.launcher_settings_name = "zm4ns2_launcher.ini";
  p.settings_file_name = "zm4ns2.ini";
  p.shader_cache_file_name = "shader_cache.zm4ns2shc";
  p.data_folder_name = "zephyr";
  p.spare_text = "";
  return p;
}

constexpr GameProfile kBuiltin = make_builtin();
constexpr GameProfile kFallback{};

GameProfile g_run;
std::atomic<const GameProfile*> g_active{nullptr};

}  // namespace

const GameProfile& game_profile() { return kBuiltin; }

GameProfile* game_profile_copy() {
  static GameProfile* copy = [] {
    static GameProfile p = kBuiltin;
    p.title_hook = &builtin_title_hook;
    p.host_movies = 1;
    return &p;
  }();
  return copy;
}

const GameProfile* use_builtin_profile() {
  g_active.store(&kBuiltin);
  return &kBuiltin;
}

const GameProfile* use_profile_copy() {
  GameProfile* copy = game_profile_copy();
  g_active.store(copy);
  return copy;
}

const GameProfile* active_profile() { return g_active.load(std::memory_order_acquire); }

const GameProfile& fallback_profile() { return kFallback; }

const GameProfile& profile_or_fallback() {
  const GameProfile* p = active_profile();
  return p ? *p : kFallback;
}

void builtin_title_hook(title::TitleConfig& c) {
  c.program_id = kBuiltin.program_id;
  c.name = kBuiltin.display_title;
  c.display_version = kBuiltin.display_version;
  c.supported_languages = kBuiltin.supported_languages;
  c.account_save_size = 0x4000000;
  c.account_save_journal = 0x4000000;
  c.device_save_size = 0x4000000;
  c.device_save_journal = 0x4000000;
  c.main_thread_stack = 0x100000;
  c.main_thread_priority = 44;
  c.main_thread_core = 0;
  c.system_resource_size = 0;
  c.firmware = "20.0.0";
  c.user_nickname = "Player";
  c.user_id[0] = 1;
  c.user_id[1] = 0x5A4D344E53325263ull;
}

}  // namespace vexa

namespace vexa::title {

void prepare_run_profile() {
  static const bool done = [] {
    install_controls_defaults();
    g_run = *game_profile_copy();
    g_run.input_record = &controls_defaults();
    g_active.store(&g_run, std::memory_order_release);
    return true;
  }();
  (void)done;
}

}  // namespace vexa::title
