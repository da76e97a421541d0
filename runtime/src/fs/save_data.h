#pragma once
// Save data on the host: each save is a folder under the save root with a
// text meta file beside it (size, journal size, owner, the guest's
// attribute), named towards the guest by a 64-bit id hashed from its folder.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "ipc/service.h"

namespace vexa::services::fs {

inline constexpr std::size_t kSaveAttributeSize = 64;

struct SaveKey {
  std::uint64_t program_id = 0;
  std::array<std::uint8_t, 16> user_id{};
  std::uint64_t system_save_id = 0;
  std::uint8_t type = 0;
  std::uint8_t rank = 0;
  std::uint16_t index = 0;
  std::array<std::uint8_t, kSaveAttributeSize> attr_raw{};
};

struct SaveMeta {
  std::int64_t size = 0;
  std::int64_t journal = 0;
  std::uint64_t owner = 0;
  std::string attr;  // hex text as read
  bool loaded = false;
};

// Reads a 64-byte attribute; a program id of 0 becomes the running title's
// (attr_raw keeps what was sent).
SaveKey save_key_from_attribute(const std::uint8_t* attribute);

// The save folder relative to the save root, "/" separated.
std::string save_data_host_path(const SaveKey& key);
std::string save_host_path(const std::string& folder);
std::string save_meta_path(const std::string& folder);
// The folder registered under a save data id.
bool folder_of_id(std::uint64_t id, std::string& folder);
// FNV-1a over the relative folder.
std::uint64_t save_data_id(const std::string& folder);
// The meta file exists and the folder is a real directory (no link).
bool save_dir_exists(const std::string& folder);

SaveMeta read_save_meta(const std::string& folder);
// The text of a meta file; a trailing CR on a line is dropped.
SaveMeta parse_save_meta(const std::string& text);
// Through a ".tmp" file and a rename; false when the meta file could not be
// put in place (the old one then stays).
bool write_save_meta(const std::string& folder, std::int64_t size, std::int64_t journal, std::uint64_t owner,
                     const std::string& attr);
// 0, 0x402 (exists) or 0x3E802.
std::uint32_t create_save_data(const SaveKey& key, std::int64_t size, std::int64_t journal, std::uint64_t owner);

struct EnsureResult {
  std::uint32_t result = 0;
  bool created = false;
};
// The running title's account save of `user_id`, with the configured sizes.
EnsureResult ensure_account_save(const std::array<std::uint8_t, 16>& user_id);

struct SaveSizeResult {
  std::uint32_t result = 0;
  std::int64_t size = 0;
  std::int64_t journal = 0;
};
SaveSizeResult get_account_save_size(const std::array<std::uint8_t, 16>& user_id);

// The attribute bytes encoded in meta text: pairs of hex digits, at most 64
// bytes, zero past the text.
std::array<std::uint8_t, kSaveAttributeSize> decode_save_attribute(const std::string& attr);

std::uint32_t OpenSaveDataFileSystem(std::uint8_t space_id, const SaveKey& key, bool read_only,
                                     std::shared_ptr<ipc::Service>& out);

// Proxy commands over save data, added to the fsp-srv table.
void add_save_commands(ipc::Service& s);
void add_save_open_commands(ipc::Service& s);
void add_save_info_commands(ipc::Service& s);

// The info reader over a fixed list of relative save folders.
std::shared_ptr<ipc::Service> make_info_reader();

}  // namespace vexa::services::fs
