#pragma once
// "fsp-srv", the file-system service: its process-wide state, its proxy
// command table and the service objects it hands out (file systems over
// Volumes, open files and directories, and the small fixed objects).

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fs/volume.h"
#include "ipc/service.h"

namespace vexa {
class GaugeCounter;
}

namespace vexa::services {
// Called once from the service start-up list; enters the factory and logs
// where the RomFS and the save data come from.
void register_fs();
// Returns the state to empty; objects already open keep working.
void reset_fs();
}  // namespace vexa::services

namespace vexa::services::fs {

class RomfsImage;

struct FsState {
  std::mutex lock;
  std::shared_ptr<RomfsImage> romfs_image;
  bool romfs_failed = false;
  // Writable save volumes by relative save folder, shared by every open.
  std::map<std::string, std::weak_ptr<Volume>> open_volumes;
  std::map<std::uint64_t, std::string> save_ids;
};

// Built on first use, lives until the process ends.
FsState& fs_state();

std::shared_ptr<ipc::Service> make_fsp();

// What the RomFS read trace captures of the game's settings object; 0 until
// captured.
std::uint64_t ini_settings_object();
std::uint64_t ini_settings_companion();

// The file-system object over a Volume; `prefix` ("rom:", "save:...") goes
// in front of guest paths in log lines and breadcrumbs.
std::shared_ptr<ipc::Service> make_filesystem(std::shared_ptr<Volume> volume, const std::string& prefix);
// Proxy command 2: the RomFS folder as a read-only file system.
std::uint32_t open_romfs_filesystem(ipc::Request& request, ipc::Response& response);

// A count of live objects on a gauge: +1 while the token lives.
class OpenCount {
 public:
  explicit OpenCount(GaugeCounter& gauge);
  ~OpenCount();
  OpenCount(const OpenCount&) = delete;
  OpenCount& operator=(const OpenCount&) = delete;

 private:
  GaugeCounter& gauge_;
};

// `path` is the normalised guest path, for log lines.
std::shared_ptr<ipc::Service> make_file(std::shared_ptr<VFile> file, const std::string& path);
// `entries` are already filtered.
std::shared_ptr<ipc::Service> make_dir(std::vector<DirItem> entries);

// Writes through the kernel so a guest buffer the guest cannot write fails
// instead of faulting the host.
bool copy_to_guest(std::uint64_t address, const void* data, std::size_t size);
// The first B buffer with an address, else the first C buffer (which must
// have one too when `c_needs_address`); null when there is none.
const ipc::Buffer* destination(const ipc::Request& r, bool c_needs_address);

std::shared_ptr<ipc::Service> make_event_notifier();
std::shared_ptr<ipc::Service> make_device_operator();
std::shared_ptr<ipc::Service> make_multi_commit();

// "fs.open_files", "fs.open_dirs", "fs.bytes_read": registered from static
// initialisation on.
GaugeCounter& open_files_gauge();
GaugeCounter& open_dirs_gauge();
GaugeCounter& bytes_read_gauge();

}  // namespace vexa::services::fs
