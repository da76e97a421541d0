#pragma once
// The input service "hid": its process-wide state, the shared memory the game
// polls and the writer thread that fills it.

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "hid/input_source.h"
#include "ipc/service.h"
#include "kernel/handle_table.h"
#include "plexon/ctx.h"
#include "services/service_list.h"

namespace vexa::services {

inline constexpr std::uint64_t kHidSharedMemorySize = 0x40000;
inline constexpr unsigned kNpadEntries = 10;

inline constexpr std::uint32_t kResultHidNoSharedMemory = 0xD001;
inline constexpr std::uint32_t kResultHidNoHandle = 0xD201;
inline constexpr std::uint32_t kResultHidBadNpadId = 0xF6CA;
inline constexpr std::uint32_t kResultHidBadDeviceIndex = 0xF8CA;

struct HidState {
  std::mutex lock;
  std::shared_ptr<kernel::KSharedMemory> shared_memory;
  std::shared_ptr<kernel::EventState> style_events[kNpadEntries];
  std::uint32_t supported_styles = 0x1F;
  std::uint32_t supported_entries = 0x1FF;  // bits 0-7 players, 8 handheld, 9 the other pad
  bool npad_active = false;
  bool debug_pad_active = false;
  bool touch_active = false;
  bool mouse_active = false;
  bool keyboard_active = false;
  bool six_axis_fusion = false;
  bool vibration_permitted = true;
  bool home_protection = false;
  std::uint64_t joy_hold_type = 0;
  std::uint64_t handheld_activation_mode = 0;
  std::uint64_t communication_mode = 0;
  std::uint32_t written_tags[kNpadEntries] = {};
  bool live_entries[kNpadEntries] = {};
  std::map<std::uint32_t, std::array<std::uint32_t, 4>> vibration_values;
  std::uint64_t mouse_block = 0;
  std::uint64_t mouse_size = 0;
  std::int32_t range_width = 1920;
  std::int32_t range_height = 1080;
  std::uint64_t jcms_block = 0;
  std::uint64_t jcms_size = 0;
  std::uint32_t merged_source_types = 0;
  std::uint64_t button_config[2] = {0, 0};
  std::int32_t last_position[2] = {-1, -1};
  float last_seen_pointer[2] = {-1.0f, -1.0f};
  bool mouse_activity = false;
  std::uint32_t sample_lines = 0;
  std::uint32_t start_jcms_calls = 0;
  std::uint32_t mode_lines = 0;
  bool values2_reported = false;
  std::atomic<std::int32_t> live_applet_resources{0};
  std::atomic<bool> running{true};
  std::atomic<bool> stop{false};
  std::thread writer;
};

// Made on first use, never destroyed. register_hid and reset_hid (which
// stops the writer and lays a still-mapped block out afresh) are declared
// with the other families.
HidState& hid_state();
void set_hid_running(bool running);
// Live entries among players 1-8 in the last writer tick.
std::uint32_t hid_connected_players();

void setup_hid(ipc::Service& service);
// Commands answered without effect: `output_bytes` zero bytes, success.
void ignore_cmd(ipc::Service& service, std::uint32_t id, const char* name, std::uint64_t output_bytes);
// Stubs answering handle 0.
void zero_handle_cmd(ipc::Service& service, std::uint32_t id, const char* name);

// A fresh frame from the active source; without one, pad 0 full key and,
// undocked, pad 9 handheld.
void poll_hid_frame(hid::InputFrame& frame);

// npad id -> npad entry (0-7, 0x20 -> 8, 0x10 -> 9) or -1.
int npad_entry_of(std::uint32_t npad_id);
// npad id -> frame pad (0-7, 0x10 -> 8, 0x20 -> 9) or -1.
int frame_pad_of(std::uint32_t npad_id);

// Shared memory (lock held by the caller where noted).
void init_hid_shared_memory(std::uint64_t block);
bool ensure_hid_shared_memory(HidState& state);  // lock held
void write_hid_shared_memory();                  // one writer tick
void hid_writer_loop(HidState* state);
// Sets the stop flag and joins the writer; the flag stays set.
void stop_hid_writer();

// Stick-direction bits 16-23 from raw stick values.
std::uint64_t stick_direction_bits(std::int32_t lx, std::int32_t ly, std::int32_t rx, std::int32_t ry);
std::int32_t clamp_stick(std::int32_t value);

// Host answer of the SDK's npad-state reads, when VEXA_HID_NPAD_HLE is set.
void install_npad_states_hle();
// x0 count address, x1 state array, x2 number wanted, x3 npad id address.
std::uint64_t nn_hid_GetNpadStates_host(GuestContext* ctx);

}  // namespace vexa::services
