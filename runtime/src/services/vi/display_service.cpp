// The vi services: registration, the root services, the application, system
// and manager display services and the layer slots behind them.

#include <cstring>
#include <string>

#include "config/log.h"
#include "services/service_list.h"
#include "services/am/am_state.h"
#include "services/nv/nv_services.h"
#include "services/vi/vi_state.h"

namespace vexa::services {

namespace {

using ipc::Request;
using ipc::Response;
using ipc::Service;

struct DisplayName {
  const char* name;
  std::uint64_t id;
};
constexpr DisplayName kDisplays[] = {{"Default", 0}, {"External", 1}, {"Edid", 2}, {"Internal", 3}, {"Null", 4}};

// The display id of the name in the first 64 bytes of the input data; -1
// for any other name.
std::int64_t display_id(const Request& request) {
  const std::size_t n = request.data ? static_cast<std::size_t>(std::min<std::uint64_t>(request.size, 64)) : 0;
  const char* text = reinterpret_cast<const char*>(request.data);
  // The name ends at its NUL or where the data ends.
  const std::string name(text ? text : "", n ? strnlen(text, n) : 0);
  for (const auto& d : kDisplays)
    if (name == d.name) return static_cast<std::int64_t>(d.id);
  return -1;
}

// The command's output buffer: the first B buffer when its address is set,
// else the first C buffer (whose address may be 0).
const ipc::Buffer* output_buffer(const Request& request) {
  if (!request.b_buffers.empty() && request.b_buffers[0].address != 0) return &request.b_buffers[0];
  if (!request.c_buffers.empty()) return &request.c_buffers[0];
  return nullptr;
}

void put32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }

// Writes the 60-byte native window naming `binder_id`, or logs why not.
void write_native_window(const Request& request, std::uint32_t binder_id) {
  const ipc::Buffer* out = output_buffer(request);
  if (!out) {
    log::message(log::kWarn, "vi", "native window buffer of 0x%llx bytes, 0x%x are needed", 0ull,
                 static_cast<unsigned>(kNativeWindowSize));
    return;
  }
  if (out->size < kNativeWindowSize) {
    log::message(log::kWarn, "vi", "native window buffer of 0x%llx bytes, 0x%x are needed",
                 static_cast<unsigned long long>(out->size), static_cast<unsigned>(kNativeWindowSize));
    return;
  }
  if (out->address == 0) return;
  std::uint8_t window[kNativeWindowSize] = {};
  put32(window + 0, 40);
  put32(window + 4, 16);
  put32(window + 8, 4);
  put32(window + 12, 56);
  put32(window + 16, 2);
  put32(window + 20, 1);
  put32(window + 24, binder_id);
  std::memcpy(window + 40, "dispdrv", 8);
  std::memcpy(reinterpret_cast<void*>(out->address), window, sizeof window);
}

ipc::Handler display_service_object(void (*setup)(Service&), const char* name) {
  return [setup, name](Request&, Response& response) -> std::uint32_t {
    response.objects.push_back(ipc::make_service(name, setup));
    return 0;
  };
}

ipc::Handler app_display_object() {
  return display_service_object(setup_app_display, "nn::visrv::sf::IApplicationDisplayService");
}

std::uint32_t list_displays(Request& request, Response& response) {
  std::uint8_t info[96] = {};
  std::memcpy(info, "Default", 7);
  info[64] = 1;
  const std::uint64_t words[3] = {1, 1920, 1080};
  std::memcpy(info + 72, words, sizeof words);
  const ipc::Buffer* out = output_buffer(request);
  if (out && out->address != 0)
    std::memcpy(reinterpret_cast<void*>(out->address), info, std::min<std::uint64_t>(sizeof info, out->size));
  response.push_u64(1);
  return 0;
}

std::uint32_t open_layer(Request& request, Response& response) {
  if (display_id(request) < 0) return kResultViInvalid;
  const std::uint64_t layer_id = request.size >= 72 ? request.u64(64) : 0;
  std::uint32_t binder_id;
  {
    std::lock_guard lock(vi_state().mutex);
    binder_id = open_layer_slot(layer_id);
  }
  if (binder_id == 0) return kResultViInvalid;
  write_native_window(request, binder_id);
  response.push_u64(kNativeWindowSize);
  return 0;
}

std::uint32_t create_stray_layer(Request& request, Response& response) {
  std::uint64_t layer_id;
  std::uint32_t binder_id;
  {
    std::lock_guard lock(vi_state().mutex);
    layer_id = vi_state().next_layer_id++;
    binder_id = open_layer_slot(layer_id);
  }
  if (binder_id == 0) return kResultViInvalid;
  write_native_window(request, binder_id);
  response.push_u64(layer_id);
  response.push_u64(kNativeWindowSize);
  return 0;
}

std::uint32_t close_layer(Request& request, Response&) {
  const std::uint64_t layer_id = request.u64(0);
  std::lock_guard lock(vi_state().mutex);
  close_layer_slot(layer_id);
  return 0;
}

std::uint32_t convert_scaling_mode(Request& request, Response& response) {
  static constexpr std::uint64_t kConverted[] = {3, 0, 1, 2, 4};
  const std::uint32_t mode = request.u32(0);
  if (mode > 4) return kResultViInvalid;
  response.push_u64(kConverted[mode]);
  return 0;
}

std::uint32_t indirect_layer_memory_info(Request& request, Response& response) {
  std::int64_t size = 0;
  if (request.size >= 16) {
    // Wrapping arithmetic: a size the game could never use is still answered
    // without undefined behaviour.
    const std::uint64_t w = request.u64(0);
    const std::uint64_t h = request.u64(8);
    size = static_cast<std::int64_t>(w * h * 4u);
  }
  constexpr std::int64_t kUnit = 0x20000;
  const std::uint64_t rounded = (static_cast<std::uint64_t>(size) + (kUnit - 1)) & ~static_cast<std::uint64_t>(kUnit - 1);
  response.push_u64(rounded);
  response.push_u64(4096);
  return 0;
}

std::uint32_t display_vsync_event(Request&, Response& response) {
  const std::uint32_t handle = start_vsync_event();
  if (handle == 0) return kResultViInvalid;
  response.copy_handles.push_back(handle);
  return 0;
}

// A handle on a fresh event nothing signals.
std::uint32_t silent_event(Request&, Response& response) {
  const std::uint32_t handle = kernel::make_event(kernel::make_event_state(false));
  if (handle == 0) return kResultViInvalid;
  response.copy_handles.push_back(handle);
  return 0;
}


}  // namespace

ViState& vi_state() {
  static ViState state;
  return state;
}

DisplaySize display_size() { return operation_mode() != 0 ? DisplaySize{1920, 1080} : DisplaySize{1280, 720}; }

std::uint32_t open_layer_slot(std::uint64_t layer_id) {
  auto& layers = vi_state().layers;
  for (std::size_t i = 0; i < layers.size(); ++i)
    if (layers[i].open && layers[i].layer_id == layer_id) return static_cast<std::uint32_t>(i + 1);
  for (std::size_t i = 0; i < layers.size(); ++i) {
    LayerSlot& slot = layers[i];
    if (slot.open) continue;
    const DisplaySize size = display_size();
    slot.width = size.width;
    slot.height = size.height;
    slot.open = true;
    slot.layer_id = layer_id;
    slot.connected = false;
    slot.buffer_count = 2;
    slot.buffer_event = kernel::make_event_state(false);
    return static_cast<std::uint32_t>(i + 1);
  }
  return 0;
}

void close_layer_slot(std::uint64_t layer_id) {
  for (LayerSlot& slot : vi_state().layers) {
    if (!slot.open || slot.layer_id != layer_id) continue;
    slot.open = false;
    slot.connected = false;
    slot.buffer_event = kernel::make_event_state(false);
    return;
  }
  log::message(log::kWarn, "vi", "closing layer %llx, which isn't open", static_cast<unsigned long long>(layer_id));
}

void accept_cmd(Service& service, std::uint32_t id, const char* name, const char* tag) {
  service.add_command(id, name, [name, tag](Request&, Response&) -> std::uint32_t {
    if (log::enabled(log::kDebug)) log::message(log::kDebug, tag, "%s accepted, nothing done", name);
    return 0;
  });
}

void setup_vi_u(Service& s) {
  s.add_command(0, "GetDisplayService", app_display_object());
  s.add_command(1, "GetDisplayServiceWithProxyNameExchange", app_display_object());
}

void setup_vi_s(Service& s) {
  s.add_command(1, "GetDisplayService", app_display_object());
  s.add_command(3, "GetDisplayServiceWithProxyNameExchange", app_display_object());
}

void setup_vi_m(Service& s) {
  s.add_command(2, "GetDisplayService", app_display_object());
  s.add_command(3, "GetDisplayServiceWithProxyNameExchange", app_display_object());
}

void setup_app_display(Service& s) {
  s.add_command(100, "GetRelayService",
                display_service_object(setup_binder_driver, "nns::hosbinder::IHOSBinderDriver"));
  s.add_command(101, "GetSystemDisplayService",
                display_service_object(setup_system_display, "nn::visrv::sf::ISystemDisplayService"));
  s.add_command(102, "GetManagerDisplayService",
                display_service_object(setup_manager_display, "nn::visrv::sf::IManagerDisplayService"));
  s.add_command(103, "GetIndirectDisplayTransactionService",
                display_service_object(setup_binder_driver, "nns::hosbinder::IHOSBinderDriver"));
  s.add_command(1000, "ListDisplays", list_displays);
  s.add_command(1010, "OpenDisplay", [](Request& request, Response& response) -> std::uint32_t {
    const std::int64_t id = display_id(request);
    if (id < 0) return kResultViInvalid;
    response.push_u64(static_cast<std::uint64_t>(id));
    return 0;
  });
  s.add_command(1011, "OpenDefaultDisplay", [](Request&, Response& response) -> std::uint32_t {
    response.push_u64(0);
    return 0;
  });
  accept_cmd(s, 1020, "CloseDisplay", "vi");
  accept_cmd(s, 1101, "SetDisplayEnabled", "vi");
  s.add_command(1102, "GetDisplayResolution", [](Request&, Response& response) -> std::uint32_t {
    const DisplaySize size = display_size();
    response.push_u64(size.width);
    response.push_u64(size.height);
    return 0;
  });
  s.add_command(2020, "OpenLayer", open_layer);
  s.add_command(2021, "CloseLayer", close_layer);
  s.add_command(2030, "CreateStrayLayer", create_stray_layer);
  s.add_command(2031, "DestroyStrayLayer", close_layer);
  accept_cmd(s, 2101, "SetLayerScalingMode", "vi");
  s.add_command(2102, "ConvertScalingMode", convert_scaling_mode);
  s.add_command(2460, "GetIndirectLayerImageRequiredMemoryInfo", indirect_layer_memory_info);
  s.add_command(5202, "GetDisplayVsyncEvent", display_vsync_event);
  s.add_command(5203, "GetDisplayVsyncEventForDebug", display_vsync_event);
}

void setup_system_display(Service& s) {
  s.add_command(1200, "GetZOrderCountMin", [](Request&, Response& response) -> std::uint32_t {
    response.push_u64(1);
    return 0;
  });
  s.add_command(1202, "GetZOrderCountMax", [](Request&, Response& response) -> std::uint32_t {
    response.push_u64(255);
    return 0;
  });
  s.add_command(1203, "GetDisplayLogicalResolution", [](Request&, Response& response) -> std::uint32_t {
    const DisplaySize size = display_size();
    response.push_u32(size.width);
    response.push_u32(size.height);
    return 0;
  });
  s.add_command(3200, "GetDisplayMode", [](Request&, Response& response) -> std::uint32_t {
    const DisplaySize size = display_size();
    const float rate = static_cast<float>(vsync_rate_hz());
    response.push_u32(size.width);
    response.push_u32(size.height);
    response.push_bytes(&rate, 4);
    response.push_u32(0);
    return 0;
  });
}

void setup_manager_display(Service& s) {
  s.add_command(2010, "CreateManagedLayer", [](Request&, Response& response) -> std::uint32_t {
    std::uint64_t id;
    {
      std::lock_guard lock(vi_state().mutex);
      id = vi_state().next_layer_id++;
    }
    response.push_u64(id);
    return 0;
  });
  s.add_command(2300, "AcquireLayerTexturePresentingEvent", silent_event);
  s.add_command(2302, "GetDisplayHotplugEvent", silent_event);
  s.add_command(2303, "GetDisplayModeChangedEvent", silent_event);
}

void register_vi_nv() {
  ipc::register_service("vi:u", [] { return ipc::make_service("nn::visrv::sf::IApplicationRootService", setup_vi_u); });
  ipc::register_service("vi:s", [] { return ipc::make_service("nn::visrv::sf::ISystemRootService", setup_vi_s); });
  ipc::register_service("vi:m", [] { return ipc::make_service("nn::visrv::sf::IManagerRootService", setup_vi_m); });
  for (const char* name : {"nvdrv", "nvdrv:a", "nvdrv:s", "nvdrv:t"})
    ipc::register_service(name, [] { return ipc::make_service("nns::nvdrv::INvDrvServices", setup_nvdrv); });
}

void reset_vi_nv() {
  stop_vsync_thread();
  {
    ViState& vi = vi_state();
    std::lock_guard lock(vi.mutex);
    for (LayerSlot& slot : vi.layers) {
      slot.open = false;
      slot.connected = false;
      slot.layer_id = 0;
      slot.buffer_event = kernel::make_event_state(false);
    }
    vi.next_layer_id = kFirstLayerId;
    vi.vsync_event = kernel::make_event_state(false);
  }
  reset_nv_state();
}

}  // namespace vexa::services
