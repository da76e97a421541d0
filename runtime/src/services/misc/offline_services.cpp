// The album, purchase, contents, Mii, IR, NFC, amiibo, error-context,
// host-target and online-backup services of a console with nothing attached.
#include <atomic>
#include <map>
#include <mutex>
#include <utility>

#include "config/log.h"
#include "services/misc/misc_services.h"

namespace vexa::services {
namespace {

std::uint32_t output_zero_u64(ipc::Request&, ipc::Response& out) {
  out.push_u64(0);
  return 0;
}
std::uint32_t output_zero_u32(ipc::Request&, ipc::Response& out) {
  out.push_u32(0);
  return 0;
}
std::uint32_t output_zero_u8(ipc::Request&, ipc::Response& out) {
  out.data.push_back(0);
  return 0;
}

ipc::Handler album_list() {
  return [](ipc::Request& r, ipc::Response& out) -> std::uint32_t {
    zero_output(r);
    out.push_u64(0);
    return 0;
  };
}

ipc::Handler event_on(int number) {
  return [number](ipc::Request&, ipc::Response& out) { return hand_out_event(misc_event(number), out); };
}

std::uint32_t device_list(ipc::Request& r, ipc::Response& out) {
  zero_output(r);
  out.push_u32(0);
  return 0;
}

std::shared_ptr<ipc::Service> make_mii_database() {
  return ipc::make_service("IDatabaseService", [](ipc::Service& s) {
    auto list = [](ipc::Request& r, ipc::Response& out) -> std::uint32_t {
      zero_output(r);
      out.push_u32(0);
      return 0;
    };
    auto echo = [](ipc::Request& r, ipc::Response& out) -> std::uint32_t {
      if (r.size >= 88) {
        out.push_bytes(r.data, 88);
      } else {
        out.data.insert(out.data.end(), 88, 0);
      }
      return 0;
    };
    s.add_command(0, "IsUpdated", output_zero_u8);
    s.add_command(1, "IsFullDatabase", output_zero_u8);
    s.add_command(2, "GetCount", output_zero_u32);
    s.add_command(3, "Get", list);
    s.add_command(4, "Get1", list);
    s.add_command(5, "UpdateLatest", echo);
    s.add_command(6, "BuildRandom", [](ipc::Request&, ipc::Response& out) -> std::uint32_t {
      out.data.insert(out.data.end(), 88, 0);
      return 0;
    });
    s.add_command(7, "BuildDefault", [](ipc::Request& r, ipc::Response& out) -> std::uint32_t {
      if (r.size >= 4 && r.u32(0) > 5) return 0x27E;
      out.data.insert(out.data.end(), 88, 0);
      return 0;
    });
    s.add_command(8, "Get2", list);
    s.add_command(9, "Get3", list);
    s.add_command(10, "UpdateLatest1", echo);
    s.add_command(11, "FindIndex", refuse(0x87E, "mii", "FindIndex"));
    static constexpr std::pair<std::uint32_t, const char*> kAccepted[] = {
        {12, "Move"},   {13, "AddOrReplace"}, {14, "Delete"}, {15, "DestroyFile"}, {16, "DeleteFile"},
        {17, "Format"}, {18, "Import"},       {19, "Export"}, {22, "SetInterfaceVersion"}, {23, "Convert"},
        {24, "ConvertCoreDataToCharInfo"},    {25, "ConvertCharInfoToCoreData"},             {26, "Append"}};
    for (const auto& [id, name] : kAccepted) s.add_command(id, name, accept("mii", name));
    s.add_command(20, "IsBrokenDatabaseWithClearFlag", output_zero_u8);
    s.add_command(21, "GetIndex", refuse(0x87E, "mii", "GetIndex"));
  });
}

std::shared_ptr<ipc::Service> make_nfc_user() {
  return ipc::make_service("nn::nfc::detail::IUser", [](ipc::Service& s) {
    s.add_command(0, "InitializeOld", accept("nfc", "InitializeOld"));
    s.add_command(1, "FinalizeOld", accept("nfc", "FinalizeOld"));
    s.add_command(2, "GetStateOld", output_zero_u32);
    s.add_command(3, "IsNfcEnabledOld", output_zero_u8);
    s.add_command(400, "Initialize", accept("nfc", "Initialize"));
    s.add_command(401, "Finalize", accept("nfc", "Finalize"));
    s.add_command(402, "GetState", output_zero_u32);
    s.add_command(403, "IsNfcEnabled", output_zero_u8);
    s.add_command(404, "ListDevices", device_list);
    s.add_command(407, "GetAvailabilityChangeEventHandle", event_on(3));
    s.add_command(411, "GetActivateEventHandle", event_on(4));
    s.add_command(412, "GetDeactivateEventHandle", event_on(5));
    static constexpr std::pair<std::uint32_t, const char*> kRefused[] = {
        {405, "GetDeviceState"}, {406, "GetNpadId"},   {408, "StartDetection"},           {409, "StopDetection"},
        {410, "GetTagInfo"},     {1000, "ReadMifare"}, {1001, "WriteMifare"},             {1300, "SendCommandByPassThrough"},
        {1301, "KeepPassThroughSession"},             {1302, "ReleasePassThroughSession"}};
    for (const auto& [id, name] : kRefused) s.add_command(id, name, refuse(0x807F, "nfc", name));
  });
}

std::shared_ptr<ipc::Service> make_mifare_user() {
  return ipc::make_service("nn::nfc::mifare::detail::IUser", [](ipc::Service&) {});
}

std::shared_ptr<ipc::Service> make_nfp_user() {
  auto state = std::make_shared<std::atomic<std::uint32_t>>(0);
  return ipc::make_service("nn::nfp::detail::IUser", [state](ipc::Service& s) {
    s.add_command(0, "Initialize", [state](ipc::Request&, ipc::Response&) -> std::uint32_t {
      state->exchange(1);
      if (log::enabled(log::kDebug)) log::message(log::kDebug, "nfp", "Initialize: state Initialized");
      return 0;
    });
    s.add_command(1, "Finalize", [state](ipc::Request&, ipc::Response&) -> std::uint32_t {
      state->exchange(0);
      if (log::enabled(log::kDebug)) log::message(log::kDebug, "nfp", "Finalize: state NonInitialized");
      return 0;
    });
    s.add_command(2, "ListDevices", device_list);
    s.add_command(17, "AttachActivateEvent", event_on(7));
    s.add_command(18, "AttachDeactivateEvent", event_on(8));
    s.add_command(19, "GetState", [state](ipc::Request&, ipc::Response& out) -> std::uint32_t {
      out.push_u32(state->load());
      return 0;
    });
    s.add_command(23, "GetAvailabilityChangeEventHandle", event_on(6));
    static constexpr std::pair<std::uint32_t, const char*> kRefused[] = {
        {3, "StartDetection"},  {4, "StopDetection"},     {5, "Mount"},          {6, "Unmount"},
        {7, "OpenApplicationArea"}, {8, "GetApplicationArea"}, {9, "SetApplicationArea"}, {10, "Flush"},
        {11, "Restore"},        {12, "CreateApplicationArea"}, {13, "GetTagInfo"}, {14, "GetRegisterInfo"},
        {15, "GetCommonInfo"},  {16, "GetModelInfo"},     {20, "GetDeviceState"}, {21, "GetNpadId"},
        {22, "GetApplicationAreaSize"}, {24, "RecreateApplicationArea"}, {25, "StartDetectionWithFilter"}};
    for (const auto& [id, name] : kRefused) s.add_command(id, name, refuse(0x8073, "nfp", name));
  });
}

std::shared_ptr<ipc::Service> make_user_manager(const char* name, std::shared_ptr<ipc::Service> (*make_user)()) {
  return ipc::make_service(name, [make_user](ipc::Service& s) {
    s.add_command(0, "CreateUserInterface", [make_user](ipc::Request&, ipc::Response& out) -> std::uint32_t {
      out.objects.push_back(make_user());
      return 0;
    });
  });
}

using CommandList = std::vector<std::pair<std::uint32_t, const char*>>;

std::shared_ptr<ipc::Service> make_tma(const char* name, const CommandList& commands) {
  return ipc::make_service(name, [&commands](ipc::Service& s) {
    for (const auto& [id, command] : commands) s.add_command(id, command, refuse(0x20B, "tma", command));
  });
}

struct UserKey {
  std::uint64_t first = 0, second = 0;
  bool operator<(const UserKey& o) const { return first != o.first ? first < o.first : second < o.second; }
};

struct Olsc {
  std::mutex lock;
  bool initialized = false;
  std::map<UserKey, bool> backup;
};

}  // namespace

std::shared_ptr<ipc::Service> make_album_app() {
  return ipc::make_service("IAlbumApplicationService", [](ipc::Service& s) {
    s.add_command(32, "SetShimLibraryVersion", accept("caps", "SetShimLibraryVersion"));
    s.add_command(102, "GetAlbumFileList0AafeAruidDeprecated", album_list());
    s.add_command(103, "DeleteAlbumFileByAruid", accept("caps", "DeleteAlbumFileByAruid"));
    s.add_command(104, "GetAlbumFileSizeByAruid", output_zero_u64);
    s.add_command(105, "DeleteAlbumFileByAruidForDebug", accept("caps", "DeleteAlbumFileByAruidForDebug"));
    s.add_command(110, "LoadAlbumScreenShotImageByAruid", accept("caps", "LoadAlbumScreenShotImageByAruid"));
    s.add_command(120, "LoadAlbumScreenShotThumbnailImageByAruid", accept("caps", "LoadAlbumScreenShotThumbnailImageByAruid"));
    s.add_command(130, "PrecheckToCreateContentsByAruid", accept("caps", "PrecheckToCreateContentsByAruid"));
    s.add_command(140, "GetAlbumFileList1AafeAruidDeprecated", album_list());
    s.add_command(141, "GetAlbumFileList2AafeUidAruidDeprecated", album_list());
    s.add_command(142, "GetAlbumFileList3AaeAruidDeprecated", album_list());
  });
}

std::shared_ptr<ipc::Service> make_purchase_manager() {
  return ipc::make_service("IPurchaseEventManager", [](ipc::Service& s) {
    s.add_command(2, "GetPurchasedEventReadableHandle", event_on(2));
    s.add_command(3, "PopPurchasedProductInfo", refuse(0x320A4, "aoc", "PopPurchasedProductInfo"));
    s.add_command(4, "PopPurchasedProductInfoWithUid", refuse(0x320A4, "aoc", "PopPurchasedProductInfoWithUid"));
  });
}

std::shared_ptr<ipc::Service> make_contents_manager() {
  return ipc::make_service("IContentsServiceManager", [](ipc::Service& s) {
    s.add_command(0, "RequestContentsAuthorizationToken", refuse(0x2586E, "aoc", "RequestContentsAuthorizationToken"));
  });
}

std::shared_ptr<ipc::Service> make_mii_static() {
  return ipc::make_service("IStaticService", [](ipc::Service& s) {
    s.add_command(0, "GetDatabaseService", [](ipc::Request&, ipc::Response& out) -> std::uint32_t {
      out.objects.push_back(make_mii_database());
      return 0;
    });
  });
}

std::shared_ptr<ipc::Service> make_irs() {
  return ipc::make_service("IIrSensorServer", [](ipc::Service& s) {
    static constexpr std::pair<std::uint32_t, const char*> kAccepted[] = {
        {302, "ActivateIrsensor"},      {303, "DeactivateIrsensor"},      {305, "StopImageProcessor"},
        {306, "RunMomentProcessor"},    {307, "RunClusteringProcessor"},  {308, "RunImageTransferProcessor"},
        {310, "RunTeraPluginProcessor"}, {314, "CheckFirmwareVersion"},   {318, "StopImageProcessorAsync"},
        {319, "ActivateIrsensorWithFunctionLevel"}};
    for (const auto& [id, name] : kAccepted) s.add_command(id, name, accept("irs", name));
    s.add_command(304, "GetIrsensorSharedMemoryHandle", [](ipc::Request&, ipc::Response& out) {
      return hand_out_shared_memory(4096, "irs", out, nullptr);
    });
    s.add_command(309, "GetImageTransferProcessorState", output_zero_u32);
    s.add_command(311, "GetNpadIrCameraHandle", output_zero_u32);
  });
}

std::shared_ptr<ipc::Service> make_nfc_user_manager() {
  return make_user_manager("nn::nfc::detail::IUserManager", make_nfc_user);
}
std::shared_ptr<ipc::Service> make_mifare_user_manager() {
  return make_user_manager("nn::nfc::mifare::detail::IUserManager", make_mifare_user);
}
std::shared_ptr<ipc::Service> make_nfp_user_manager() {
  return make_user_manager("nn::nfp::detail::IUserManager", make_nfp_user);
}

std::shared_ptr<ipc::Service> make_ectx() {
  return ipc::make_service("nn::err::context::IWriterForApplication", [](ipc::Service& s) {
    s.add_command(0, "CreateContextRegistrar", [](ipc::Request&, ipc::Response& out) -> std::uint32_t {
      out.objects.push_back(ipc::make_service("nn::err::context::IContextRegistrar", [](ipc::Service& r) {
        r.add_command(0, "Complete", output_zero_u32);
      }));
      return 0;
    });
  });
}

std::shared_ptr<ipc::Service> make_tma_htc() {
  static const CommandList kList = {
      {0, "GetEnvironmentVariable"}, {1, "GetEnvironmentVariableLength"}, {2, "BindHostConnectionEvent"},
      {3, "BindHostDisconnectionEvent"}, {4, "BindHostConnectionEventForSystem"},
      {5, "BindHostDisconnectionEventForSystem"}, {6, "GetBridgeIpAddress"}, {7, "GetBridgePort"},
      {8, "SetCradleAttached"}, {9, "GetBridgeSubnetMask"}, {10, "GetBridgeMacAddress"},
      {11, "GetWorkingDirectoryPath"}, {12, "GetWorkingDirectoryPathSize"}, {13, "RunOnHostStart"},
      {14, "RunOnHostResults"}, {15, "SetBridgeIpAddress"}, {16, "SetBridgeSubnetMask"}, {17, "SetBridgePort"},
      {18, "GetBridgeSerialNumber"}, {19, "GetBridgeFwVersion"}, {20, "ResetBridgeSettings"},
      {21, "BeginUpdateBridge"}, {22, "ContinueUpdateBridge"}, {23, "EndUpdateBridge"}, {24, "GetBridgeType"},
      {25, "GetBridgeDefaultGateway"}, {26, "SetBridgeDefaultGateway"}, {27, "GetBridgeDhcp"},
      {28, "SetBridgeDhcp"}, {29, "GetBridgeProgramVersion"}};
  return make_tma("nn::tma::IHtcManager", kList);
}

std::shared_ptr<ipc::Service> make_tma_tenv() {
  static const CommandList kList = {{0, "GetServiceInterface"}};
  return make_tma("nn::htc::tenv::IServiceManager", kList);
}

std::shared_ptr<ipc::Service> make_tma_htcs() {
  static const CommandList kList = {
      {0, "Socket"}, {1, "Close"}, {2, "Connect"}, {3, "Bind"}, {4, "Listen"}, {5, "Accept"},
      {6, "Recv"}, {7, "Send"}, {8, "Shutdown"}, {9, "Fcntl"}, {10, "GetPeerNameAny"},
      {11, "GetDefaultHostName"}, {12, "CreateSocketOld"}, {13, "CreateSocket"}, {100, "RegisterProcessId"},
      {101, "MonitorManager"}, {130, "Cmd130"}, {131, "Cmd131"}};
  return make_tma("nn::tma::IHtcsManager", kList);
}

std::shared_ptr<ipc::Service> make_olsc() {
  auto state = std::make_shared<Olsc>();
  return ipc::make_service("olsc:u", [state](ipc::Service& s) {
    s.add_command(0, "Initialize", [state](ipc::Request&, ipc::Response&) -> std::uint32_t {
      std::lock_guard lock(state->lock);
      state->initialized = true;
      if (log::enabled(log::kDebug)) log::message(log::kDebug, "olsc", "Initialize: online save data backup is not available");
      return 0;
    });
    s.add_command(13, "GetSaveDataBackupSetting", [state](ipc::Request& r, ipc::Response& out) -> std::uint32_t {
      const UserKey user{r.u64(0), r.u64(8)};
      std::lock_guard lock(state->lock);
      if (!state->initialized) return 0xCAB3;
      if (user.first == 0 && user.second == 0) return 0xC8B3;
      auto it = state->backup.find(user);
      out.data.push_back(it != state->backup.end() && it->second ? 1 : 2);
      return 0;
    });
    s.add_command(14, "SetSaveDataBackupSettingEnabled", [state](ipc::Request& r, ipc::Response&) -> std::uint32_t {
      const bool enabled = r.u64(0) != 0;
      const UserKey user{r.u64(8), r.u64(16)};
      std::lock_guard lock(state->lock);
      if (!state->initialized) return 0xCAB3;
      if (user.first == 0 && user.second == 0) return 0xC8B3;
      state->backup[user] = enabled;
      return 0;
    });
  });
}

std::uint32_t BananaService::handle_request(ipc::Request& request, ipc::Response& response) {
  log::message(log::kWarn, "banana", "command %u (msg type %u) asked of banana; answering StubService", request.command,
               request.type);
  return ipc::StubService::handle_request(request, response);
}

}  // namespace vexa::services
