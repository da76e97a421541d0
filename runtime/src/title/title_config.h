#pragma once
// The running title's configuration as the system services see it: identity,
// languages, save sizes, main-thread parameters, console settings and the
// single user account.

#include <cstdint>
#include <string>

namespace vexa::title {

struct TitleConfig {
  std::uint64_t program_id = 0;
  std::string name;
  std::string display_version;
  std::uint64_t supported_languages = 0;  // bit i: language i of the table; wider bits kept as given
  std::uint64_t save_owner_id = 0;
  std::uint64_t account_save_size = 0;
  std::uint64_t account_save_journal = 0;
  std::uint64_t device_save_size = 0;
  std::uint64_t device_save_journal = 0;
  std::uint64_t cache_save_size = 0;
  std::uint64_t cache_save_journal = 0;
  std::uint64_t main_thread_stack = 0x100000;
  std::int32_t main_thread_priority = 44;
  std::int32_t main_thread_core = 0;
  std::uint64_t system_resource_size = 0;
  std::uint32_t language = 1;  // index 0-17 into the language table
  std::int32_t region = 1;
  std::string firmware = "12.1.0";
  std::string device_nickname = "vexa";
  bool docked = true;
  std::string user_nickname = "Player";
  std::uint64_t user_id[2] = {1, 0x7665786175736572ull};
};

inline constexpr std::uint32_t kLanguageCount = 18;

// The process-wide record, loaded on first use; never a copy.
const TitleConfig* config();
// Rebuilds the record from the current settings store.
void reload_config();
// Built-in defaults, the active profile's title hook, then the settings store.
void load_title_config(TitleConfig& config);

// For GetInfo: leaves the process-wide record alone.
std::uint64_t program_id();

const char* language_code_text(std::uint32_t index);
// The code text packed into 8 bytes, first character in the lowest byte.
std::uint64_t language_code(std::uint32_t index);
bool find_language(const char* text, std::uint32_t* index);

std::string romfs_dir();
std::string save_dir();

// The candidate language for a POSIX locale name ("fr_CA.UTF-8"); false when
// the locale names no language of the table.
bool language_from_locale(const char* locale, std::uint32_t* index);

}  // namespace vexa::title
