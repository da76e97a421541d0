// ntc, ngct, ngc and notif: the network clock's correction ends at once with
// a failure, the word filters find nothing, and there are no alarms.
#include <atomic>
#include <cstdint>

#include "services/network/net_frame.h"
#include "services/network/net_services.h"

namespace vexa::services::net {
namespace {

constexpr std::uint32_t kTaskFailed = 0x7D074;
constexpr std::uint32_t kTaskCancelled = 0x7D674;

// StartTask, Cancel and GetResult may run on different guest threads at once.
struct NtcTask {
  std::shared_ptr<kernel::EventState> finish = kernel::make_event_state(false);
  std::atomic<std::uint32_t> result{0};
};

std::shared_ptr<ipc::Service> make_ntc_task() {
  auto task = std::make_shared<NtcTask>();
  return ipc::make_service("nn::ntc::detail::IEnsureNetworkClockAvailabilityService", [task](ipc::Service& s) {
    cmd(s, "ntc", 0, "StartTask", [task](ipc::Request&, ipc::Response&) {
      task->result.store(kTaskFailed);
      kernel::signal_event(*task->finish);
      return kTaskFailed;
    });
    event_cmd(s, "ntc", 1, "GetFinishNotificationEvent", task->finish);
    cmd(s, "ntc", 2, "GetResult", [task](ipc::Request&, ipc::Response&) { return task->result.load(); });
    cmd(s, "ntc", 3, "Cancel", [task](ipc::Request&, ipc::Response&) {
      task->result.store(kTaskCancelled);
      kernel::signal_event(*task->finish);
      return 0u;
    });
  });
}

constexpr Row kNgctRows[] = {{0, "Match", Row::byte, 0, 0}};
constexpr Row kNgcRows[] = {
    {0, "GetContentVersion", Row::word32, 1, 0},
    {1, "Check", Row::word32, 0, 0},
    {3, "Reload", Row::plain, 0, 0},
};
constexpr Row kNotifRows[] = {
    {520, "ListAlarmSettings", Row::count32, 0, 0},
    {1000, "Initialize", Row::plain, 0, 0},
};

}  // namespace

std::shared_ptr<ipc::Service> make_ntc_static() {
  return ipc::make_service("nn::ntc::detail::IStaticService", [](ipc::Service& s) {
    object_cmd(s, "ntc", 0, "CreateEnsureNetworkClockAvailabilityService", make_ntc_task);
  });
}

std::shared_ptr<ipc::Service> make_ngct() {
  return ipc::make_service("nn::ngct::detail::IService", [](ipc::Service& s) {
    rows(s, "ngct", kNgctRows);
    cmd(s, "ngct", 1, "Filter", [](ipc::Request& in, ipc::Response&) {
      echo(in);
      return 0u;
    });
  });
}

std::shared_ptr<ipc::Service> make_ngc() {
  return ipc::make_service("nn::ngc::detail::IService", [](ipc::Service& s) {
    rows(s, "ngc", kNgcRows);
    cmd(s, "ngc", 2, "Mask", [](ipc::Request& in, ipc::Response& out) {
      echo(in);
      out.push_u32(0);
      return 0u;
    });
  });
}

std::shared_ptr<ipc::Service> make_notif() {
  return ipc::make_service("nn::notification::INotificationServicesForApplication",
                           [](ipc::Service& s) { rows(s, "notif", kNotifRows); });
}

}  // namespace vexa::services::net
