// The save data info reader and the extra-data commands, both made from the
// meta files under the save root.

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fs/fs_results.h"
#include "fs/fsp_service.h"
#include "fs/save_data.h"
#include "title/title_config.h"

namespace vexa::services::fs {

namespace stdfs = std::filesystem;

namespace {

constexpr std::size_t kInfoSize = 96;
constexpr std::size_t kExtraDataSize = 512;
constexpr std::string_view kMeta = ".meta";

// Entries a Volume keeps beside a save folder while it stages changes.
bool is_volume_entry(const std::string& name) {
  return name.find(".work.") != std::string::npos || name.find(".journal.") != std::string::npos;
}

// Only meta files that describe a save: the folder beside them is a save
// folder, and they lie neither inside another save (where the game's own
// "x.meta" lives) nor in a Volume's work area.
std::vector<std::string> list_saves() {
  std::vector<std::string> out;
  const stdfs::path root = stdfs::path(title::save_dir());
  std::error_code ec;
  stdfs::recursive_directory_iterator it(root, stdfs::directory_options::none, ec);
  if (ec) return out;
  for (const stdfs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const stdfs::path& path = it->path();
    const std::string name = path.filename().string();
    std::error_code kind_ec;
    const bool is_dir = it->is_directory(kind_ec) && !it->is_symlink(kind_ec);
    std::string rel = path.lexically_relative(root).generic_string();
    if (is_dir) {
      // A save folder's contents belong to the game.
      if (is_volume_entry(name) || save_dir_exists(rel)) it.disable_recursion_pending();
      continue;
    }
    if (name.size() <= kMeta.size() || name.compare(name.size() - kMeta.size(), kMeta.size(), kMeta) != 0) continue;
    if (is_volume_entry(name)) continue;
    rel.resize(rel.size() - kMeta.size());
    if (!save_dir_exists(rel)) continue;
    out.push_back(std::move(rel));
  }
  std::sort(out.begin(), out.end());
  return out;
}

void put_u64(std::uint8_t* p, std::uint64_t v) { std::memcpy(p, &v, 8); }

void fill_info(std::uint8_t* record, const std::string& folder) {
  const SaveMeta meta = read_save_meta(folder);
  const auto attr = decode_save_attribute(meta.attr);
  std::memset(record, 0, kInfoSize);
  put_u64(record, save_data_id(folder));
  record[8] = 1;
  record[9] = attr[32];
  std::memcpy(record + 16, attr.data() + 8, 16);
  std::memcpy(record + 32, attr.data() + 24, 8);
  std::memcpy(record + 40, attr.data(), 8);
  put_u64(record + 48, static_cast<std::uint64_t>(meta.size));
  std::memcpy(record + 56, attr.data() + 34, 2);
  record[58] = attr[33];
}

struct InfoReader {
  std::vector<std::string> folders;
  std::uint64_t cursor = 0;
};

std::uint32_t read_info(InfoReader& reader, ipc::Request& r, ipc::Response& out) {
  const ipc::Buffer* dest = destination(r, true);
  std::vector<std::uint8_t> records;
  if (dest) {
    const std::uint64_t room = dest->size / kInfoSize;
    while (records.size() / kInfoSize < room && reader.cursor < reader.folders.size()) {
      records.resize(records.size() + kInfoSize);
      fill_info(records.data() + records.size() - kInfoSize, reader.folders[reader.cursor++]);
    }
    if (!copy_to_guest(dest->address, records.data(), records.size())) return kResultInvalidPath;
  }
  out.push_u64(records.size() / kInfoSize);
  return 0;
}

std::uint32_t read_extra_data(std::uint64_t id, ipc::Request& r) {
  std::string folder;
  if (!folder_of_id(id, folder)) return kResultNotFound;
  const SaveMeta meta = read_save_meta(folder);
  std::uint8_t record[kExtraDataSize] = {};
  const auto attr = decode_save_attribute(meta.attr);
  std::memcpy(record, attr.data(), attr.size());
  put_u64(record + 64, meta.owner);
  put_u64(record + 88, static_cast<std::uint64_t>(meta.size));
  put_u64(record + 96, static_cast<std::uint64_t>(meta.journal));
  if (const ipc::Buffer* dest = destination(r, true)) {
    if (!copy_to_guest(dest->address, record, std::min<std::uint64_t>(kExtraDataSize, dest->size)))
      return kResultInvalidPath;
  }
  return 0;
}

std::uint32_t success(ipc::Request&, ipc::Response&) { return 0; }

}  // namespace

std::shared_ptr<ipc::Service> make_info_reader() {
  auto reader = std::make_shared<InfoReader>();
  reader->folders = list_saves();
  {
    auto& s = fs_state();
    std::lock_guard hold(s.lock);
    for (const auto& folder : reader->folders) s.save_ids[save_data_id(folder)] = folder;
  }
  return ipc::make_service("nn::fssrv::sf::ISaveDataInfoReader", [&](ipc::Service& s) {
    s.add_command(0, "ReadSaveDataInfo",
                  [reader](ipc::Request& r, ipc::Response& out) { return read_info(*reader, r, out); });
  });
}

void add_save_info_commands(ipc::Service& s) {
  const ipc::Handler open = [](ipc::Request&, ipc::Response& out) {
    out.objects.push_back(make_info_reader());
    return 0u;
  };
  s.add_command(60, "OpenSaveDataInfoReader", open);
  s.add_command(61, "OpenSaveDataInfoReaderBySaveDataSpaceId", open);
  s.add_command(62, "OpenSaveDataInfoReaderOnlyCacheStorage", open);
  s.add_command(57, "ReadSaveDataFileSystemExtraDataBySaveDataSpaceId",
                [](ipc::Request& r, ipc::Response&) { return read_extra_data(r.size >= 16 ? r.u64(8) : 0, r); });
  s.add_command(58, "ReadSaveDataFileSystemExtraData",
                [](ipc::Request& r, ipc::Response&) { return read_extra_data(r.size >= 8 ? r.u64(0) : 0, r); });
  s.add_command(59, "WriteSaveDataFileSystemExtraData", success);
  s.add_command(66, "WriteSaveDataFileSystemExtraData2", success);
}

}  // namespace vexa::services::fs
