// The fsp-srv proxy command table and the service's process-wide state.

#include "fs/fsp_service.h"

#include "config/log.h"
#include "diag/immortal.h"
#include "fs/fs_results.h"
#include "fs/romfs_storage.h"
#include "fs/save_data.h"
#include "title/title_config.h"

namespace vexa::services::fs {

namespace {

std::uint32_t success(ipc::Request&, ipc::Response&) { return 0; }
std::uint32_t not_offered(ipc::Request&, ipc::Response&) { return kResultNotFound; }
std::uint32_t no_sd_card(ipc::Request&, ipc::Response&) { return kResultSdCardAbsent; }

std::uint32_t one_false_byte(ipc::Request&, ipc::Response& out) {
  const std::uint8_t no = 0;
  out.push_bytes(&no, 1);
  return 0;
}

std::uint32_t zero_bytes_128(ipc::Request&, ipc::Response& out) {
  out.data.insert(out.data.end(), 128, 0);
  return 0;
}

std::uint32_t zero_u32(ipc::Request&, ipc::Response& out) {
  out.push_u32(0);
  return 0;
}

std::uint32_t object(ipc::Response& out, std::shared_ptr<ipc::Service> service) {
  out.objects.push_back(std::move(service));
  return 0;
}

void add_proxy_commands(ipc::Service& s) {
  s.add_command(1, "SetCurrentProcess", success);
  s.add_command(2, "OpenDataFileSystemByCurrentProcess", open_romfs_filesystem);
  s.add_command(8, "OpenFileSystemWithId", not_offered);
  s.add_command(9, "OpenDataFileSystemByProgramId", not_offered);
  s.add_command(11, "OpenBisFileSystem", not_offered);
  s.add_command(18, "OpenSdCardFileSystem", no_sd_card);
  s.add_command(19, "FormatSdCardFileSystem", no_sd_card);
  add_save_commands(s);
  add_save_open_commands(s);
  add_save_info_commands(s);
  s.add_command(27, "IsExFatSupported", one_false_byte);
  add_data_storage_commands(s);
  s.add_command(33, "DeleteCacheStorage", not_offered);
  s.add_command(100, "OpenImageDirectoryFileSystem", not_offered);
  s.add_command(110, "OpenContentStorageFileSystem", not_offered);
  s.add_command(400, "OpenDeviceOperator",
                [](ipc::Request&, ipc::Response& out) { return object(out, make_device_operator()); });
  const ipc::Handler notifier = [](ipc::Request&, ipc::Response& out) { return object(out, make_event_notifier()); };
  s.add_command(500, "OpenSdCardDetectionEventNotifier", notifier);
  s.add_command(501, "OpenGameCardDetectionEventNotifier", notifier);
  s.add_command(510, "OpenSystemDataUpdateEventNotifier", notifier);
  s.add_command(511, "NotifySystemDataUpdateEvent", success);
  s.add_command(600, "SetCurrentPosixTime", success);
  s.add_command(601, "QuerySaveDataTotalSize", [](ipc::Request& r, ipc::Response& out) {
    out.push_u64(r.u64(0) + r.u64(8));  // wraps like the console's sum
    return 0u;
  });
  s.add_command(620, "SetSdCardEncryptionSeed", success);
  s.add_command(630, "SetSdCardAccessibility", success);
  s.add_command(631, "IsSdCardAccessible", one_false_byte);
  s.add_command(800, "GetAndClearFileSystemProxyErrorInfo", zero_bytes_128);
  s.add_command(1001, "SetSaveDataSize", success);
  s.add_command(1003, "DisableAutoSaveDataCreation", success);
  s.add_command(1004, "SetGlobalAccessLogMode", success);
  s.add_command(1005, "GetGlobalAccessLogMode", zero_u32);
  s.add_command(1006, "OutputAccessLogToSdCard", success);
  s.add_command(1009, "GetAndClearMemoryReportInfo", zero_bytes_128);
  s.add_command(1011, "GetProgramIndexForAccessLog", [](ipc::Request&, ipc::Response& out) {
    out.push_u32(0);
    out.push_u32(0);
    return 0u;
  });
  s.add_command(1012, "GetFsStackUsage", zero_u32);
  s.add_command(1013, "UnsetSaveDataRootPath", success);
  s.add_command(1016, "FlushAccessLogOnSdCard", success);
  s.add_command(1017, "OutputApplicationInfoAccessLog", success);
  s.add_command(1200, "OpenMultiCommitManager",
                [](ipc::Request&, ipc::Response& out) { return object(out, make_multi_commit()); });
}

}  // namespace

FsState& fs_state() {
  // Never destroyed: file-system objects may outlive static destruction.
  static diag::Immortal<FsState> state;
  return state.value;
}

std::shared_ptr<ipc::Service> make_fsp() { return ipc::make_service("fsp-srv", add_proxy_commands); }

}  // namespace vexa::services::fs

namespace vexa::services {

void register_fs() {
  ipc::register_service("fsp-srv", [] { return fs::make_fsp(); });
  log::message(log::kInfo, "fs", "fsp-srv: RomFS from '%s', save data in '%s'", title::romfs_dir().c_str(),
               title::save_dir().c_str());
}

void reset_fs() {
  auto& s = fs::fs_state();
  std::lock_guard hold(s.lock);
  s.romfs_image.reset();
  s.romfs_failed = false;
  s.open_volumes.clear();
  s.save_ids.clear();
}

}  // namespace vexa::services
