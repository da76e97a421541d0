#pragma once
// The built-in record of a supported title and the process-wide active
// profile that many components read without a lock.

#include <cstdint>

namespace vexa {

namespace title {
struct TitleConfig;
}
struct ControlsDefaults;
// Owned by the guest time step, test automation, play mode and the input
// area; the profile only carries pointers to them.
struct FrameStepSites;
struct ProbeOperations;
struct PlayHooks;
struct ButtonPrompts;

struct GameProfile {
  const char* key = "";
  const char* display_title = "";
  const char* long_title = "";
  const char* short_title = "";
  std::uint64_t program_id = 0;
  const char* display_version = "";
  std::uint64_t game_base = 0x7100000000ull;
  std::uint32_t supported_languages = 0;  // bit i: language i of the title language table
  std::uint8_t console_model = 0;         // 1: the newer console model
  std::uint32_t nvn_api_minor = 30;
  std::uint8_t host_movies = 0;
  std::uint8_t frame_gen_hudless_default = 0;
  std::int32_t present_interval_hz = 0;
  const char* executable_name = "";
  const char* setup_program_name = "";
  const char* launcher_settings_name = "";
  const char* settings_file_name = "";
  const char* shader_cache_file_name = "";
  const char* data_folder_name = "";
  const char* spare_text = "";
  void (*title_hook)(title::TitleConfig& config) = nullptr;
  const FrameStepSites* frame_step_sites = nullptr;
  const ProbeOperations* probe_operations = nullptr;
  const ControlsDefaults* input_record = nullptr;
  const PlayHooks* play_hooks = nullptr;
  const ButtonPrompts* button_prompts = nullptr;
};

// The record built into the runtime (the default title).
const GameProfile& game_profile();
// The mutable copy of the built-in record, made once per process with the
// built-in title hook and host movies on.
GameProfile* game_profile_copy();
const GameProfile* use_builtin_profile();
const GameProfile* use_profile_copy();

// Null while no profile is active.
const GameProfile* active_profile();
// What a component reads when no profile is active: empty texts, zero
// numbers, except the game base and the NVN API minor version.
const GameProfile& fallback_profile();
// The active profile, or the fallback record.
const GameProfile& profile_or_fallback();

// Fills a title configuration from the built-in record (not the active one).
void builtin_title_hook(title::TitleConfig& config);

}  // namespace vexa

namespace vexa::title {
// Once per process: the run's profile (the mutable copy with the input record
// attached) becomes the active profile. Called before runtime initialisation.
void prepare_run_profile();
}  // namespace vexa::title
