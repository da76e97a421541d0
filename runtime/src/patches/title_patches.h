#pragma once
// Per-title patch sets: the hooks, host replacements, guest writes and
// background threads each supported title needs, armed once before the
// modules are linked.

#include <cstdint>
#include <string>
#include <vector>

namespace vexa::patches {

enum class Title : std::uint8_t { kDefault, kThisGame, kSecond };

struct ModuleBases {
  std::uint64_t main = 0, sdk = 0, rtld = 0;
};

// Arms the running title's set at the guest modules' bases.
void arm_title_patches(bool this_game, const ModuleBases& bases);
// The same for an explicit title and bases.
void arm_patch_set(Title title, const ModuleBases& bases);

// TSR_POKE: "offset=value" items (hexadecimal, optional 0x), comma-separated.
struct Poke {
  std::uint64_t offset = 0;
  std::uint32_t value = 0;
};
std::vector<Poke> parse_pokes(const std::string& text);
// Pokes main+offset for each item; targets outside the main module's image
// are refused.
void apply_pokes(const std::string& text);

// This game's display patches (inline hooks on main's sizes and caps).
void arm_tsr_display_patches(std::uint64_t main);
// TSR_OUT_SCALE above 0: the DLSS output scale hook; false when not armed.
bool arm_dlss_output_scale(std::uint64_t main);
// Watches the game's screen object for about 40 seconds (detached).
void start_screen_object_thread();

}  // namespace vexa::patches
