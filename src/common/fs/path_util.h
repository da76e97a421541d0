#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace Common::FS {

enum class VelmPath : std::uint32_t {
    VelmDir = 0,
    AmiiboDir = 1,
    CacheDir = 2,
    ConfigDir = 3,
    CrashDumpsDir = 4,
    DumpDir = 5,
    LoadDir = 6,
    LogDir = 7,
    LosslessDir = 8,
    NANDDir = 9,
    PlayTimeDir = 10,
    PostPresetsDir = 11,
    PostShadersDir = 12,
    SaveDir = 13,
    ScreenshotsDir = 14,
    SDMCDir = 15,
    ShaderDir = 16,
    TASDir = 17,
    IconsDir = 18,
    StreamlineDir = 19,
};

// Data folders of earlier releases; named only, never searched or migrated.
enum class LegacyUserPath : std::uint32_t {
    KestrinDir = 0,
    KestrinConfigDir = 1,
    KestrinCacheDir = 2,
    ClassicDir = 3,
    ClassicConfigDir = 4,
    ClassicCacheDir = 5,
    PreviewDir = 6,
    PreviewConfigDir = 7,
    PreviewCacheDir = 8,
    NightlyDir = 9,
    NightlyConfigDir = 10,
    NightlyCacheDir = 11,
    PortableDir = 12,
};

enum class SeparatorStyle : std::uint32_t {
    Forward = 0,
    Backward = 1,
    Native = 2,
};

// Empty paths and paths of 260 UTF-16 units or more are refused (and logged).
bool ValidatePath(const std::filesystem::path& path);

// The user-folder table. An index without an entry throws std::out_of_range.
const std::filesystem::path& GetVelmPath(VelmPath velm_path);
std::string GetVelmPathUtf8(VelmPath velm_path);
// Only an existing directory replaces the entry.
void SetVelmPath(VelmPath velm_path, const std::filesystem::path& new_path);
// Rebuilds both tables below `root`; an empty root picks the default one.
void ReinitializeUserPaths(const std::filesystem::path& root = {});
void ReinitializeUserPaths(const std::string& root);
void ReinitializeUserPaths(const char* root);
void CreateUserPathFolders();
const std::filesystem::path& GetLegacyUserPath(LegacyUserPath legacy_path);
std::string GetLegacyUserPathUtf8(LegacyUserPath legacy_path);

std::filesystem::path GetExeDirectory();
// The per-user data folder: $XDG_DATA_HOME, else ~/.local/share.
std::filesystem::path GetAppDataRoamingDirectory();

std::filesystem::path JoinPath(const std::filesystem::path& base,
                               const std::filesystem::path& offset);
// JoinPath, or the base itself when the result would leave the base.
std::filesystem::path JoinPathWithin(const std::filesystem::path& base,
                                     const std::filesystem::path& offset);
bool IsPathWithin(const std::filesystem::path& base, const std::filesystem::path& candidate);
std::filesystem::path StripTrailingSeparators(const std::filesystem::path& path);

// Text helpers: both '/' and '\' separate.
constexpr bool IsSeparatorChar(char c) {
    return c == '/' || c == '\\';
}
std::string_view DropTrailingSeparator(std::string_view path);
std::vector<std::string_view> SplitPathParts(std::string_view path);
std::vector<std::string> SplitPathPartsCopy(std::string_view path);
std::string ParentPathString(std::string_view path);
std::string_view PathWithoutFirstPart(std::string_view path);
std::string NormalizePathString(std::string_view path, SeparatorStyle style);

} // namespace Common::FS
