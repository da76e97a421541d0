// nifm: no interface ever comes up and no connection request is accepted.
#include <cstdint>

#include "services/network/net_frame.h"
#include "services/network/net_services.h"

namespace vexa::services::net {
namespace {

constexpr const char* kTag = "nifm";
constexpr std::uint64_t kNotConnected = 0x2586E;

constexpr Row kGeneralRows[] = {
    {5, "GetCurrentNetworkProfile", Row::result, kNotConnected, 0},
    {6, "EnumerateNetworkInterfaces", Row::count32, 0, 0},
    {7, "EnumerateNetworkProfiles", Row::count32, 0, 0},
    {8, "GetNetworkProfile", Row::result, kNotConnected, 0},
    {9, "SetNetworkProfile", Row::zero_bytes, 0, 16},
    {10, "RemoveNetworkProfile", Row::plain, 0, 0},
    {11, "GetScanDataOld", Row::count32, 0, 0},
    {12, "GetCurrentIpAddress", Row::result, kNotConnected, 0},
    {13, "GetCurrentAccessPointOld", Row::result, kNotConnected, 0},
    {14, "CreateTemporaryNetworkProfile", Row::result, kNotConnected, 0},
    {15, "GetCurrentIpConfigInfo", Row::result, kNotConnected, 0},
    {16, "SetWirelessCommunicationEnabled", Row::plain, 0, 0},
    {17, "IsWirelessCommunicationEnabled", Row::byte, 1, 0},
    {18, "GetInternetConnectionStatus", Row::result, kNotConnected, 0},
    {19, "SetEthernetCommunicationEnabled", Row::plain, 0, 0},
    {20, "IsEthernetCommunicationEnabled", Row::byte, 0, 0},
    {21, "IsAnyInternetRequestAccepted", Row::byte, 0, 0},
    {22, "IsAnyForegroundRequestAccepted", Row::byte, 0, 0},
    {23, "PutToSleep", Row::plain, 0, 0},
    {24, "WakeUp", Row::plain, 0, 0},
    {25, "GetSsidListVersion", Row::word32, 0, 0},
    {26, "SetExclusiveClient", Row::plain, 0, 0},
    {27, "GetDefaultIpSetting", Row::zero_bytes, 0, 13},
    {28, "SetDefaultIpSetting", Row::plain, 0, 0},
    {29, "SetWirelessCommunicationEnabledForTest", Row::plain, 0, 0},
    {30, "SetEthernetCommunicationEnabledForTest", Row::plain, 0, 0},
    {32, "GetTelemetryInfo", Row::plain, 0, 0},
    {33, "ConfirmSystemAvailability", Row::result, kNotConnected, 0},
    {34, "SetBackgroundRequestEnabled", Row::plain, 0, 0},
    {35, "GetScanData", Row::count32, 0, 0},
    {36, "GetCurrentAccessPoint", Row::result, kNotConnected, 0},
    {37, "Shutdown", Row::plain, 0, 0},
    {38, "GetAllowedChannels", Row::plain, 0, 0},
    {39, "NotifyApplicationSuspended", Row::plain, 0, 0},
    {40, "SetAcceptableNetworkTypeFlag", Row::plain, 0, 0},
    {41, "GetAcceptableNetworkTypeFlag", Row::word32, 0, 0},
    {42, "NotifyConnectionStateChanged", Row::plain, 0, 0},
    {43, "SetWowlDelayedWakeTime", Row::plain, 0, 0},
    {44, "IsWiredConnectionAvailable", Row::byte, 0, 0},
    {45, "IsNetworkEmulationFeatureEnabled", Row::byte, 0, 0},
    {46, "SelectActiveNetworkEmulationProfileIdForDebug", Row::plain, 0, 0},
    {47, "GetScanData", Row::count32, 0, 0},
    {48, "ResetActiveNetworkEmulationProfileId", Row::plain, 0, 0},
    {49, "GetActiveNetworkEmulationProfileId", Row::word32, 0, 0},
    {50, "IsRewriteFeatureEnabled", Row::byte, 0, 0},
    {51, "CreateRewriteRule", Row::plain, 0, 0},
    {52, "DestroyRewriteRule", Row::plain, 0, 0},
    {53, "IsActiveNetworkEmulationProfileIdSelected", Row::byte, 0, 0},
    {54, "SelectDefaultNetworkEmulationProfileId", Row::plain, 0, 0},
    {55, "GetDefaultNetworkEmulationProfileId", Row::word32, 0, 0},
    {56, "GetNetworkEmulationProfile", Row::result, kNotConnected, 0},
    {57, "SetWowlTcpKeepAliveTimeout", Row::plain, 0, 0},
};

constexpr Row kScanRows[] = {
    {0, "Submit", Row::plain, 0, 0},
    {1, "IsProcessing", Row::byte, 0, 0},
    {2, "GetResult", Row::plain, 0, 0},
    {4, "SetChannels", Row::plain, 0, 0},
    {5, "Cancel", Row::plain, 0, 0},
};

constexpr Row kRequestRows[] = {
    {0, "GetRequestState", Row::word32, 1, 0},
    {1, "GetResult", Row::result, kNotConnected, 0},
    {3, "Cancel", Row::plain, 0, 0},
    {4, "Submit", Row::plain, 0, 0},
    {5, "SetRequirement", Row::plain, 0, 0},
    {6, "SetRequirementPreset", Row::plain, 0, 0},
    {8, "SetPriority", Row::plain, 0, 0},
    {9, "SetNetworkProfileId", Row::plain, 0, 0},
    {10, "SetRejectable", Row::plain, 0, 0},
    {11, "SetConnectionConfirmationOption", Row::plain, 0, 0},
    {12, "SetPersistent", Row::plain, 0, 0},
    {13, "SetInstant", Row::plain, 0, 0},
    {14, "SetSustainable", Row::plain, 0, 0},
    {15, "SetRawPriority", Row::plain, 0, 0},
    {16, "SetGreedy", Row::plain, 0, 0},
    {17, "SetSharable", Row::plain, 0, 0},
    {18, "SetRequirementByRevision", Row::plain, 0, 0},
    {19, "GetRequirement", Row::zero_bytes, 0, 36},
    {20, "GetRevision", Row::word32, 0, 0},
    {22, "GetAdditionalInfo", Row::plain, 0, 0},
    {23, "SetKeptInSleep", Row::plain, 0, 0},
    {24, "RegisterSocketDescriptor", Row::plain, 0, 0},
    {25, "UnregisterSocketDescriptor", Row::plain, 0, 0},
    {26, "GetNetworkAccessStatus", Row::word32, 0, 0},
};

std::shared_ptr<ipc::Service> make_scan_request() {
  auto event = kernel::make_event_state(false);
  return ipc::make_service("nn::nifm::detail::IScanRequest", [event](ipc::Service& s) {
    rows(s, kTag, std::span(kScanRows).first(3));
    event_cmd(s, kTag, 3, "GetSystemEventReadableHandle", event);
    rows(s, kTag, std::span(kScanRows).subspan(3));
  });
}

std::shared_ptr<ipc::Service> make_request() {
  struct TwoEvents {
    std::shared_ptr<kernel::EventState> first = kernel::make_event_state(false);
    std::shared_ptr<kernel::EventState> second = kernel::make_event_state(false);
  };
  auto events = std::make_shared<TwoEvents>();
  return ipc::make_service("nn::nifm::detail::IRequest", [events](ipc::Service& s) {
    cmd(s, kTag, 2, "GetSystemEventReadableHandles", [events](ipc::Request&, ipc::Response& out) {
      push_event(out, events->first);
      push_event(out, events->second);
      return 0u;
    });
    cmd(s, kTag, 21, "GetAppletInfo", [](ipc::Request&, ipc::Response& out) {
      out.push_u32(14);
      out.push_u32(0);
      out.push_u32(0);
      return 0u;
    });
    rows(s, kTag, kRequestRows);
  });
}

std::shared_ptr<ipc::Service> make_general() {
  std::uint32_t client_id;
  {
    auto& st = net_state();
    std::lock_guard lock(st.mutex);
    client_id = st.next_client_id++;
  }
  auto telemetry = kernel::make_event_state(false);
  return ipc::make_service("nn::nifm::detail::IGeneralService", [client_id, telemetry](ipc::Service& s) {
    cmd(s, kTag, 1, "GetClientId", [client_id](ipc::Request& in, ipc::Response&) {
      write_out(output_buffer(in), &client_id, sizeof client_id);
      return 0u;
    });
    object_cmd(s, kTag, 2, "CreateScanRequest", make_scan_request);
    object_cmd(s, kTag, 4, "CreateRequest", make_request);
    event_cmd(s, kTag, 31, "GetTelemetorySystemEventReadableHandle", telemetry);
    rows(s, kTag, kGeneralRows);
  });
}

}  // namespace

std::shared_ptr<ipc::Service> make_nifm_static() {
  return ipc::make_service("nn::nifm::detail::IStaticService", [](ipc::Service& s) {
    object_cmd(s, kTag, 4, "CreateGeneralServiceOld", make_general);
    object_cmd(s, kTag, 5, "CreateGeneralService", make_general);
  });
}

}  // namespace vexa::services::net
