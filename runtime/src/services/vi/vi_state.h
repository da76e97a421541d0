#pragma once
// The display services' one process-wide record: the eight layer slots the
// game can open, the layer id counter and the vsync event with its thread.
// Pictures never travel through these services (the renderers present the
// game's NVN window on the host); this keeps the bookkeeping the game checks.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "ipc/service.h"
#include "kernel/handle_table.h"

namespace vexa::services {

inline constexpr std::uint32_t kResultViInvalid = 0x272;
inline constexpr std::uint32_t kResultBinderNotFound = 0xE72;
inline constexpr std::size_t kLayerSlots = 8;
inline constexpr std::uint64_t kFirstLayerId = 0x10000;
inline constexpr std::uint64_t kNativeWindowSize = 60;

struct LayerSlot {
  bool open = false;
  std::uint64_t layer_id = 0;
  bool connected = false;
  std::int32_t buffer_count = 2;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::shared_ptr<kernel::EventState> buffer_event = kernel::make_event_state(false);
};

struct ViState {
  ViState() = default;
  ViState(const ViState&) = delete;
  ViState& operator=(const ViState&) = delete;
  // Stops a vsync thread still running at process end.
  ~ViState();

  // Guards every field below; the vsync thread holds it while it computes
  // and signals. Lock order: this mutex may be held while am_mutex is taken
  // (display facts read the operation mode), never the reverse.
  std::mutex mutex;
  std::array<LayerSlot, kLayerSlots> layers;  // binder id = index + 1
  std::uint64_t next_layer_id = kFirstLayerId;
  std::shared_ptr<kernel::EventState> vsync_event = kernel::make_event_state(false);
  bool vsync_started = false;
  bool vsync_stop = false;
  std::condition_variable vsync_wake;
  std::thread vsync_thread;
};

ViState& vi_state();


// Caller holds ViState::mutex. 0: no free slot.
std::uint32_t open_layer_slot(std::uint64_t layer_id);
void close_layer_slot(std::uint64_t layer_id);

// A command that accepts and does nothing, with a debug line under `tag`.
void accept_cmd(ipc::Service& service, std::uint32_t id, const char* name, const char* tag);

// Display size for the current operation mode.
struct DisplaySize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
DisplaySize display_size();

void setup_vi_u(ipc::Service& service);
void setup_vi_s(ipc::Service& service);
void setup_vi_m(ipc::Service& service);
void setup_app_display(ipc::Service& service);
void setup_system_display(ipc::Service& service);
void setup_manager_display(ipc::Service& service);
void setup_binder_driver(ipc::Service& service);

std::uint32_t binder_transact(std::int32_t binder_id, std::uint32_t code, std::uint64_t parcel,
                              std::uint64_t parcel_size, std::uint64_t reply, std::uint64_t reply_size);

// The vsync event.
std::uint32_t start_vsync_event();
void set_vsync_hz(double hz);
void set_vsync_keep_pending(int flag);
bool vsync_keep_pending();
double vsync_rate_hz();
// Stops the vsync thread (reset); the next start_vsync_event starts anew.
void stop_vsync_thread();

namespace testing {
// Replaces the vsync thread's monotonic clock (nanoseconds); null restores it.
void set_vsync_clock(std::int64_t (*now_ns)());
// Ticks signalled by vsync threads since process start.
std::uint64_t vsync_ticks();
}  // namespace testing

}  // namespace vexa::services
