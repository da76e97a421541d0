// Opening save data as a file system: creation of the saves a game expects
// to find on first open, and one shared Volume per writable save.

#include <cstring>

#include "config/log.h"
#include "config/settings.h"
#include "diag/thread_registry.h"
#include "fs/fs_results.h"
#include "fs/fsp_service.h"
#include "fs/save_data.h"
#include "title/title_config.h"

namespace vexa::services::fs {

namespace {

constexpr std::uint8_t kTypeAccount = 1;
constexpr std::uint8_t kTypeDevice = 3;
constexpr std::uint8_t kTypeCache = 5;
constexpr std::int64_t kDefaultCacheStorageSize = 0x10000000;

std::array<std::uint8_t, 16> starting_user() {
  std::array<std::uint8_t, 16> id{};
  std::memcpy(id.data(), title::config()->user_id, 16);
  return id;
}

// Creates the saves that exist on the console before a game first opens
// them; other saves only through the create commands.
void create_on_first_open(const SaveKey& key, const std::string& folder) {
  if (save_dir_exists(folder)) return;
  const title::TitleConfig* c = title::config();
  SaveKey creation = key;
  std::memcpy(creation.attr_raw.data(), &creation.program_id, 8);
  creation.attr_raw[32] = key.type;
  if (key.type == kTypeDevice && c->device_save_size != 0) {
    create_save_data(creation, static_cast<std::int64_t>(c->device_save_size),
                     static_cast<std::int64_t>(c->device_save_journal), c->save_owner_id);
  } else if (key.type == kTypeAccount && c->account_save_size != 0 && key.user_id == starting_user()) {
    log::message(log::kInfo, "fs", "OpenSaveDataFileSystem %s: creating the account save data of the starting user",
                 folder.c_str());
    create_save_data(creation, static_cast<std::int64_t>(c->account_save_size),
                     static_cast<std::int64_t>(c->account_save_journal), c->save_owner_id);
  } else if (key.type == kTypeCache) {
    const std::int64_t size = config::get_int("title", "cache_storage_size", kDefaultCacheStorageSize);
    log::message(log::kInfo, "fs", "OpenSaveDataFileSystem %s: creating the cache storage (0x%llx bytes)",
                 folder.c_str(), static_cast<unsigned long long>(size));
    create_save_data(creation, size, size, c->save_owner_id);
  }
}

std::uint32_t open_command(ipc::Request& r, ipc::Response& out, bool read_only) {
  if (r.size < 72) return kResultInvalidPath;
  std::shared_ptr<ipc::Service> service;
  const std::uint32_t e = OpenSaveDataFileSystem(r.data[0], save_key_from_attribute(r.data + 8), read_only, service);
  if (e == 0) out.objects.push_back(std::move(service));
  return e;
}

}  // namespace

std::uint32_t OpenSaveDataFileSystem(std::uint8_t space_id, const SaveKey& key, bool read_only,
                                     std::shared_ptr<ipc::Service>& out) {
  if (space_id == 2 || space_id == 4) return kResultSdCardAbsent;
  const std::string folder = save_data_host_path(key);
  create_on_first_open(key, folder);
  if (!save_dir_exists(folder)) {
    log::message(log::kInfo, "fs", "OpenSaveDataFileSystem %s: no such save data", folder.c_str());
    return kResultNotFound;
  }
  std::shared_ptr<Volume> volume;
  {
    auto& s = fs_state();
    std::lock_guard hold(s.lock);
    if (!read_only) {
      auto it = s.open_volumes.find(folder);
      if (it != s.open_volumes.end()) volume = it->second.lock();
    }
    if (!volume) {
      const SaveMeta meta = read_save_meta(folder);
      const std::uint64_t quota = meta.size > 0 ? static_cast<std::uint64_t>(meta.size) : 0;
      volume = std::make_shared<Volume>(save_host_path(folder), true, read_only, quota);
      if (volume->IsReady()) {
        if (!read_only) s.open_volumes[folder] = volume;
        s.save_ids[save_data_id(folder)] = folder;
      } else {
        volume.reset();
      }
    }
  }
  if (!volume) return kResultHostFailure;
  diag::add_breadcrumb("save", folder.c_str());
  out = make_filesystem(std::move(volume), "save:" + folder);
  return 0;
}

void add_save_open_commands(ipc::Service& s) {
  s.add_command(51, "OpenSaveDataFileSystem",
                [](ipc::Request& r, ipc::Response& out) { return open_command(r, out, false); });
  s.add_command(52, "OpenSaveDataFileSystemBySystemSaveDataId",
                [](ipc::Request& r, ipc::Response& out) { return open_command(r, out, false); });
  s.add_command(53, "OpenReadOnlySaveDataFileSystem",
                [](ipc::Request& r, ipc::Response& out) { return open_command(r, out, true); });
}

}  // namespace vexa::services::fs
