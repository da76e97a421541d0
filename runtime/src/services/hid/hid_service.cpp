// The input service "hid": command table, the applet resource that hands out
// the shared memory, the sensor and activation commands, and the reset.

#include <system_error>

#include "config/log.h"
#include "diag/gauges.h"
#include "diag/immortal.h"
#include "kernel/shared_memory.h"
#include "services/hid/hid.h"
#include "services/hid/hid_internal.h"
#include "title/title_config.h"

namespace vexa::services {
namespace {

constexpr const char* kTag = "hid";

GaugeCounter g_applet_gauge("hid.applet_resources");

HidState* g_state = nullptr;

// Never destroyed: the writer thread may still run while the process exits.
void init_state() {
  static diag::Immortal<HidState> state;
  for (auto& event : state.value.style_events) event = kernel::make_event_state(false);
  g_state = &state.value;
}

class AppletResource final : public ipc::Service {
 public:
  AppletResource() : ipc::Service("nn::hid::IAppletResource") {
    hid_state().live_applet_resources.fetch_add(1);
    g_applet_gauge.value.fetch_add(1);
    add_command(0, "GetSharedMemoryHandle", [](ipc::Request&, ipc::Response& out) -> std::uint32_t {
      HidState& s = hid_state();
      std::shared_ptr<kernel::KSharedMemory> memory;
      {
        std::lock_guard lock(s.lock);
        if (!ensure_hid_shared_memory(s)) return kResultHidNoSharedMemory;
        memory = s.shared_memory;
      }
      const std::uint32_t handle = kernel::share_handle(memory);
      if (handle == 0) return kResultHidNoHandle;
      out.copy_handles.push_back(handle);
      return 0;
    });
  }
  ~AppletResource() override {
    hid_state().live_applet_resources.fetch_sub(1);
    g_applet_gauge.value.fetch_sub(1);
  }
};

// Lock held.
void start_writer(HidState& s) {
  if (s.writer.joinable()) return;
  try {
    s.writer = std::thread(hid_writer_loop, &s);
  } catch (const std::system_error& e) {
    // The game still gets its resource; the next CreateAppletResource tries again.
    log::message(log::kError, kTag, "the hid writer thread could not start: %s", e.what());
  }
}

void set_flag(ipc::Service& s, std::uint32_t id, const char* name, bool HidState::*field) {
  s.add_command(id, name, [field](ipc::Request&, ipc::Response&) -> std::uint32_t {
    HidState& st = hid_state();
    std::lock_guard lock(st.lock);
    st.*field = true;
    return 0;
  });
}

void add_own_commands(ipc::Service& s) {
  s.add_command(0, "CreateAppletResource", [](ipc::Request&, ipc::Response& out) -> std::uint32_t {
    HidState& st = hid_state();
    {
      std::lock_guard lock(st.lock);
      start_writer(st);
    }
    out.objects.push_back(std::make_shared<AppletResource>());
    log::message(log::kInfo, kTag, "CreateAppletResource");
    return 0;
  });
  set_flag(s, 1, "ActivateDebugPad", &HidState::debug_pad_active);
  set_flag(s, 11, "ActivateTouchScreen", &HidState::touch_active);
  set_flag(s, 21, "ActivateMouse", &HidState::mouse_active);
  set_flag(s, 31, "ActivateKeyboard", &HidState::keyboard_active);
  s.add_command(68, "IsSixAxisSensorFusionEnabled", [](ipc::Request&, ipc::Response& out) -> std::uint32_t {
    HidState& st = hid_state();
    std::lock_guard lock(st.lock);
    out.data.push_back(st.six_axis_fusion ? 1 : 0);
    return 0;
  });
  s.add_command(69, "EnableSixAxisSensorFusion", [](ipc::Request& in, ipc::Response&) -> std::uint32_t {
    HidState& st = hid_state();
    std::lock_guard lock(st.lock);
    st.six_axis_fusion = in.size >= 1 && in.data[0] != 0;
    return 0;
  });
  s.add_command(82, "IsSixAxisSensorAtRest", [](ipc::Request& in, ipc::Response& out) -> std::uint32_t {
    hid::InputFrame frame;
    poll_hid_frame(frame);
    std::uint8_t at_rest = 1;
    if (in.size < 4) {
      at_rest = frame.pads[0].at_rest;
    } else {
      const int pad = frame_pad_of((in.u32(0) >> 8) & 0xFF);
      if (pad >= 0) at_rest = frame.pads[pad].at_rest;
    }
    out.data.push_back(at_rest);
    return 0;
  });
  s.add_command(400, "IsUsbFullKeyControllerEnabled", [](ipc::Request&, ipc::Response& out) -> std::uint32_t {
    out.data.push_back(0);
    return 0;
  });
}

struct Ignored {
  std::uint32_t id;
  const char* name;
  std::uint64_t bytes;
};

constexpr Ignored kIgnored[] = {
    {32, "SendKeyboardLockKeyEvent", 0},
    {51, "ActivateXpad", 0},
    {55, "GetXpadIds", 8},
    {56, "ActivateJoyXpad", 0},
    {59, "GetJoyXpadIds", 8},
    {60, "ActivateSixAxisSensor", 0},
    {61, "DeactivateSixAxisSensor", 0},
    {63, "ActivateJoySixAxisSensor", 0},
    {64, "DeactivateJoySixAxisSensor", 0},
    {66, "StartSixAxisSensor", 0},
    {67, "StopSixAxisSensor", 0},
    {70, "SetSixAxisSensorFusionParameters", 0},
    {71, "GetSixAxisSensorFusionParameters", 8},
    {72, "ResetSixAxisSensorFusionParameters", 0},
    {73, "SetAccelerometerParameters", 0},
    {74, "GetAccelerometerParameters", 8},
    {75, "ResetAccelerometerParameters", 0},
    {76, "SetAccelerometerPlayMode", 0},
    {77, "GetAccelerometerPlayMode", 4},
    {78, "ResetAccelerometerPlayMode", 0},
    {79, "SetGyroscopeZeroDriftMode", 0},
    {80, "GetGyroscopeZeroDriftMode", 4},
    {81, "ResetGyroscopeZeroDriftMode", 0},
    {83, "IsFirmwareUpdateAvailableForSixAxisSensor", 1},
    {91, "ActivateGesture", 0},
    {107, "DisconnectNpad", 0},
    {125, "MergeSingleJoyAsDualJoy", 0},
    {126, "StartLrAssignmentMode", 0},
    {127, "StopLrAssignmentMode", 0},
    {130, "SwapNpadAssignment", 0},
    {134, "SetNpadAnalogStickUseCenterClamp", 0},
    {207, "SendVibrationGcErmCommand", 0},
    {208, "GetActualVibrationGcErmCommand", 8},
    {209, "BeginPermitVibrationSession", 0},
    {210, "EndPermitVibrationSession", 0},
    {212, "SendVibrationValueInBool", 0},
    {300, "ActivateConsoleSixAxisSensor", 0},
    {301, "StartConsoleSixAxisSensor", 0},
    {302, "StopConsoleSixAxisSensor", 0},
    {303, "ActivateSevenSixAxisSensor", 0},
    {304, "StartSevenSixAxisSensor", 0},
    {305, "StopSevenSixAxisSensor", 0},
    {306, "InitializeSevenSixAxisSensor", 0},
    {307, "FinalizeSevenSixAxisSensor", 0},
    {308, "SetSevenSixAxisSensorFusionStrength", 0},
    {309, "GetSevenSixAxisSensorFusionStrength", 4},
    {310, "ResetSevenSixAxisSensorTimestamp", 0},
    {1002, "SetTouchScreenConfiguration", 0},
    {1003, "IsFirmwareUpdateNeededForNotification", 1},
    {1004, "SetTouchScreenResolution", 0},
    {3113, "StopJcms", 0},
    {3142, "RestrictNmousePointer", 0},
    {3143, "Cmd3143", 0},
};

struct ZeroHandle {
  std::uint32_t id;
  const char* name;
};

constexpr ZeroHandle kZeroHandle[] = {
    {40, "AcquireXpadIdEventHandle"},
    {58, "GetJoyXpadLifoHandle"},
    {62, "GetSixAxisSensorLifoHandle"},
    {65, "GetJoySixAxisSensorLifoHandle"},
};

}  // namespace

HidState& hid_state() {
  static std::once_flag once;
  std::call_once(once, init_state);
  return *g_state;
}

int npad_entry_of(std::uint32_t npad_id) {
  if (npad_id <= 7) return static_cast<int>(npad_id);
  if (npad_id == 0x20) return 8;
  if (npad_id == 0x10) return 9;
  return -1;
}

int frame_pad_of(std::uint32_t npad_id) {
  if (npad_id <= 7) return static_cast<int>(npad_id);
  if (npad_id == 0x10) return 8;
  if (npad_id == 0x20) return 9;
  return -1;
}

void ignore_cmd(ipc::Service& service, std::uint32_t id, const char* name, std::uint64_t output_bytes) {
  service.add_command(id, name, [name, output_bytes](ipc::Request&, ipc::Response& out) -> std::uint32_t {
    if (log::enabled(log::kDebug)) log::message(log::kDebug, kTag, "%s: accepted and ignored", name);
    out.data.insert(out.data.end(), output_bytes, 0);
    return 0;
  });
}

void zero_handle_cmd(ipc::Service& service, std::uint32_t id, const char* name) {
  service.add_command(id, name, [name](ipc::Request&, ipc::Response& out) -> std::uint32_t {
    if (log::enabled(log::kDebug)) log::message(log::kDebug, kTag, "%s: stubbed, returns handle 0", name);
    out.copy_handles.push_back(0);
    return 0;
  });
}

void setup_hid(ipc::Service& service) {
  add_own_commands(service);
  for (const Ignored& c : kIgnored) ignore_cmd(service, c.id, c.name, c.bytes);
  for (const ZeroHandle& c : kZeroHandle) zero_handle_cmd(service, c.id, c.name);
  hid_detail::add_npad_commands(service);
  hid_detail::add_vibration_commands(service);
  hid_detail::add_mouse_commands(service);
}

void register_hid() {
  ipc::register_service("hid", [] { return ipc::make_service("nn::hid::IHidServer", setup_hid); });
}

void set_hid_running(bool running) { hid_state().running.store(running); }

std::uint32_t hid_connected_players() {
  HidState& s = hid_state();
  std::lock_guard lock(s.lock);
  std::uint32_t n = 0;
  for (unsigned i = 0; i < 8; ++i) n += s.live_entries[i] ? 1 : 0;
  return n;
}

void poll_hid_frame(hid::InputFrame& frame) {
  frame = hid::InputFrame{};
  if (auto source = hid::active_input_source()) {
    source->poll(frame);
    return;
  }
  frame.pads[0].connected = 1;
  frame.pads[0].style = 1;
  const title::TitleConfig* config = title::config();
  if (!(config ? config->docked : true)) {
    frame.pads[9].connected = 1;
    frame.pads[9].style = 2;
  }
}

void stop_hid_writer() {
  HidState& s = hid_state();
  s.stop.store(true);
  std::thread writer;
  {
    std::lock_guard lock(s.lock);
    writer = std::move(s.writer);
  }
  if (writer.joinable()) writer.join();
}

void reset_hid() {
  HidState& s = hid_state();
  stop_hid_writer();
  s.stop.store(false);

  std::lock_guard lock(s.lock);
  s.supported_styles = 0x1F;
  s.supported_entries = 0x1FF;
  s.npad_active = s.debug_pad_active = s.touch_active = s.mouse_active = s.keyboard_active = false;
  s.six_axis_fusion = false;
  s.vibration_permitted = true;
  s.home_protection = false;
  s.joy_hold_type = s.handheld_activation_mode = s.communication_mode = 0;
  for (auto& tag : s.written_tags) tag = 0;
  for (auto& live : s.live_entries) live = false;
  s.vibration_values.clear();
  s.mouse_block = s.mouse_size = 0;
  s.jcms_block = s.jcms_size = 0;
  s.range_width = 1920;
  s.range_height = 1080;
  s.merged_source_types = 0;
  s.button_config[0] = s.button_config[1] = 0;
  s.last_position[0] = s.last_position[1] = -1;
  s.last_seen_pointer[0] = s.last_seen_pointer[1] = -1.0f;
  s.mouse_activity = false;
  s.sample_lines = s.start_jcms_calls = s.mode_lines = 0;
  s.values2_reported = false;
  hid_detail::reset_mouse_flags();
  s.running.store(true);
  for (auto& event : s.style_events) event = kernel::make_event_state(false);
  if (s.shared_memory) {
    if (hid_detail::block_mapped(*s.shared_memory)) {
      kernel::SharedMemoryAccess access(*s.shared_memory);
      init_hid_shared_memory(access.address());
    } else {
      s.shared_memory.reset();
    }
  }
}

}  // namespace vexa::services
