// ldn: there is no local radio; the service only keeps whether the game
// initialised it.
#include <cstdint>

#include "services/network/net_frame.h"
#include "services/network/net_services.h"

namespace vexa::services::net {
namespace {

constexpr const char* kTag = "ldn";
constexpr std::uint64_t kBadState = 0x40CB;

constexpr Row kLocalRows[] = {
    {1, "GetNetworkInfo", Row::result, kBadState, 0},
    {2, "GetIpv4Address", Row::result, kBadState, 0},
    {3, "GetDisconnectReason", Row::zero_bytes, 0, 2},
    {4, "GetSecurityParameter", Row::zero_bytes, 0, 32},
    {5, "GetNetworkConfig", Row::zero_bytes, 0, 32},
    {101, "GetNetworkInfoLatestUpdate", Row::result, kBadState, 0},
    {102, "Scan", Row::zero_bytes, 0, 2},
    {103, "ScanPrivate", Row::zero_bytes, 0, 2},
    {104, "SetWirelessControllerRestriction", Row::plain, 0, 0},
    {106, "SetProtocol", Row::plain, 0, 0},
    {200, "OpenAccessPoint", Row::plain, 0, 0},
    {201, "CloseAccessPoint", Row::plain, 0, 0},
    {204, "DestroyNetwork", Row::result, kBadState, 0},
    {205, "Reject", Row::result, kBadState, 0},
    {206, "SetAdvertiseData", Row::plain, 0, 0},
    {207, "SetStationAcceptPolicy", Row::plain, 0, 0},
    {208, "AddAcceptFilterEntry", Row::plain, 0, 0},
    {209, "ClearAcceptFilter", Row::plain, 0, 0},
    {300, "OpenStation", Row::plain, 0, 0},
    {301, "CloseStation", Row::plain, 0, 0},
    {302, "Connect", Row::result, 0x82CB, 0},
    {303, "ConnectPrivate", Row::result, 0x82CB, 0},
    {304, "Disconnect", Row::plain, 0, 0},
};

constexpr Row kMonitorRows[] = {{0, "RegisterClient", Row::plain, 0, 0}};

std::uint32_t initialized() {
  auto& st = net_state();
  std::lock_guard lock(st.mutex);
  return st.ldn_initialized;
}

void set_initialized(std::uint32_t value) {
  auto& st = net_state();
  std::lock_guard lock(st.mutex);
  st.ldn_initialized = value;
}

std::uint32_t create_network(ipc::Request&, ipc::Response&) { return initialized() ? 0x20CBu : 0x40CBu; }
std::uint32_t initialize(ipc::Request&, ipc::Response&) {
  set_initialized(1);
  return 0;
}

std::shared_ptr<ipc::Service> make_ldn_local() {
  auto event = kernel::make_event_state(false);
  return ipc::make_service("nn::ldn::detail::IUserLocalCommunicationService", [event](ipc::Service& s) {
    cmd(s, kTag, 0, "GetState", [](ipc::Request&, ipc::Response& out) {
      out.push_u32(initialized());
      return 0u;
    });
    event_cmd(s, kTag, 100, "AttachStateChangeEvent", event);
    cmd(s, kTag, 202, "CreateNetwork", create_network);
    cmd(s, kTag, 203, "CreateNetworkPrivate", create_network);
    cmd(s, kTag, 400, "Initialize", initialize);
    cmd(s, kTag, 402, "InitializeWithVersion", initialize);
    cmd(s, kTag, 401, "Finalize", [](ipc::Request&, ipc::Response&) {
      set_initialized(0);
      return 0u;
    });
    rows(s, kTag, kLocalRows);
  });
}

std::shared_ptr<ipc::Service> make_ldn_monitor() {
  return ipc::make_service("nn::ldn::detail::IClientProcessMonitor",
                           [](ipc::Service& s) { rows(s, kTag, kMonitorRows); });
}

}  // namespace

std::shared_ptr<ipc::Service> make_ldn_user_creator() {
  return ipc::make_service("nn::ldn::detail::IUserServiceCreator", [](ipc::Service& s) {
    object_cmd(s, kTag, 0, "CreateUserLocalCommunicationService", make_ldn_local);
    object_cmd(s, kTag, 1, "CreateClientProcessMonitor", make_ldn_monitor);
  });
}

}  // namespace vexa::services::net
