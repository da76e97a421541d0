// Save folders, their meta files and ids, and the proxy commands that
// create, extend, delete and measure save data.

#include "fs/save_data.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "config/log.h"
#include "config/settings.h"
#include "fs/fs_results.h"
#include "fs/fsp_service.h"
#include "title/title_config.h"

namespace vexa::services::fs {

namespace stdfs = std::filesystem;

namespace {

constexpr std::uint8_t kTypeAccount = 1;
constexpr std::uint8_t kTypeCache = 5;
constexpr std::int64_t kDefaultCacheStorageSize = 0x10000000;

std::uint64_t read_u64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  std::memcpy(&v, p, 8);
  return v;
}

std::string hex_bytes(const std::uint8_t* p, std::size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

std::uint64_t running_program_id() { return title::config()->program_id; }

SaveKey account_key(const std::array<std::uint8_t, 16>& user_id) {
  SaveKey key;
  key.program_id = running_program_id();
  key.user_id = user_id;
  key.type = kTypeAccount;
  std::memcpy(key.attr_raw.data(), &key.program_id, 8);
  std::memcpy(key.attr_raw.data() + 8, user_id.data(), 16);
  key.attr_raw[32] = kTypeAccount;
  return key;
}

// Removes the folder and its meta file; errors are not reported.
void remove_save(const std::string& folder) {
  std::error_code ec;
  const stdfs::path dir = save_host_path(folder);
  if (!stdfs::remove(dir, ec) && ec) stdfs::remove_all(dir, ec);
  stdfs::remove(save_meta_path(folder), ec);
}

void forget_open_volume(const std::string& folder) {
  auto& s = fs_state();
  std::lock_guard hold(s.lock);
  s.open_volumes.erase(folder);
}

std::uint32_t create_from_input(ipc::Request& r, ipc::Response&, std::uint64_t minimum) {
  if (r.size < minimum) return kResultInvalidPath;
  const SaveKey key = save_key_from_attribute(r.data);
  return create_save_data(key, static_cast<std::int64_t>(r.u64(64)), static_cast<std::int64_t>(r.u64(72)),
                          r.u64(88));
}

std::uint32_t delete_by_id(ipc::Request& r, ipc::Response&) {
  const std::uint64_t id = r.size >= 16 ? r.u64(8) : 0;
  std::string folder;
  {
    auto& s = fs_state();
    std::lock_guard hold(s.lock);
    auto it = s.save_ids.find(id);
    if (it == s.save_ids.end()) return kResultNotFound;
    folder = it->second;
    s.open_volumes.erase(folder);
  }
  remove_save(folder);
  return 0;
}

std::uint32_t delete_by_attribute(ipc::Request& r, ipc::Response&) {
  if (r.size < 72) return kResultInvalidPath;
  const std::string folder = save_data_host_path(save_key_from_attribute(r.data + 8));
  if (!save_dir_exists(folder)) return kResultNotFound;
  forget_open_volume(folder);
  remove_save(folder);
  return 0;
}

std::uint32_t extend(ipc::Request& r, ipc::Response&) {
  std::string folder;
  if (!folder_of_id(r.u64(8), folder)) return kResultNotFound;
  const SaveMeta meta = read_save_meta(folder);
  const auto size = std::max(meta.size, static_cast<std::int64_t>(r.u64(16)));
  const auto journal = std::max(meta.journal, static_cast<std::int64_t>(r.u64(24)));
  write_save_meta(folder, size, journal, meta.owner, meta.attr);
  return 0;
}

std::uint32_t cache_storage_size(ipc::Request& r, ipc::Response& out) {
  SaveKey key;
  key.program_id = running_program_id();
  key.type = kTypeCache;
  key.index = r.size >= 2 ? static_cast<std::uint16_t>(r.data[0] | (r.data[1] << 8)) : 0;
  if (!save_dir_exists(save_data_host_path(key))) return kResultNotFound;
  const auto size = static_cast<std::uint64_t>(config::get_int("title", "cache_storage_size", kDefaultCacheStorageSize));
  out.push_u64(size);
  out.push_u64(size);
  return 0;
}

}  // namespace

bool folder_of_id(std::uint64_t id, std::string& folder) {
  auto& s = fs_state();
  std::lock_guard hold(s.lock);
  auto it = s.save_ids.find(id);
  if (it == s.save_ids.end()) return false;
  folder = it->second;
  return true;
}

SaveKey save_key_from_attribute(const std::uint8_t* a) {
  SaveKey key;
  std::memcpy(key.attr_raw.data(), a, kSaveAttributeSize);
  key.program_id = read_u64(a);
  if (key.program_id == 0) key.program_id = running_program_id();
  std::memcpy(key.user_id.data(), a + 8, 16);
  key.system_save_id = read_u64(a + 24);
  key.type = a[32];
  key.rank = a[33];
  key.index = static_cast<std::uint16_t>(a[34] | (a[35] << 8));
  return key;
}

std::string save_data_host_path(const SaveKey& key) {
  char text[64];
  std::string out;
  if (key.program_id != running_program_id()) {
    std::snprintf(text, sizeof text, "app%016" PRIx64 "/", key.program_id);
    out = text;
  }
  switch (key.type) {
    case 0:
    case 6:
      std::snprintf(text, sizeof text, "system/%016" PRIx64, key.system_save_id);
      break;
    case 1:
      std::snprintf(text, sizeof text, "account/%s", hex_bytes(key.user_id.data(), 16).c_str());
      break;
    case 2:
      std::snprintf(text, sizeof text, "bcat");
      break;
    case 3:
      std::snprintf(text, sizeof text, "device");
      break;
    case 5:
      std::snprintf(text, sizeof text, "cache/%u", unsigned{key.index});
      break;
    default:
      std::snprintf(text, sizeof text, "temporary/%u", unsigned{key.index});
      break;
  }
  return out + text;
}

std::string save_host_path(const std::string& folder) {
  return (stdfs::path(title::save_dir()) / stdfs::path(folder)).string();
}

std::string save_meta_path(const std::string& folder) { return save_host_path(folder) + ".meta"; }

std::uint64_t save_data_id(const std::string& folder) {
  std::uint64_t h = 0x14650FB0739D0383ull;
  for (unsigned char c : folder) {
    h ^= c;
    h *= 0x100000001B3ull;
  }
  return h;
}

bool save_dir_exists(const std::string& folder) {
  std::error_code ec;
  if (!stdfs::exists(stdfs::symlink_status(save_meta_path(folder), ec))) return false;
  const stdfs::file_status st = stdfs::symlink_status(save_host_path(folder), ec);
  return !ec && stdfs::is_directory(st);
}

SaveMeta read_save_meta(const std::string& folder) {
  std::ifstream in(save_meta_path(folder), std::ios::binary);
  std::string text;
  if (in) text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return parse_save_meta(text);
}

bool write_save_meta(const std::string& folder, std::int64_t size, std::int64_t journal, std::uint64_t owner,
                     const std::string& attr) {
  const stdfs::path meta = save_meta_path(folder);
  const stdfs::path tmp = meta.string() + ".tmp";
  std::error_code ec;
  stdfs::create_directories(meta.parent_path(), ec);
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << "size=" << size << "\njournal=" << journal << "\nowner=" << std::hex << owner << std::dec
        << "\nattr=" << attr << "\n";
    out.close();
    if (!out) {
      stdfs::remove(tmp, ec);
      return false;
    }
  }
  stdfs::rename(tmp, meta, ec);
  if (ec) {
    std::error_code ignored;
    stdfs::remove(tmp, ignored);
    return false;
  }
  return true;
}

std::uint32_t create_save_data(const SaveKey& key, std::int64_t size, std::int64_t journal, std::uint64_t owner) {
  const std::string folder = save_data_host_path(key);
  if (save_dir_exists(folder)) return kResultPathExists;
  std::error_code ec;
  const stdfs::path dir = save_host_path(folder);
  stdfs::create_directories(dir, ec);
  if (ec || !stdfs::is_directory(stdfs::symlink_status(dir, ec))) return kResultHostFailure;
  if (owner == 0) owner = title::config()->save_owner_id;
  // A save whose meta file never landed counts as absent: not a success.
  if (!write_save_meta(folder, size, journal, owner, hex_bytes(key.attr_raw.data(), key.attr_raw.size())))
    return kResultHostFailure;
  auto& s = fs_state();
  std::lock_guard hold(s.lock);
  s.save_ids[save_data_id(folder)] = folder;
  log::message(log::kInfo, "fs", "save data created: %s (%lld bytes, journal %lld)", folder.c_str(),
               static_cast<long long>(size), static_cast<long long>(journal));
  return 0;
}

EnsureResult ensure_account_save(const std::array<std::uint8_t, 16>& user_id) {
  const title::TitleConfig* c = title::config();
  const std::uint32_t e =
      create_save_data(account_key(user_id), static_cast<std::int64_t>(c->account_save_size),
                       static_cast<std::int64_t>(c->account_save_journal), c->save_owner_id);
  if (e == kResultPathExists) return {0, false};
  if (e == 0) return {0, true};
  return {e, false};
}

SaveSizeResult get_account_save_size(const std::array<std::uint8_t, 16>& user_id) {
  const std::string folder = save_data_host_path(account_key(user_id));
  if (!save_dir_exists(folder)) return {kResultNotFound, 0, 0};
  const SaveMeta meta = read_save_meta(folder);
  return {0, meta.size, meta.journal};
}

void add_save_commands(ipc::Service& s) {
  s.add_command(22, "CreateSaveDataFileSystem",
                [](ipc::Request& r, ipc::Response& out) { return create_from_input(r, out, 144); });
  s.add_command(23, "CreateSaveDataFileSystemBySystemSaveDataId",
                [](ipc::Request& r, ipc::Response& out) { return create_from_input(r, out, 128); });
  s.add_command(25, "DeleteSaveDataFileSystemBySaveDataSpaceId", delete_by_id);
  s.add_command(28, "DeleteSaveDataFileSystemBySaveDataAttribute", delete_by_attribute);
  s.add_command(32, "ExtendSaveDataFileSystem", extend);
  s.add_command(34, "GetCacheStorageSize", cache_storage_size);
}

}  // namespace vexa::services::fs
