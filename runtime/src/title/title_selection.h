#pragma once
// Which of the supported titles runs (--game or ZM4_GAME), and the settings
// and environment defaults each title places before the guest starts.

#include <cstdint>
#include <string>

namespace vexa::title {

inline constexpr const char* kThisGameKey = "tsr";
inline constexpr const char* kSecondTitleKey = "orra";
inline constexpr const char* kThisGameName = "Tarnwick Skyrun";
inline constexpr std::uint64_t kThisGameProgramId = 0x01004F9013A6C000ull;
inline constexpr const char* kSecondTitleName = "Orra's Lantern";
inline constexpr const char* kSecondTitleAlternativeName = "Orra";
inline constexpr std::uint64_t kSecondTitleProgramId = 0x0100D1C00B8E4000ull;

struct Selection {
  std::string window_title;  // empty: the profile's display title
  bool this_game = false;
  bool second_title = false;
  std::uint64_t title_id = 0;  // the title identity handed to the Kestrin renderer
};

// Scans argv (after the program name) for "--game KEY" and reads ZM4_GAME;
// publishes the selection. Called once, on the start-up thread.
Selection select_title(int argc, char** argv);
// The published selection (a default one before select_title).
const Selection& selection();
// The this-game flag, read without a lock by the per-title patches.
bool is_this_game();
// The active profile's display title ("" without one).
const char* profile_display_title();
// "0x" and 16 hexadecimal digits.
std::string program_id_text(std::uint64_t id);

// The default title only, while its patch set is armed: build stamp, launch
// switches and the NVN defaults of its mirror path. Returns [zm4] fps.
std::int64_t apply_default_title_extras();
// Stores the value only when the settings store has no such key.
void set_when_unset(const char* section, const char* key, const std::string& value);

// Every VEXA_ variable of the environment except the launcher's own and the
// runtime's own, as "NAME=value" separated by single blanks, in environment
// order.
std::string launch_switches();

}  // namespace vexa::title
