// Add-on content as data storages: each data id is looked up once per
// process in the add-on content folder and served like the game's RomFS.

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "config/log.h"
#include "config/settings.h"
#include "diag/immortal.h"
#include "fs/fs_results.h"
#include "fs/romfs_storage.h"
#include "title/game_profile.h"

namespace vexa::services::fs {

namespace {

using ull = unsigned long long;

// The content of index 98 of the title: its base RomFS of version 3.0.1
// already holds it, and serving it on top gives a broken combination.
constexpr std::uint64_t kAocBase = 0x1000;
constexpr std::uint64_t kRefusedIndex = 98;

struct AocCache {
  std::mutex lock;
  std::map<std::uint64_t, std::shared_ptr<RomfsImage>> images;  // null: not installed
};

AocCache& aoc_cache() {
  static diag::Immortal<AocCache> cache;
  return cache.value;
}

std::uint64_t refused_id() { return game_profile().program_id + kAocBase + kRefusedIndex; }

std::shared_ptr<RomfsImage> resolve(std::uint64_t id) {
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", ull(id));
  if (id == refused_id()) {
    log::message(log::kWarn, "aoc",
                 "add-on content %s is the incompatible add-on content of version 3.0.0 (index 98): the base RomFS "
                 "of version 3.0.1 already holds it",
                 hex);
    return nullptr;
  }
  const std::string folder = config::get_string("aoc", "dir", "game/dlc") + "/" + hex;
  const std::string first = folder + "/romfs";
  const std::string second = folder + "/0/romfs";
  auto image = std::make_shared<RomfsImage>();
  std::string first_error, second_error;
  std::string used = first;
  if (!BuildRomfsImage(*image, first, &first_error)) {
    if (!BuildRomfsImage(*image, second, &second_error)) {
      log::message(log::kWarn, "aoc", "add-on content %s: %s (%s; also tried %s: %s)", hex, first_error.c_str(),
                   first.c_str(), second.c_str(), second_error.c_str());
      return nullptr;
    }
    used = second;
    log::message(log::kInfo, "aoc", "add-on content %s: romfs is one level down (%s)", hex, used.c_str());
  }
  log::message(log::kInfo, "aoc", "add-on content %s served from %s", hex, used.c_str());
  return image;
}

}  // namespace

std::uint32_t OpenDataStorageByDataId(ipc::Request& r, ipc::Response& out) {
  const std::uint64_t id = r.size >= 16 && r.u64(8) != 0 ? r.u64(8) : r.u64(0);
  std::shared_ptr<RomfsImage> image;
  {
    AocCache& cache = aoc_cache();
    std::lock_guard hold(cache.lock);
    auto it = cache.images.find(id);
    if (it != cache.images.end()) {
      image = it->second;
    } else {
      image = resolve(id);
      cache.images.emplace(id, image);
    }
  }
  log::message(log::kInfo, "aoc", "OpenDataStorageByDataId(0x%016llX) -> %s", ull(id), image ? "served" : "not installed");
  if (!image) return kResultNotFound;
  out.objects.push_back(make_storage_rom(std::move(image)));
  return 0;
}

}  // namespace vexa::services::fs
