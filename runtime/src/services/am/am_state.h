#pragma once
// The applet manager's one process-wide record: operation mode, focus, the
// applet message queue and the flags the game's am interfaces set. Every am
// interface object answers from it and keeps nothing of its own.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "ipc/service.h"
#include "kernel/handle_table.h"

namespace vexa::services {

// Messages the runtime queues for the game.
inline constexpr std::uint32_t kMessageFocusChanged = 15;
inline constexpr std::uint32_t kMessageOperationMode = 30;
inline constexpr std::uint32_t kMessagePerformanceMode = 31;
inline constexpr std::uint32_t kMessageLogoDisappeared = 95;
inline constexpr std::uint32_t kResultNoMessage = 0x680;

// A storage's bytes, shared by the storage object, its accessors and the
// queues that hold it; its size never changes.
using StorageData = std::shared_ptr<std::vector<std::uint8_t>>;

struct AmState {
  AmState();

  std::deque<std::uint32_t> messages;
  std::shared_ptr<kernel::EventState> message_event;
  std::shared_ptr<kernel::EventState> sleep_lock_event;
  std::shared_ptr<kernel::EventState> launchable_event;
  std::shared_ptr<kernel::EventState> suspended_tick_event;
  std::shared_ptr<kernel::EventState> silent_event;
  std::uint8_t operation_mode = 1;  // 0 handheld, 1 docked
  std::uint8_t focus_state = 1;     // 1 in focus, 2 out of focus
  bool notify_operation_mode = false;
  bool notify_performance_mode = false;
  bool vr_mode = false;
  bool vr_mode_3d = false;
  bool auto_sleep_disabled = false;
  std::uint32_t idle_time_detection = 0;
  std::uint64_t next_layer_id = 1;
  bool preselected_user_popped = false;
  std::vector<StorageData> user_channel;  // a stack: the last one is popped first
  bool save_extended = false;
  std::uint64_t extended_data_size = 0;
  std::uint64_t extended_journal_size = 0;
};

// Guards every AmState field and the lock accessors' flags. Lock order: the
// display state's mutex may be held while this one is taken (the display
// reads the operation mode), never the other way round; no other family's
// lock is taken under it.
std::mutex& am_mutex();
// The process-wide record, built on first use; read and write it only with
// am_mutex held.
AmState& am_state();

std::uint8_t operation_mode();
void set_operation_mode(std::uint8_t mode);
void set_in_focus(bool in_focus);
bool in_focus();
// The caller holds am_mutex.
void push_applet_message(std::uint32_t id);
void set_overlay_keyboard(bool on);
bool overlay_keyboard();

// The handler of a command accepted without effect: a debug line and n zero
// bytes of output.
ipc::Handler ignored(const char* name, std::size_t n);

// A new copied event handle on `state`, appended to the response (whatever
// the kernel gave, 0 included).
void push_event_handle(ipc::Response& response, const std::shared_ptr<kernel::EventState>& state);

// Whether the request's input data holds a first byte that is non-zero.
bool flag_byte(const ipc::Request& request);

}  // namespace vexa::services
