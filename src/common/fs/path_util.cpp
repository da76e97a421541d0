#include "common/fs/path_util.h"

#include <array>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include <unistd.h>

#include "common/fs/fs.h"
#include "common/logging/log.h"
#include "common/string_util.h"

namespace Common::FS {
namespace fs = std::filesystem;

namespace {

constexpr std::array<const char*, 20> velm_folder_names{
    "",             "amiibo",    "cache",     "config",       "crash_dumps",
    "dump",         "load",      "log",       "lossless",     "nand",
    "play_time",    "post_presets", "post_shaders", "nand",   "screenshots",
    "sdmc",         "shader",    "tas",       "icons",        "streamline",
};

constexpr std::array<const char*, 5> legacy_program_names{
    "kestrin", "velm-classic", "velm-preview", "velm-nightly", "velm-portable",
};

class UserPathTable {
public:
    UserPathTable() {
        Rebuild({});
    }

    void Rebuild(const fs::path& requested_root) {
        const fs::path root = ChooseRoot(requested_root);
        for (std::uint32_t i = 0; i < velm_folder_names.size(); ++i) {
            if (i == static_cast<std::uint32_t>(VelmPath::VelmDir)) {
                velm_paths.insert_or_assign(i, root);
            } else if (i == static_cast<std::uint32_t>(VelmPath::ShaderDir)) {
                velm_paths.insert_or_assign(
                    i, velm_paths.at(static_cast<std::uint32_t>(VelmPath::CacheDir)) / "shader");
            } else {
                velm_paths.insert_or_assign(i, root / velm_folder_names[i]);
            }
        }
        for (std::uint32_t i = 0; i < 13; ++i) {
            fs::path path = GetAppDataRoamingDirectory() / legacy_program_names[i / 3];
            if (i < 12 && i % 3 == 1) {
                path /= "config";
            } else if (i < 12 && i % 3 == 2) {
                path /= "cache";
            }
            legacy_paths.insert_or_assign(i, std::move(path));
        }
    }

    std::unordered_map<std::uint32_t, fs::path> velm_paths;
    std::unordered_map<std::uint32_t, fs::path> legacy_paths;

private:
    static fs::path ChooseRoot(const fs::path& requested_root) {
        if (!requested_root.empty()) {
            return requested_root;
        }
        const fs::path portable = GetExeDirectory() / "user";
        std::error_code ec;
        if (fs::is_directory(portable, ec)) {
            return portable;
        }
        return GetAppDataRoamingDirectory() / "velm";
    }
};

UserPathTable& Table() {
    static UserPathTable table;
    return table;
}

// UTF-16 length of UTF-8 text: one unit per scalar value, two above U+FFFF.
std::size_t Utf16Length(std::string_view text) {
    std::size_t units = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c & 0xC0) == 0x80) {
            continue;
        }
        units += (c >= 0xF0 && c < 0xF8) ? 2 : 1;
    }
    return units;
}

} // namespace

bool ValidatePath(const fs::path& path) {
    if (path.empty()) {
        LOG_ERROR(Common_Filesystem, "Input path is empty, path={}", PathToUtf8(path));
        return false;
    }
    if (Utf16Length(path.native()) >= 260) {
        LOG_ERROR(Common_Filesystem, "Input path is too long, path={}", PathToUtf8(path));
        return false;
    }
    return true;
}

const fs::path& GetVelmPath(VelmPath velm_path) {
    return Table().velm_paths.at(static_cast<std::uint32_t>(velm_path));
}

std::string GetVelmPathUtf8(VelmPath velm_path) {
    return PathToUtf8(GetVelmPath(velm_path));
}

void SetVelmPath(VelmPath velm_path, const fs::path& new_path) {
    auto& table = Table();
    if (!IsDirectoryPath(new_path)) {
        LOG_ERROR(Common_Filesystem, "Filesystem object at new_path={} is not a directory",
                  PathToUtf8(new_path));
        return;
    }
    table.velm_paths.insert_or_assign(static_cast<std::uint32_t>(velm_path), new_path);
}

void ReinitializeUserPaths(const fs::path& root) {
    Table().Rebuild(root);
}

void ReinitializeUserPaths(const std::string& root) {
    ReinitializeUserPaths(fs::path{root});
}

void ReinitializeUserPaths(const char* root) {
    ReinitializeUserPaths(fs::path{root != nullptr ? root : ""});
}

void CreateUserPathFolders() {
    for (const auto& [index, path] : Table().velm_paths) {
        CreateDirs(path);
    }
}

const fs::path& GetLegacyUserPath(LegacyUserPath legacy_path) {
    return Table().legacy_paths.at(static_cast<std::uint32_t>(legacy_path));
}

std::string GetLegacyUserPathUtf8(LegacyUserPath legacy_path) {
    return PathToUtf8(GetLegacyUserPath(legacy_path));
}

fs::path GetExeDirectory() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) {
        LOG_ERROR(Common_Filesystem,
                  "Failed to get the path to the executable of the current process");
        return {};
    }
    return exe.parent_path();
}

fs::path GetAppDataRoamingDirectory() {
    const char* data_home = std::getenv("XDG_DATA_HOME");
    if (data_home != nullptr && data_home[0] == '/') {
        return fs::path{data_home};
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0') {
        LOG_ERROR(Common_Filesystem, "Failed to get the path to the %APPDATA% directory");
        return {};
    }
    return fs::path{home} / ".local" / "share";
}

fs::path JoinPath(const fs::path& base, const fs::path& offset) {
    const std::string offset_text = PathToUtf8(offset);
    if (!offset_text.empty() && IsSeparatorChar(offset_text.front())) {
        return fs::path{base.native() + offset.native()}.lexically_normal();
    }
    return (base / offset).lexically_normal();
}

fs::path JoinPathWithin(const fs::path& base, const fs::path& offset) {
    fs::path joined = JoinPath(base, offset);
    return IsPathWithin(base, joined) ? joined : base;
}

bool IsPathWithin(const fs::path& base, const fs::path& candidate) {
    const std::string base_text = PathToUtf8(StripTrailingSeparators(base.lexically_normal()));
    const std::string candidate_text =
        PathToUtf8(StripTrailingSeparators(candidate.lexically_normal()));
    if (candidate_text == base_text) {
        return true;
    }
    return candidate_text.size() > base_text.size() &&
           candidate_text.compare(0, base_text.size(), base_text) == 0 &&
           IsSeparatorChar(candidate_text[base_text.size()]);
}

fs::path StripTrailingSeparators(const fs::path& path) {
    if (path.empty()) {
        return path;
    }
    std::string text = PathToUtf8(path);
    while (!text.empty() && IsSeparatorChar(text.back())) {
        text.pop_back();
    }
    return fs::path{text};
}

std::string_view DropTrailingSeparator(std::string_view path) {
    if (!path.empty() && IsSeparatorChar(path.back())) {
        path.remove_suffix(1);
    }
    return path;
}

std::vector<std::string_view> SplitPathParts(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || IsSeparatorChar(path[i])) {
            if (i > start) {
                parts.push_back(path.substr(start, i - start));
            }
            start = i + 1;
        }
    }
    return parts;
}

std::vector<std::string> SplitPathPartsCopy(std::string_view path) {
    std::vector<std::string> parts;
    for (const auto part : SplitPathParts(path)) {
        parts.emplace_back(part);
    }
    return parts;
}

std::string ParentPathString(std::string_view path) {
    const auto pos = path.find_last_of("/\\");
    if (pos == std::string_view::npos) {
        return std::string{path};
    }
    return std::string{path.substr(0, pos)};
}

std::string_view PathWithoutFirstPart(std::string_view path) {
    std::size_t start = 0;
    while (start < path.size() && IsSeparatorChar(path[start])) {
        ++start;
    }
    path.remove_prefix(start);
    const auto pos = path.find_first_of("/\\");
    if (pos == std::string_view::npos) {
        return path;
    }
    return path.substr(pos + 1);
}

std::string NormalizePathString(std::string_view path, SeparatorStyle style) {
    char sep = '/';
    if (style == SeparatorStyle::Backward) {
        sep = '\\';
    } else if (style == SeparatorStyle::Native) {
        sep = static_cast<char>(fs::path::preferred_separator);
    }
    const char other = sep == '/' ? '\\' : '/';

    std::string text{path};
    for (char& c : text) {
        if (c == other) {
            c = sep;
        }
    }
    // Collapse runs of separators, but never merge the first two characters.
    std::string collapsed;
    collapsed.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == sep && i >= 2 && collapsed.back() == sep) {
            continue;
        }
        collapsed.push_back(text[i]);
    }
    text = std::move(collapsed);

    std::string root;
    bool network = false;
    bool bare_drive = false;
    const auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (text.size() >= 2 && text[0] == sep && text[1] == sep) {
        root = text.substr(0, 2);
        network = true;
    } else if (text.size() >= 2 && is_alpha(text[0]) && text[1] == ':') {
        if (text.size() >= 3 && text[2] == sep) {
            root = text.substr(0, 3);
        } else {
            root = text.substr(0, 2);
            bare_drive = true;
        }
    } else if (!text.empty() && text[0] == sep) {
        root = text.substr(0, 1);
    }

    const auto parts = SplitPathParts(std::string_view{text}.substr(root.size()));
    std::size_t protected_count = 0;
    if (network) {
        protected_count = 2;
        if (parts.size() >= 2 && parts[0] == "?" && ToLower(std::string{parts[1]}) == "unc") {
            protected_count = 4;
        }
    }
    std::vector<std::string_view> kept;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto part = parts[i];
        if (i < protected_count) {
            kept.push_back(part);
        } else if (part == ".") {
            continue;
        } else if (part == "..") {
            if (kept.size() > protected_count) {
                kept.pop_back();
            }
        } else {
            kept.push_back(part);
        }
    }

    std::string result = root;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i == 0) {
            if (!root.empty() && root.back() != sep && !bare_drive) {
                result.push_back(sep);
            }
        } else {
            result.push_back(sep);
        }
        result.append(kept[i]);
    }
    if (result == root) {
        return result;
    }
    if (!result.empty() && result.back() == sep) {
        result.pop_back();
    }
    return result;
}

} // namespace Common::FS
