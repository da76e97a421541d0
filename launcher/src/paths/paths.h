// Install layout and folder rules: where the launcher reads and writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace tsr_launcher {
class App;
struct Config;
}  // namespace tsr_launcher

namespace tsr_launcher::paths {

namespace fs = std::filesystem;

inline constexpr std::uint64_t kGameNeedBytes = 17179869184ull;    // 16 GiB
inline constexpr std::uint64_t kUnpackNeedBytes = 25769803776ull;  // 24 GiB
inline constexpr const char* kRepoError =
    "The repository was not found. Build the launcher inside a checkout of this project, or set the repository "
    "folder in Settings.";

// The folder of the running executable; "." when it cannot be determined.
fs::path install_dir();

// install/tools when the install is a release package, else nothing.
std::optional<fs::path> packaged_root(const fs::path& install = install_dir());

bool is_repo_root(const fs::path& dir);

// A setting's trimmed text, or nothing when it is blank.
std::optional<std::string> setting_path(std::string_view text);

std::optional<fs::path> find_repo_root(std::string_view repo_dir, const fs::path& install = install_dir());
std::variant<fs::path, std::string> repo_root_or_error(std::string_view repo_dir,
                                                       const fs::path& install = install_dir());

fs::path work_dir(std::string_view game_dir, const fs::path& repo, const fs::path& install = install_dir());
fs::path unpack_dir(const Config& config, const fs::path& repo, const fs::path& install = install_dir());
fs::path save_dir(std::string_view game_dir, const fs::path& repo, const fs::path& install = install_dir());
fs::path built_game_exe(const fs::path& repo);
// The game executable for this layout: work/tsr.exe in a release package,
// the build output in a checkout.
fs::path game_exe(std::string_view game_dir, const fs::path& repo, const fs::path& install = install_dir());
std::variant<fs::path, std::string> game_exe_dir(App& app);
fs::path locales_dir(const fs::path& install = install_dir());

std::optional<std::uint64_t> free_space(const fs::path& path);

using FreeSpaceProbe = std::function<std::optional<std::uint64_t>(const fs::path&)>;

// Ok, or the not-enough-space message naming the job ("building the game").
std::optional<std::string> ensure_free_space(const fs::path& folder, std::uint64_t needed, std::string_view what,
                                             const FreeSpaceProbe& probe = free_space);

// Text of a path with every backslash turned into a forward slash; bytes that
// are not valid UTF-8 become U+FFFD.
std::string forward_slashes(const fs::path& path);

// The folder report (InstallFolders) or the repository error.
std::variant<nlohmann::ordered_json, std::string> folders_report(App& app);

// Changes the game or unpack folder setting; the new report or a refusal.
std::variant<nlohmann::ordered_json, std::string> set_folder(App& app, std::string_view which,
                                                             std::string_view path);

std::vector<fs::path> upscaler_dirs(std::string_view user_path, std::string_view subfolder, const fs::path& work,
                                    const fs::path& game_exe, const fs::path& install = install_dir());

// Opens a file or folder in the file manager without waiting.
std::optional<std::string> open_in_explorer(const fs::path& path);
// Replaces the program open_in_explorer starts (tests record instead); an
// empty function puts the file manager back.
using Opener = std::function<std::optional<std::string>(const fs::path&)>;
void set_opener(Opener opener);

}  // namespace tsr_launcher::paths

namespace tsr_launcher {

// Atomic replace through "<path>.tmp". Writers of one target take turns: the
// temporary file is locked while it is written, so two writers never write
// into it at the same time.
// The temporary name must hold nothing or a plain file of ours: a link, a
// second name of another file or anything but a regular file there is refused
// and left alone, never written through.
std::optional<std::string> write_file(const std::filesystem::path& path, std::string_view bytes);

// The bytes of a regular file (links followed) of at most `max_bytes`;
// nothing when it is missing, unreadable, larger or not a regular file (a
// FIFO there is not waited on).
std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace tsr_launcher
