#pragma once
// Runtime cheats: the cheat lists of the enabled mods, loaded for the running
// build and run once per presented frame by the cheat machine.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::cheats {

struct CheatEntry {
  std::string mod;
  std::string name;
  std::vector<std::uint32_t> words;
};

struct CheatContext {
  std::uint64_t main_base = 0x7100000000ull;
  std::uint64_t heap_base = 0x7800000000ull;
  std::uint64_t alias_base = 0;
};

// One run of the entry's program; allocates nothing, bounded in steps.
void run_cheat(const CheatEntry& entry, const CheatContext& context, std::uint64_t keys);
// Only guest memory the region map describes, with the access needed; a
// refused write is dropped (the first one of the process is logged).
void guest_write(std::uint64_t address, unsigned width, std::uint64_t value);
bool guest_read(std::uint64_t address, unsigned width, std::uint64_t* value);

// Cheats of `mod` named in `enabled`; code patches (static writes below a
// non-zero text end) are dropped.
std::vector<CheatEntry> parse_cheat_text(std::string_view text, const std::string& mod,
                                         const std::vector<std::string>& enabled, std::uint64_t text_end);

// Cut at ",", trimmed, empties dropped, order kept.
std::vector<std::string> split_list(std::string_view text);

void note_main_module(const std::string& build_id_hex, std::uint64_t text_end);
void on_play_start(std::uint64_t base);
void on_present();
void run_all(std::uint64_t keys);
void unload();
// Registers note_main_module with the module loader.
void install();

// Test view of the loaded entries (a copy, under the lock).
std::vector<CheatEntry> loaded_entries();

}  // namespace vexa::cheats
