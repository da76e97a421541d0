// The fixed objects of the proxy: device operator, event notifiers that
// never fire, the multi-commit manager, and the file-system gauges.

#include <memory>
#include <vector>

#include "diag/gauges.h"
#include "fs/fsp_service.h"
#include "kernel/handle_table.h"

namespace vexa::services::fs {

namespace {

// Registered from static initialisation on, like the other process gauges.
GaugeCounter g_open_files("fs.open_files");
GaugeCounter g_open_dirs("fs.open_dirs");
GaugeCounter g_bytes_read("fs.bytes_read");

constexpr std::uint32_t kCommitCommand = 10;

}  // namespace

GaugeCounter& open_files_gauge() { return g_open_files; }
GaugeCounter& open_dirs_gauge() { return g_open_dirs; }
GaugeCounter& bytes_read_gauge() { return g_bytes_read; }

std::shared_ptr<ipc::Service> make_device_operator() {
  return ipc::make_service("nn::fssrv::sf::IDeviceOperator", [](ipc::Service& s) {
    const ipc::Handler no = [](ipc::Request&, ipc::Response& out) {
      const std::uint8_t b = 0;
      out.push_bytes(&b, 1);
      return 0u;
    };
    s.add_command(0, "IsSdCardInserted", no);
    s.add_command(200, "IsGameCardInserted", no);
  });
}

std::shared_ptr<ipc::Service> make_event_notifier() {
  auto event = kernel::make_event_state(false);
  return ipc::make_service("nn::fssrv::sf::IEventNotifier", [&](ipc::Service& s) {
    s.add_command(0, "GetEventHandle", [event](ipc::Request&, ipc::Response& out) {
      out.copy_handles.push_back(kernel::make_event(event));
      return 0u;
    });
  });
}

std::shared_ptr<ipc::Service> make_multi_commit() {
  auto list = std::make_shared<std::vector<std::shared_ptr<ipc::Service>>>();
  return ipc::make_service("nn::fssrv::sf::IMultiCommitManager", [&](ipc::Service& s) {
    s.add_command(1, "Add", [list](ipc::Request& r, ipc::Response&) {
      if (!r.objects.empty() && r.objects[0]) list->push_back(r.objects[0]);
      return 0u;
    });
    s.add_command(2, "Commit", [list](ipc::Request&, ipc::Response&) {
      for (const auto& service : *list) {
        ipc::Request request;
        request.command = kCommitCommand;
        ipc::Response response;
        if (std::uint32_t e = service->handle_request(request, response)) return e;
      }
      return 0u;
    });
  });
}

}  // namespace vexa::services::fs
