// aoc:u: the player's add-on content, listed from the add-on folder.
#include <sys/stat.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "config/log.h"
#include "config/settings.h"
#include "services/misc/misc_services.h"
#include "title/game_profile.h"
#include "title/title_config.h"

namespace vexa::services {
namespace {

using ull = unsigned long long;

std::string aoc_dir() { return config::get_string("aoc", "dir", "game/dlc"); }
std::uint64_t running_program_id() { return title::config()->program_id; }

// The pack the game's 3.0.1 build cannot mount.
bool incompatible(std::uint64_t program_id, std::uint32_t index) {
  return index == 98 && program_id == vexa::game_profile().program_id;
}

struct AocCache {
  std::mutex lock;
  bool valid = false;
  bool list = true;
  std::string dir;
  std::uint64_t program_id = 0;
  std::vector<std::uint32_t> indices;
};

AocCache& cache() {
  static AocCache c;
  return c;
}

bool parse_hex16(const std::string& name, std::uint64_t* id) {
  if (name.size() != 16) return false;
  std::uint64_t v = 0;
  for (char ch : name) {
    int d;
    if (ch >= '0' && ch <= '9') d = ch - '0';
    else if (ch >= 'a' && ch <= 'f') d = ch - 'a' + 10;
    else if (ch >= 'A' && ch <= 'F') d = ch - 'A' + 10;
    else return false;
    v = v << 4 | static_cast<std::uint64_t>(d);
  }
  *id = v;
  return true;
}

std::vector<std::uint32_t> build_list(bool list, const std::string& dir, std::uint64_t program_id) {
  std::vector<std::uint32_t> out;
  if (!list) {
    log::message(log::kInfo, "aoc", "[aoc] list = 0: reporting no add-on content");
    return out;
  }
  std::ifstream file(std::filesystem::path(dir) / "indices.txt");
  if (!dir.empty() && file) {
    std::uint32_t index;
    while (file >> index) {
      if (incompatible(program_id, index)) {
        log::message(log::kWarn, "aoc",
                     "skipping incompatible add-on content %016llx (index %u): Console v3.0.0 upgrade pack is incompatible with 3.0.1",
                     ull(program_id + 0x1000 + index), index);
        continue;
      }
      std::string path = aoc_content_path(program_id + 0x1000 + index);
      if (!directory_exists(path)) {
        const std::string second = aoc_content_path(program_id + 1 + index);
        if (directory_exists(second)) path = second;
      }
      if (directory_exists(path)) {
        out.push_back(index);
      } else {
        log::message(log::kWarn, "aoc", "index %u: '%s' is not on disk, not reported (the guest mounts every entry it is told about)",
                     index, path.c_str());
      }
    }
  } else if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, std::filesystem::directory_options::skip_permission_denied, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      std::uint64_t id = 0;
      if (!parse_hex16(it->path().filename().string(), &id)) continue;
      if (!directory_exists(it->path().string()) || !directory_exists((it->path() / "romfs").string())) continue;
      std::uint64_t index;
      if (id >= program_id + 0x1000 && id - (program_id + 0x1000) <= 0xFFF) {
        index = id - (program_id + 0x1000);
      } else if (id >= program_id + 1 && id - (program_id + 1) <= 0xFFF) {
        index = id - (program_id + 1);
      } else {
        continue;
      }
      if (incompatible(program_id, static_cast<std::uint32_t>(index))) {
        log::message(log::kWarn, "aoc",
                     "skipping incompatible add-on content %016llx (index %d): Console v3.0.0 upgrade pack is incompatible with 3.0.1",
                     ull(id), static_cast<int>(index));
        continue;
      }
      out.push_back(static_cast<std::uint32_t>(index));
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  std::string joined;
  for (std::uint32_t i : out) joined += (joined.empty() ? "" : ",") + std::to_string(i);
  log::message(log::kInfo, "aoc", "%zu add-on content(s) in %s: %s", out.size(), dir.c_str(),
               out.empty() ? "none" : joined.c_str());
  return out;
}

std::uint32_t write_list(const ipc::Request& r, std::uint32_t limit) {
  const std::vector<std::uint32_t> list = aoc_indices();
  const ipc::Buffer* out = output_buffer(r);
  const std::uint64_t n = out ? out->size : 0;
  std::uint64_t written = std::min<std::uint64_t>(n / 4, list.size());
  if (limit != 0 && limit < written) written = limit;
  if (written != 0 && out->address != 0) {
    std::memcpy(reinterpret_cast<void*>(out->address), list.data(), static_cast<std::size_t>(written * 4));
  } else {
    written = 0;
  }
  return static_cast<std::uint32_t>(written);
}

std::uint32_t list_changed_event(ipc::Request&, ipc::Response& out) { return hand_out_event(misc_event(1), out); }

}  // namespace

std::string aoc_content_path(std::uint64_t id) {
  char name[17];
  std::snprintf(name, sizeof name, "%016llx", ull(id));
  return aoc_dir() + "/" + name + "/romfs";
}

bool directory_exists(const std::string& path) {
  struct stat st{};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::uint32_t> aoc_indices() {
  const bool list = config::get_bool("aoc", "list", true);
  const std::string dir = aoc_dir();
  const std::uint64_t program_id = running_program_id();
  AocCache& c = cache();
  std::lock_guard lock(c.lock);
  if (!c.valid || c.list != list || c.dir != dir || c.program_id != program_id) {
    c.indices = build_list(list, dir, program_id);
    c.list = list;
    c.dir = dir;
    c.program_id = program_id;
    c.valid = true;
  }
  return c.indices;
}

std::shared_ptr<ipc::Service> make_aoc() {
  return ipc::make_service("IAddOnContentManager", [](ipc::Service& s) {
    s.add_command(0, "CountAddOnContentByApplicationId", [](ipc::Request& r, ipc::Response& out) -> std::uint32_t {
      const std::uint64_t app = r.u64(0);
      const int count = app == running_program_id() ? static_cast<int>(aoc_indices().size()) : 0;
      log::message(log::kInfo, "aoc", "CountAddOnContentByApplicationId(0x%016llX) -> %d", ull(app), count);
      out.push_u32(static_cast<std::uint32_t>(count));
      return 0;
    });
    s.add_command(1, "ListAddOnContentByApplicationId", [](ipc::Request& r, ipc::Response& out) -> std::uint32_t {
      const std::uint64_t app = r.u64(8);
      const std::uint32_t written = app == running_program_id() ? write_list(r, 0) : 0;
      log::message(log::kInfo, "aoc", "ListAddOnContentByApplicationId(0x%016llX, offset %u) -> %d", ull(app), r.u32(0),
                   static_cast<int>(written));
      out.push_u32(written);
      return 0;
    });
    s.add_command(2, "CountAddOnContent", [](ipc::Request&, ipc::Response& out) -> std::uint32_t {
      const int count = static_cast<int>(aoc_indices().size());
      log::message(log::kInfo, "aoc", "CountAddOnContent -> %d (from game/dlc/indices.txt)", count);
      out.push_u32(static_cast<std::uint32_t>(count));
      return 0;
    });
    s.add_command(3, "ListAddOnContent", [](ipc::Request& r, ipc::Response& out) -> std::uint32_t {
      // A non-zero first word caps the number of entries written.
      const std::uint32_t written = write_list(r, r.u32(0));
      log::message(log::kInfo, "aoc", "ListAddOnContent(offset %u) -> %d", r.u32(0), static_cast<int>(written));
      out.push_u32(written);
      return 0;
    });
    s.add_command(4, "GetAddOnContentBaseIdByApplicationId", [](ipc::Request& r, ipc::Response& out) -> std::uint32_t {
      out.push_u64(r.u64(0) + 0x1000);
      return 0;
    });
    s.add_command(5, "GetAddOnContentBaseId", [](ipc::Request&, ipc::Response& out) -> std::uint32_t {
      const std::uint64_t base = running_program_id() + 0x1000;
      log::message(log::kInfo, "aoc", "GetAddOnContentBaseId: 0x%016llX", ull(base));
      out.push_u64(base);
      return 0;
    });
    s.add_command(6, "PrepareAddOnContentByApplicationId", accept("aoc", "PrepareAddOnContentByApplicationId"));
    s.add_command(7, "PrepareAddOnContent", accept("aoc", "PrepareAddOnContent"));
    s.add_command(8, "GetAddOnContentListChangedEvent", list_changed_event);
    s.add_command(9, "GetAddOnContentLostErrorCode", [](ipc::Request&, ipc::Response& out) -> std::uint32_t {
      out.push_u64(0);
      return 0;
    });
    s.add_command(10, "GetAddOnContentListChangedEventWithProcessId", list_changed_event);
    s.add_command(11, "NotifyMountAddOnContent", accept("aoc", "NotifyMountAddOnContent"));
    s.add_command(12, "NotifyUnmountAddOnContent", accept("aoc", "NotifyUnmountAddOnContent"));
    s.add_command(13, "IsAddOnContentMountedForDebug", [](ipc::Request&, ipc::Response& out) -> std::uint32_t {
      out.data.push_back(0);
      return 0;
    });
    s.add_command(50, "CheckAddOnContentMountStatus", accept("aoc", "CheckAddOnContentMountStatus"));
    auto purchase = [](ipc::Request&, ipc::Response& out) -> std::uint32_t {
      out.objects.push_back(make_purchase_manager());
      return 0;
    };
    s.add_command(100, "CreateEcPurchasedEventManager", purchase);
    s.add_command(101, "CreatePermanentEcPurchasedEventManager", purchase);
    s.add_command(110, "CreateContentsServiceManager", [](ipc::Request&, ipc::Response& out) -> std::uint32_t {
      out.objects.push_back(make_contents_manager());
      return 0;
    });
    s.add_command(200, "SetRequiredAddOnContentsOnContentsAvailabilityTransition",
                  accept("aoc", "SetRequiredAddOnContentsOnContentsAvailabilityTransition"));
  });
}

}  // namespace vexa::services
