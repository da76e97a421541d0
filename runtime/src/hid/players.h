#pragma once
// Player seats: which player slot (0-7, shown as players 1-8) each connected
// gamepad drives and which one the keyboard and mouse drive, from the
// [players] section of vexa.ini. One process-wide state under one mutex.

#include <cstdint>
#include <string>

namespace vexa::hid {

inline constexpr int kMaxGamepads = 16;
inline constexpr int kPlayerSlots = 8;

struct GamepadEntry {
  std::int32_t id = 0;
  std::string name;
};

struct PlayerAssignment {
  std::uint8_t multi = 0;
  std::int32_t keyboard_slot = 0;  // -1: the keyboard drives no player
  std::int32_t slots[kMaxGamepads] = {};  // per listed gamepad, -1 for none
  std::uint8_t occupied[kPlayerSlots] = {};
};

struct PlayersView {
  std::uint8_t enabled = 0;
  std::uint8_t multi = 0;
  std::int32_t keyboard = 0;
  struct Slot {
    char setting[96];
    char gamepad[96];
  } slots[kPlayerSlots] = {};
  std::int32_t gamepad_count = 0;
  struct Pad {
    char name[96];
    std::int32_t slot;
  } gamepads[kMaxGamepads] = {};
};

// has_input: one flag per entry. count above 16 counts as 16.
void assign_players(const GamepadEntry* gamepads, std::int32_t count, const bool* has_input, PlayerAssignment* out);
std::int32_t player_of_gamepad(std::int32_t id);
void players_view(PlayersView* out);
void set_players_mode(bool multi);
void set_keyboard_player(std::int32_t player);
void set_player_device(std::int32_t slot, const std::string& name);
void set_players_enabled(bool on);
bool players_enabled();

}  // namespace vexa::hid

namespace vexa::hid::detail {
// Forgets the settings and every claim; the next call reads vexa.ini again.
void reset_players();
}  // namespace vexa::hid::detail
