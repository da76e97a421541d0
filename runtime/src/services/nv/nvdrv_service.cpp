// The GPU driver service "nvdrv": device files by path, ioctls, driver events
// and the two gauges over its state.

#include <cstring>
#include <string>

#include "config/log.h"
#include "diag/gauges.h"
#include "kernel/handle_table.h"
#include "services/nv/nv_services.h"
#include "services/nv/nv_state.h"

namespace vexa::services {

namespace {

using ipc::Request;
using ipc::Response;
using ipc::Service;

struct Device {
  const char* path;
  std::uint32_t kind;
  std::uint32_t refused;
};

constexpr Device kDevices[] = {
    {"/dev/nvmap", kNvKindNvmap, 0},
    {"/dev/nvhost-ctrl", kNvKindCtrl, 0},
    {"/dev/nvhost-ctrl-gpu", kNvKindCtrlGpu, 0},
    {"/dev/nvhost-as-gpu", kNvKindAddressSpace, 0},
    {"/dev/nvhost-gpu", kNvKindChannel, 0},
    {"/dev/nvhost-nvdec", kNvKindOther, 0},
    {"/dev/nvhost-nvjpg", kNvKindOther, 0},
    {"/dev/nvhost-vic", kNvKindOther, 0},
    {"/dev/nvdisp-ctrl", kNvKindOther, 0},
    {"/dev/nvsched-ctrl-gpu", kNvKindOther, 0},
    {"/dev/nvhost-dbg-gpu", 0, 1},
    {"/dev/nvhost-prof-gpu", 0, 1},
};

// Registered for the whole process, removed when it ends.
struct NvGauges {
  NvGauges() {
    diag::register_gauge("nv.files", [] {
      NvState& nv = nv_state();
      std::lock_guard lock(nv.mutex);
      return static_cast<std::int64_t>(nv.files.size());
    });
    diag::register_gauge("nv.nvmap_objects", [] {
      NvState& nv = nv_state();
      std::lock_guard lock(nv.mutex);
      return static_cast<std::int64_t>(nv.nvmap_objects.size());
    });
  }
  ~NvGauges() {
    diag::unregister_gauge("nv.files");
    diag::unregister_gauge("nv.nvmap_objects");
  }
};
const NvGauges g_gauges;

ipc::Buffer input_buffer(const Request& r) {
  for (const auto& b : r.a_buffers)
    if (b.address != 0) return b;
  return r.x_buffers.empty() ? ipc::Buffer{} : r.x_buffers[0];
}

ipc::Buffer output_buffer(const Request& r) {
  for (const auto& b : r.b_buffers)
    if (b.address != 0) return b;
  return r.c_buffers.empty() ? ipc::Buffer{} : r.c_buffers[0];
}

std::uint32_t open_file(Request& request, Response& response) {
  NvState& nv = nv_state();
  std::lock_guard lock(nv.mutex);
  auto answer = [&](std::int32_t fd, std::uint32_t error) {
    response.push_u32(static_cast<std::uint32_t>(fd));
    response.push_u32(error);
    return 0u;
  };
  if (!nv.initialized) return answer(-1, kNvNotInitialized);
  const ipc::Buffer in = input_buffer(request);
  std::string path;
  if (in.address != 0 && in.size != 0) {
    const char* text = reinterpret_cast<const char*>(in.address);
    path.assign(text, strnlen(text, static_cast<std::size_t>(in.size)));
  }
  const Device* device = nullptr;
  for (const Device& d : kDevices)
    if (path == d.path) device = &d;
  if (device && device->refused) return answer(-1, kNvRefused);
  if (!device) {
    log::message(log::kWarn, "nvdrv", "cannot find device \"%s\"", path.c_str());
    return answer(-1, kNvNoDevice);
  }
  const auto fd = static_cast<std::int32_t>(nv.next_fd++);
  nv.files[fd] = std::make_shared<NvFile>(device->kind);
  return answer(fd, kNvSuccess);
}

std::uint32_t ioctl(Request& request, Response& response, bool second) {
  const auto fd = static_cast<std::int32_t>(request.u32(0));
  const std::uint32_t command = request.u32(4);
  ipc::Buffer extra;
  const ipc::Buffer* second_output = nullptr;
  if (second) {
    if (request.b_buffers.size() >= 2 && request.b_buffers[1].address != 0)
      second_output = &(extra = request.b_buffers[1]);
    else if (request.c_buffers.size() >= 2)
      second_output = &(extra = request.c_buffers[1]);
  }
  response.push_u32(nvdrv_ioctl(fd, command, input_buffer(request), output_buffer(request), second_output));
  return 0;
}

std::uint32_t close_file(Request& request, Response& response) {
  const auto fd = static_cast<std::int32_t>(request.u32(0));
  std::shared_ptr<NvFile> closing;  // destroyed after the lock is released
  std::uint32_t error = kNvSuccess;
  {
    NvState& nv = nv_state();
    std::lock_guard lock(nv.mutex);
    if (!nv.initialized) {
      error = kNvNotInitialized;
    } else if (fd < 0) {
      error = kNvNegativeFd;
    } else if (auto it = nv.files.find(fd); it == nv.files.end()) {
      error = kNvNotOpen;
    } else {
      closing = std::move(it->second);
      nv.files.erase(it);
    }
  }
  response.push_u32(error);
  return 0;
}

// The event id a file of this kind accepts, reduced as its kind reduces it;
// unset when refused.
bool accepted_event(std::uint32_t kind, std::uint32_t& id, std::uint32_t& error) {
  switch (kind) {
    case kNvKindChannel:
      if (id >= 1 && id <= 3) return true;
      break;
    case kNvKindCtrlGpu:
      if (id == 1 || id == 2) return true;
      break;
    case kNvKindCtrl:
      id = (id >= 0x10000000 && id <= 0x1FFFFFFF) ? (id & 0xFFFF) : (id & 0xFF);
      if (id < 64) return true;
      break;
    default:
      error = kNvRefused;
      return false;
  }
  error = kNvBadArgument;
  return false;
}

std::uint32_t query_event(Request& request, Response& response) {
  const auto fd = static_cast<std::int32_t>(request.u32(0));
  std::uint32_t id = request.u32(4);
  std::uint32_t error = kNvSuccess;
  NvState& nv = nv_state();
  std::lock_guard lock(nv.mutex);
  auto it = nv.files.find(fd);
  if (!nv.initialized) {
    error = kNvNotInitialized;
  } else if (it == nv.files.end()) {
    error = kNvNotOpen;
  } else if (accepted_event(it->second->kind, id, error)) {
    auto& state = it->second->events[id];
    if (!state) state = kernel::make_event_state(false);
    const std::uint32_t handle = kernel::make_event(state);
    if (handle == 0) {
      error = kNvNoRoom;
    } else {
      response.copy_handles.push_back(handle);
    }
  }
  response.push_u32(error);
  return 0;
}

}  // namespace

void setup_nvdrv(Service& s) {
  s.add_command(0, "Open", open_file);
  s.add_command(1, "Ioctl", [](Request& q, Response& r) { return ioctl(q, r, false); });
  s.add_command(2, "Close", close_file);
  s.add_command(3, "Initialize", [](Request&, Response& r) -> std::uint32_t {
    NvState& nv = nv_state();
    std::lock_guard lock(nv.mutex);
    nv.initialized = true;
    r.push_u32(kNvSuccess);
    return 0;
  });
  s.add_command(4, "QueryEvent", query_event);
  s.add_command(6, "GetStatus", [](Request&, Response& r) -> std::uint32_t {
    NvState& nv = nv_state();
    std::lock_guard lock(nv.mutex);
    if (!nv.initialized) {
      r.push_u32(kNvNotInitialized);
      return 0;
    }
    const std::uint8_t zeros[32] = {};
    r.push_bytes(zeros, sizeof zeros);
    r.push_u32(kNvSuccess);
    return 0;
  });
  auto success = [](Request&, Response& r) -> std::uint32_t {
    r.push_u32(kNvSuccess);
    return 0;
  };
  s.add_command(7, "SetAruidWithoutCheck", success);
  s.add_command(8, "SetAruid", success);
  s.add_command(9, "DumpStatus", [](Request&, Response&) -> std::uint32_t {
    if (log::enabled(log::kDebug)) log::message(log::kDebug, "nvdrv", "DumpStatus");
    return 0;
  });
  s.add_command(11, "Ioctl2", [](Request& q, Response& r) { return ioctl(q, r, false); });
  s.add_command(12, "Ioctl3", [](Request& q, Response& r) { return ioctl(q, r, true); });
  s.add_command(13, "SetGraphicsFirmwareMemoryMarginEnabled", [](Request&, Response&) -> std::uint32_t {
    if (log::enabled(log::kDebug)) log::message(log::kDebug, "nvdrv", "SetGraphicsFirmwareMemoryMarginEnabled accepted");
    return 0;
  });
}

void reset_nv_state() {
  std::map<std::int32_t, std::shared_ptr<NvFile>> files;  // released outside the lock
  NvState& nv = nv_state();
  std::lock_guard lock(nv.mutex);
  nv.initialized = false;
  nv.next_fd = 1;
  nv.next_nvmap_handle = 1;
  nv.next_syncpoint = 1;
  files.swap(nv.files);
  nv.nvmap_objects.clear();
  nv.seen_ioctls.clear();
  nv.unhandled_logged.clear();
  nv.submit_logged = false;
}

}  // namespace vexa::services
