// The .nup dump package: its index reader and the tree walks over the index.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tsr_launcher::nup {

inline constexpr std::uint32_t kNoFolder = 0xFFFFFFFFu;
inline constexpr std::uint32_t kMaxDepth = 64;

struct Title {
  std::uint64_t title_id = 0;
  std::uint32_t root_folder = 0, exefs_folder = 0, romfs_folder = 0, version = 0;
  std::uint8_t kind = 0;  // 0 base game, 1 update, 2 add-on content
};

struct Folder {
  std::string name;
  std::uint32_t first = 0, count = 0;
};

struct File {
  std::string name;
  std::uint64_t size = 0, data_offset = 0, stored_size = 0;
  std::uint8_t compression = 0;  // 0 stored, 1 zstd
};

struct Index {
  std::vector<Title> titles;
  std::vector<Folder> folders;
  std::vector<File> files;
  std::vector<std::uint32_t> listing;
  std::array<std::uint8_t, 16> package_id{};
  std::uint64_t file_length = 0;
};

// Reads and checks the index of the package open at `fd` (read with pread, so
// the descriptor's position is not used). The error is a message for the
// player.
std::variant<Index, std::string> read_nup_index(int fd);

// The name at (offset, length) of the string table, invalid UTF-8 replaced.
std::variant<std::string, std::string> nup_name(std::string_view strings, std::uint32_t offset,
                                                std::uint32_t length);

// One past the last listing position of a folder: first + count in 32 bits,
// saturating.
std::uint32_t listing_end(const Folder& folder);

// Whether a name may become one path component below the unpack folder.
bool is_unsafe_name(std::string_view name);

// The unpacked bytes of all files below a folder. A folder met again (the
// listing may name a folder twice or form a cycle) counts once, so a crafted
// tree costs at most one visit per folder. Indices that do not exist count 0.
std::uint64_t nup_folder_size(const Index& index, std::uint32_t folder, std::uint32_t depth);

// The same walk sharing `seen` (one flag per folder) across several calls.
std::uint64_t nup_folder_size(const Index& index, std::uint32_t folder, std::uint32_t depth,
                              std::vector<bool>& seen);

}  // namespace tsr_launcher::nup
